import test from 'node:test';
import assert from 'node:assert/strict';
import { MockBridge, eventId, fail, ok, suite, text, until } from './harness.mjs';

const env = suite(test);
const pane = (page) => page.getByRole('complementary', { name: 'Details' });

const start = new Date(2026, 11, 17, 12, 0, 0).getTime();
const events = [
  { id: eventId(start - 60_000, '1'), source: 'Desktop', eventType: 'server.discovered', payload: '{"serverId":"srv-1","tools":3}' },
  { id: eventId(start - 120_000, '2'), source: 'Connector', eventType: 'client.connector.installed', payload: 'Connector installed for cl-1' },
  { id: '8c3f2a1e-0000-4000-8000-000000000000', source: 'Gateway', eventType: 'gateway.started', payload: null },
];

async function eventCalls(page, bridge) {
  await page.evaluate(() => 0); // let bindings called during the last step arrive
  return bridge.callsOf('get_system_events').length;
}

async function setVisibility(page, state) {
  await page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
    document.dispatchEvent(new Event('visibilitychange', { bubbles: true }));
  }, state);
}

test('the event log is polled every 5 seconds only while the page is visible, also with the card closed', async (t) => {
  const bridge = new MockBridge({ get_system_events: () => ok(events) });
  const page = await env.open(t, bridge, {
    beforeLoad: (p) => p.clock.install({ time: start }),
  });
  await page.getByText('server.discovered').waitFor();
  const refresh = page.getByRole('button', { name: 'Refresh events' });
  // Only a pressed refresh shows as busy: the steps after a poll wait for its answer to be handed back.
  const settled = () => until(async () => bridge.answered === bridge.calls.length && (await page.evaluate(() => true)), 'fetch finished');
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1_000);
  await settled();
  await refresh.click();
  await until(async () => await refresh.isEnabled(), 'pressed refresh finished');
  const base = await eventCalls(page, bridge);

  await page.clock.runFor(4_999);
  assert.equal(await eventCalls(page, bridge), base, 'no poll before the interval is over');
  await page.clock.runFor(1);
  await until(async () => (await eventCalls(page, bridge)) === base + 1, 'a poll after 5 s');
  await settled();

  await page.getByRole('button', { name: 'Collapse events' }).click();
  await page.clock.runFor(5_000);
  await until(async () => (await eventCalls(page, bridge)) === base + 2, 'a poll with the card closed');
  await settled();
  assert.equal(await text(page.locator('[data-slot=card]').filter({ hasText: 'System events' }).locator('[data-slot=badge]').first()), '3');

  await setVisibility(page, 'hidden');
  await page.clock.runFor(20_000);
  assert.equal(await eventCalls(page, bridge), base + 2, 'no poll while hidden');
  await setVisibility(page, 'visible');
  await page.clock.runFor(5_000);
  await until(async () => (await eventCalls(page, bridge)) === base + 3, 'a poll after the page shows again');
  for (const call of bridge.callsOf('get_system_events')) assert.deepEqual(call.args, { limit: 200 });
});

test('a poll leaves the refresh button as it is; a pressed refresh disables it and spins its icon until the answer', async (t) => {
  const bridge = new MockBridge({ get_system_events: () => ok(events) });
  const page = await env.open(t, bridge, { beforeLoad: (p) => p.clock.install({ time: start }) });
  await page.getByText('server.discovered').waitFor();
  const refresh = page.getByRole('button', { name: 'Refresh events' });
  const spinning = () => refresh.locator('svg.animate-spin').count();
  let release = () => {};
  bridge.set('get_system_events', () => new Promise((resolve) => { release = () => resolve(ok(events)); }));

  const polls = bridge.callsOf('get_system_events').length;
  await page.clock.runFor(5_000);
  await until(async () => (await eventCalls(page, bridge)) > polls, 'a poll in flight');
  assert.equal(await refresh.isEnabled(), true);
  assert.equal(await spinning(), 0);
  release();
  await until(async () => bridge.answered === bridge.calls.length, 'the poll answered');

  await refresh.click();
  await until(async () => !(await refresh.isEnabled()), 'the pressed refresh busy');
  assert.equal(await spinning(), 1);
  release();
  await until(async () => await refresh.isEnabled(), 'the pressed refresh finished');
  assert.equal(await spinning(), 0);
});

test('event rows and the detail view: source badges, times, payloads', async (t) => {
  const bridge = new MockBridge({ get_system_events: () => ok(events) });
  const page = await env.open(t, bridge, { beforeLoad: (p) => p.clock.setFixedTime(start) });
  const rows = page.getByRole('list', { name: 'System events' }).getByRole('button');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 3);
  assert.match(await text(rows.nth(0)), /^server\.discoveredDesktopToday at /);
  assert.match(await text(rows.nth(2)), /^gateway\.startedGatewayUnknown time$/);
  const badge = (i) => rows.nth(i).locator('[data-slot=badge]');
  assert.match(await badge(0).getAttribute('class'), /bg-primary/);
  assert.match(await badge(1).getAttribute('class'), /text-foreground/);
  assert.match(await badge(2).getAttribute('class'), /bg-secondary/);

  const cases = [
    [0, 'server.discovered', '{\n  "serverId": "srv-1",\n  "tools": 3\n}'],
    [1, 'client.connector.installed', 'Connector installed for cl-1'],
    [2, 'gateway.started', 'No payload'],
  ];
  for (const [i, title, payload] of cases) {
    await rows.nth(i).click();
    await pane(page).getByRole('heading', { name: title }).waitFor();
    assert.equal(await pane(page).locator('pre').textContent(), payload);
    assert.equal(await pane(page).getByText(events[i].id).count(), 1);
    assert.match(await rows.nth(i).getAttribute('class'), /bg-muted(\s|$)/);
  }
  await pane(page).getByText('Unknown time').waitFor();
});

test('a failed poll shows the error with Retry; an event that left the window says so', async (t) => {
  let answer = () => ok(events);
  const bridge = new MockBridge({ get_system_events: () => answer() });
  const page = await env.open(t, bridge);
  await page.getByText('server.discovered').click();
  await pane(page).getByRole('heading', { name: 'server.discovered' }).waitFor();

  answer = () => fail('DB_ERROR', 'database is locked');
  await page.getByRole('button', { name: 'Refresh events' }).click();
  await pane(page).getByText('database is locked').waitFor();
  const card = page.locator('[data-slot=card]').filter({ hasText: 'System events' });
  await card.getByText('database is locked').waitFor();
  assert.equal(await pane(page).getByRole('button', { name: 'Retry' }).count(), 0);

  answer = () => ok(events.slice(1));
  await card.getByRole('button', { name: 'Retry' }).click();
  await pane(page).getByText('This event is no longer in the recent event window.').waitFor();
  assert.equal(await text(card.locator('[data-slot=badge]').first()), '2');
});

test('two hundred events render in one scrolling list of at most 420 px', async (t) => {
  const many = Array.from({ length: 200 }, (_, i) => ({
    id: eventId(start - i * 1000, String(i + 1)),
    source: 'System',
    eventType: `event.${i}`,
    payload: null,
  }));
  const page = await env.open(t, new MockBridge({ get_system_events: () => ok(many) }));
  const list = page.getByRole('list', { name: 'System events' });
  await list.getByText('event.199', { exact: true }).waitFor({ state: 'attached' });
  const box = await list.boundingBox();
  assert.ok(box.height <= 420, `list is ${box.height}px high`);
  assert.equal(await list.getByRole('button').count(), 200);
});
