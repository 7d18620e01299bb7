import test from 'node:test';
import assert from 'node:assert/strict';
import { MockBridge, deferred, fail, ok, reject, suite, text, toast, until } from './harness.mjs';

const env = suite(test);
const pane = (page) => page.getByRole('complementary', { name: 'Details' });
const update = (over = {}) => ({
  hasUpdate: true,
  availableVersion: '0.0.40',
  currentVersion: '0.0.39',
  releaseDate: '',
  releaseNotes: '',
  ...over,
});

async function openSettings(page) {
  await page.getByRole('button', { name: 'Settings' }).click();
  await pane(page).getByRole('heading', { name: 'Settings' }).waitFor();
}

test('an offered update opens the dialog; Later dismisses that version for the run', async (t) => {
  const bridge = new MockBridge({ check_for_updates: () => ok(update({ releaseNotes: 'Faster start\n  - fixes' })) });
  const page = await env.open(t, bridge);
  const dialog = page.getByRole('dialog', { name: 'Corvallen 0.0.40 is available' });
  await dialog.waitFor();
  assert.equal(await text(dialog.locator('[data-slot=dialog-description]')), 'You are running 0.0.39.');
  assert.equal(await dialog.getByText('Faster start').textContent(), 'Faster start\n  - fixes');
  await dialog.getByRole('button', { name: 'Later' }).click();
  await dialog.waitFor({ state: 'detached' });

  await openSettings(page);
  await pane(page).getByText('Version 0.0.40 is available.').waitFor();
  await pane(page).getByRole('button', { name: 'Check now' }).click();
  await until(() => bridge.callsOf('check_for_updates').length === 2, 'second check');
  await page.evaluate(() => 0);
  assert.equal(await dialog.count(), 0, 'a dismissed version does not reopen');

  bridge.set('check_for_updates', () => ok(update({ availableVersion: '0.0.41', releaseDate: 'Unknown release date' })));
  await pane(page).getByRole('button', { name: 'Check now' }).click();
  const newer = page.getByRole('dialog', { name: 'Corvallen 0.0.41 is available' });
  await newer.waitFor();
  assert.equal(await text(newer.locator('[data-slot=dialog-description]')), 'You are running 0.0.39 · released Unknown release date.');
  await newer.getByText('No release notes were provided.').waitFor();
  await page.keyboard.press('Escape');
  await newer.waitFor({ state: 'detached' });
  await pane(page).getByText('Version 0.0.41 is available.').waitFor();
});

test('a failed installation keeps the dialog with its buttons enabled again', async (t) => {
  const gate = deferred();
  const bridge = new MockBridge({
    check_for_updates: () => ok(update()),
    update_app: async () => {
      await gate.promise;
      return fail('UPDATER-FAILED', 'Failed to install update: signature mismatch');
    },
  });
  const page = await env.open(t, bridge);
  const dialog = page.getByRole('dialog', { name: 'Corvallen 0.0.40 is available' });
  await dialog.getByRole('button', { name: 'Download and restart' }).click();
  await until(async () => await dialog.getByRole('button', { name: 'Later' }).isDisabled(), 'buttons disabled');
  assert.equal(await dialog.getByRole('button', { name: 'Download and restart' }).isDisabled(), true);
  gate.resolve();
  await toast(page, 'Could not install update', 'Failed to install update: signature mismatch');
  assert.equal(await dialog.getByRole('button', { name: 'Download and restart' }).isEnabled(), true);
  assert.equal(await dialog.getByRole('button', { name: 'Later' }).isEnabled(), true);
  assert.deepEqual(bridge.callsOf('update_app')[0].args, {});
});

test('update status lines: not checked, up to date, failed; no toast and no dialog for a failed check', async (t) => {
  const bridge = new MockBridge({ check_for_updates: () => ok(update({ hasUpdate: false })) });
  const page = await env.open(t, bridge, {
    storage: { 'corvallen-ui': JSON.stringify({ state: { checkForUpdatesOnStartup: false }, version: 1 }) },
  });
  await openSettings(page);
  const status = pane(page).getByRole('status');
  assert.equal(await text(status), 'Check whenever you are ready.');
  assert.equal(bridge.callsOf('check_for_updates').length, 0);
  assert.equal(await page.locator('#check-updates-on-startup').getAttribute('aria-checked'), 'false');

  const check = pane(page).getByRole('button', { name: 'Check now' });
  await check.click();
  await pane(page).getByText('Corvallen is up to date.').waitFor();

  const gate = deferred();
  bridge.set('check_for_updates', async () => {
    await gate.promise;
    return fail('UPDATER-FAILED', 'Failed to check for updates: connection refused');
  });
  await check.click();
  await until(async () => await check.isDisabled(), 'Check now disabled while checking');
  gate.resolve();
  await pane(page).getByText('Failed to check for updates: connection refused').waitFor();
  assert.equal(await page.locator('[data-sonner-toast]').count(), 0);
  assert.equal(await page.getByRole('dialog').count(), 0);

  // Clicking the label's text toggles the switch, and the choice is stored.
  await pane(page).getByText('Look for a newer signed release when Corvallen opens.').click();
  assert.equal(await page.locator('#check-updates-on-startup').getAttribute('aria-checked'), 'true');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('corvallen-ui'))).state.checkForUpdatesOnStartup, true);
});

test('a failed check stays on the status line while the next check runs, until a successful one replaces it', async (t) => {
  const refused = 'Failed to check for updates: connection refused';
  // The automatic check at start fails, and no result was ever had.
  const bridge = new MockBridge({ check_for_updates: () => fail('UPDATER-FAILED', refused) });
  const page = await env.open(t, bridge);
  await openSettings(page);
  const status = pane(page).getByRole('status');
  await until(async () => (await text(status)) === refused, 'the failure shown');
  const check = pane(page).getByRole('button', { name: 'Check now' });
  for (const reply of [() => fail('UPDATER-FAILED', refused), () => ok(update({ hasUpdate: false }))]) {
    const gate = deferred();
    bridge.set('check_for_updates', async () => {
      await gate.promise;
      return reply();
    });
    await check.click();
    await until(async () => await check.isDisabled(), 'Check now disabled while checking');
    assert.equal(await text(status), refused);
    gate.resolve();
    await until(async () => !(await check.isDisabled()), 'the check done');
  }
  assert.equal(await text(status), 'Corvallen is up to date.');
});

test('About shows the version; links go through the opener and a refusal shows its toast', async (t) => {
  const bridge = new MockBridge();
  const page = await env.open(t, bridge);
  await openSettings(page);
  await pane(page).getByText('Corvallen v0.0.39 · MCP proxy and management portal').waitFor();
  await pane(page).getByRole('button', { name: 'Website' }).click();
  await until(() => bridge.callsOf('shell:opener.open').length === 1, 'opener called');
  const [call] = bridge.callsOf('shell:opener.open');
  assert.deepEqual(Object.keys(call.args), ['path']);
  assert.match(call.args.path, /^https:\/\//);
  bridge.set('shell:opener.open', () => reject('Not allowed to open url file:///etc/passwd'));
  await pane(page).getByRole('button', { name: 'Source' }).click();
  await toast(page, 'Could not open link', 'Not allowed to open url file:///etc/passwd');
});

test('without a version the About line keeps its fixed parts', async (t) => {
  const bridge = new MockBridge({ 'shell:app.version': () => reject('command shell:app.version not allowed by ACL') });
  const page = await env.open(t, bridge);
  await openSettings(page);
  await pane(page).getByText('Corvallen · MCP proxy and management portal', { exact: true }).waitFor();
});
