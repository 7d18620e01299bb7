import test from 'node:test';
import assert from 'node:assert/strict';
import { MockBridge, client, eventId, fail, ok, reject, server, suite, text, until } from './harness.mjs';

const env = suite(test);

test('empty lists show their empty states and zero counts', async (t) => {
  const bridge = new MockBridge();
  const page = await env.open(t, bridge);
  await page.getByText('No servers yet').waitFor();
  await page.getByText('No clients detected').waitFor();
  await page.getByText('No server templates are available.').waitFor();
  await page.getByText('No system events have been recorded yet.').waitFor();
  assert.equal(await text(page.getByTestId('stat-Servers')), '0');
  assert.equal(await text(page.getByTestId('stat-Detected clients')), '0');
  // The start fetches each list once, whatever number of places shows it. The update check comes from a
  // view loaded on demand, which may arrive after the lists are on screen.
  await until(() => bridge.callsOf('check_for_updates').length > 0, 'the update check at start');
  for (const command of ['get_servers', 'scan_clients', 'get_server_templates', 'get_system_events', 'check_for_updates'])
    assert.equal(bridge.callsOf(command).length, 1, command);
  assert.deepEqual(bridge.callsOf('get_system_events')[0].args, { limit: 200 });
  assert.equal(bridge.callsOf('get_clients').length, 0);
});

test('failed lists show their error states; Retry fetches again and the rest keeps working', async (t) => {
  let failing = true;
  const bridge = new MockBridge({
    get_servers: () => (failing ? fail('DB_ERROR', 'database is locked') : ok({ servers: [server()] })),
    scan_clients: () => (failing ? reject('command scan_clients not allowed') : ok({ clients: [client()] })),
    get_server_templates: () => (failing ? ok(null) : ok({ templates: [] })),
  });
  const page = await env.open(t, bridge);
  await page.getByText('Servers unavailable').waitFor();
  await page.getByText('Clients unavailable').waitFor();
  await page.getByText('get_server_templates returned no data').waitFor();
  assert.equal(await text(page.getByTestId('stat-Servers')), '!');
  assert.equal(await text(page.getByTestId('stat-Detected clients')), '!');

  failing = false;
  for (const message of ['Servers unavailable', 'Clients unavailable', 'get_server_templates returned no data'])
    await page.getByRole('alert').filter({ hasText: message }).getByRole('button', { name: 'Retry' }).click();
  await page.getByRole('button', { name: 'Everything' }).waitFor();
  await page.getByRole('button', { name: 'Claude Desktop' }).waitFor();
  await page.getByText('No server templates are available.').waitFor();
  assert.equal(await text(page.getByTestId('stat-Servers')), '1');
});

test('templates: only stdio and http can be chosen, and an open pane narrows the grid to one column', async (t) => {
  const templates = [
    { key: 'everything', name: 'Everything', description: 'All features', transport: 'stdio', command: 'npx x', env: null, url: null },
    { key: 'remote', name: 'Remote', description: 'Over HTTP', transport: 'http', command: null, env: null, url: 'https://h/mcp' },
    { key: 'legacy', name: 'Legacy SSE', description: 'Old transport', transport: 'sse', command: null, env: null, url: 'https://h/sse' },
  ];
  const bridge = new MockBridge({ get_server_templates: () => ok({ templates }) });
  const page = await env.open(t, bridge);
  assert.equal(await page.getByRole('button', { name: /Legacy SSE/ }).isDisabled(), true);
  const columns = () => page.getByTestId('template-grid').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
  assert.equal(await columns(), 3);
  await page.setViewportSize({ width: 1000, height: 900 });
  assert.equal(await columns(), 2);
  await page.getByRole('button', { name: /Everything/ }).click();
  await page.getByRole('heading', { name: 'Add Everything' }).waitFor();
  assert.equal(await columns(), 1);
  await page.getByRole('button', { name: 'Close details' }).click();
  await page.getByRole('complementary', { name: 'Details' }).waitFor({ state: 'detached' });
  assert.equal(await columns(), 2);
});

test('the collapsed sidebar offers Add server and Settings and no lists', async (t) => {
  const page = await env.open(t, new MockBridge({ get_servers: () => ok({ servers: [server()] }) }));
  await page.getByRole('button', { name: 'Collapse sidebar' }).click();
  const primary = page.getByRole('navigation', { name: 'Primary' });
  await primary.waitFor();
  assert.equal(await page.getByRole('navigation', { name: 'Entities' }).count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Everything' }).count(), 0);
  await primary.getByRole('button', { name: 'Add server' }).click();
  await page.getByRole('heading', { name: 'Add server' }).waitFor();
  assert.equal(await text(page.getByRole('complementary', { name: 'Details' }).getByText('STDIO server')), 'STDIO server');
  await primary.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
});

test('preferences survive a reload; the selection does not', async (t) => {
  const bridge = new MockBridge({ get_servers: () => ok({ servers: [server()] }), get_system_events: () => ok([]) });
  const page = await env.open(t, bridge);
  await page.getByRole('button', { name: /^Servers/ }).click();
  await page.getByRole('button', { name: 'Collapse events' }).click();
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('switch', { name: /Check on startup/ }).click();
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('corvallen-ui')));
  assert.deepEqual(stored, {
    state: {
      leftSidebarCollapsed: false,
      serversExpanded: false,
      clientsExpanded: true,
      eventsExpanded: false,
      templatesExpanded: true,
      checkForUpdatesOnStartup: false,
    },
    version: 1,
  });
  const checksBefore = bridge.callsOf('check_for_updates').length;
  // The texts that leave the page while it starts: the start line stands until the preferences are in.
  await page.addInitScript(() => {
    window.__replaced = [];
    new MutationObserver((records) => {
      for (const record of records)
        for (const node of record.removedNodes) if (node.nodeType === Node.TEXT_NODE) window.__replaced.push(node.data);
    }).observe(document, { childList: true, subtree: true });
  });
  await page.reload();
  await page.getByRole('heading', { name: 'Overview' }).waitFor();
  await page.getByRole('button', { name: 'Expand events' }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__replaced.filter((t) => t.startsWith('Starting'))), ['Starting corvallen…']);
  assert.equal(await page.getByRole('button', { name: 'Everything' }).count(), 0);
  assert.equal(await page.getByRole('complementary', { name: 'Details' }).count(), 0);
  await page.getByText('No system events have been recorded yet.').waitFor({ state: 'detached' });
  // With the flag off no check is made at start.
  await until(() => bridge.callsOf('get_system_events').length >= 2, 'events after reload');
  assert.equal(bridge.callsOf('check_for_updates').length, checksBefore);
});

test('stored preferences of another version or unreadable ones leave the defaults and the page still starts', async (t) => {
  const cases = [
    JSON.stringify({ state: { leftSidebarCollapsed: true }, version: 0 }),
    '{',
  ];
  for (const item of cases) {
    const page = await env.open(t, new MockBridge(), { storage: { 'corvallen-ui': item } });
    await page.getByRole('navigation', { name: 'Entities' }).waitFor();
    await page.getByRole('button', { name: 'Collapse sidebar' }).click();
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('corvallen-ui')));
    assert.equal(stored.version, 1);
    assert.equal(stored.state.leftSidebarCollapsed, true);
  }
});

test('theme: the stored choice or the system preference applies before any module runs', async (t) => {
  const cases = [
    { scheme: 'dark', stored: undefined, expected: 'dark' },
    { scheme: 'light', stored: undefined, expected: 'light' },
    { scheme: 'dark', stored: '', expected: 'dark' },
    { scheme: 'light', stored: 'dark', expected: 'dark' },
    { scheme: 'dark', stored: 'light', expected: 'light' },
  ];
  for (const { scheme, stored, expected } of cases) {
    const context = await env.browser.newContext({ colorScheme: scheme });
    t.after(() => context.close());
    const page = await context.newPage();
    if (stored !== undefined) await page.addInitScript((v) => localStorage.setItem('theme', v), stored);
    // Hold the script back: what shows is the document alone.
    await page.route('**/assets/*.js', () => {});
    await page.goto(env.server.url, { waitUntil: 'commit' });
    await page.getByText('Loading Corvallen…').waitFor();
    const root = await page.evaluate(() => [document.documentElement.className, document.documentElement.style.colorScheme]);
    assert.deepEqual(root, [expected, expected], JSON.stringify({ scheme, stored }));
  }
});

test('theme: the Appearance buttons apply and store the choice; system follows the preference at once', async (t) => {
  const page = await env.open(t, new MockBridge(), { colorScheme: 'light' });
  const root = () => page.evaluate(() => document.documentElement.className);
  await page.getByRole('button', { name: 'Settings' }).click();
  const system = page.getByRole('button', { name: 'System' });
  assert.equal(await system.getAttribute('aria-pressed'), 'true');
  await page.getByRole('button', { name: 'Dark' }).click();
  assert.equal(await root(), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
  assert.equal(await page.getByRole('button', { name: 'Dark' }).getAttribute('aria-pressed'), 'true');
  // The dark tokens apply under the class.
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.match(await background(), /oklch\(0\.129 0\.042 264\.695\)|oklch\(12\.9% 0\.042 264\.695\)/);
  await page.getByRole('button', { name: 'Light' }).click();
  assert.equal(await root(), 'light');
  assert.match(await background(), /oklch\(1 0 0\)|oklch\(100% 0 0\)|rgb\(255, 255, 255\)/);
  await system.click();
  assert.equal(await root(), 'light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await until(async () => (await root()) === 'dark', 'dark class after the preference changed');
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'system');
});

test('the UI runs under the production content security policy without a violation', async (t) => {
  const bridge = new MockBridge({ get_servers: () => ok({ servers: [server()] }) });
  const page = await env.open(t, bridge, {
    storage: { theme: 'dark' },
    beforeLoad: (p) =>
      p.addInitScript(() => {
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
      }),
  });
  assert.equal(await page.evaluate(() => document.documentElement.className), 'dark');
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Light' }).click();
  await page.getByRole('button', { name: 'Everything', exact: true }).click();
  await page.getByRole('button', { name: 'Remove Everything' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
});

// Without GPU compositing WebKit pays for these on every frame they touch: `:has()` is matched again across
// the page on each change, a blurred shadow is blurred on the CPU, and `clip-path` slows down each frame.
test('the rendered UI uses no :has() rule, no blurred shadow on cards, buttons and fields, and no clip-path', async (t) => {
  const bridge = new MockBridge({
    get_servers: () => ok({ servers: [server()] }),
    scan_clients: () => ok({ clients: [client()] }),
  });
  const page = await env.open(t, bridge);
  await page.getByRole('button', { name: 'Everything', exact: true }).click();
  await page.getByRole('button', { name: 'Edit Everything' }).click();
  await page.locator('#server-name').waitFor();
  const found = await page.evaluate(() => {
    const rules = [];
    const walk = (list) => {
      for (const rule of list) {
        if (rule.selectorText?.includes(':has(')) rules.push(rule.selectorText);
        if (rule.cssRules) walk(rule.cssRules);
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules);
    // Each shadow of a computed box-shadow: colour, then offsets, blur and spread.
    const blurred = (shadow) =>
      shadow !== 'none' &&
      shadow.split(/,(?![^(]*\))/).some((one) => Number((one.match(/(-?[\d.]+)px/g) ?? [])[2]?.replace('px', '') ?? 0) > 0);
    const shadows = [...document.querySelectorAll('[data-slot=card], [data-slot=button], input, textarea')]
      .filter((e) => blurred(getComputedStyle(e).boxShadow))
      .map((e) => `${e.tagName} ${e.dataset.slot ?? ''} ${getComputedStyle(e).boxShadow}`);
    const clipped = [...document.querySelectorAll('*')]
      .filter((e) => getComputedStyle(e).clipPath !== 'none')
      .map((e) => `${e.tagName} ${e.className}`);
    return { rules, shadows, clipped };
  });
  assert.deepEqual(found, { rules: [], shadows: [], clipped: [] });
});

test('buttons keep the narrower padding beside an icon, chosen without :has()', async (t) => {
  const page = await env.open(t, new MockBridge());
  const cases = [
    // [button, left and right padding in px]
    [page.getByRole('button', { name: 'Add stdio server' }), ['16px', '16px']],
    [page.getByRole('navigation', { name: 'Entities' }).getByRole('button', { name: /^Servers/ }), ['10px', '10px']],
    [page.getByRole('complementary').getByRole('button', { name: 'Settings' }), ['12px', '12px']],
  ];
  for (const [button, padding] of cases) {
    const found = await button.evaluate((e) => [getComputedStyle(e).paddingLeft, getComputedStyle(e).paddingRight]);
    assert.deepEqual(found, padding, await button.textContent());
  }
});

test('a large catalogue: every server reaches the sidebar, the selection marks one row, a removal refetches it', async (t) => {
  let servers = Array.from({ length: 1000 }, (_, i) => server({ id: `srv-${i}`, name: `Server ${String(i).padStart(4, '0')}` }));
  const bridge = new MockBridge({ get_servers: () => ok({ servers }) });
  const page = await env.open(t, bridge);
  const list = page.getByRole('navigation', { name: 'Entities' });
  await list.getByRole('button', { name: 'Server 0000' }).waitFor();
  // The rows past the first screens come in later steps; all of them arrive.
  await list.getByRole('button', { name: 'Server 0999' }).waitFor();
  assert.equal(await list.getByRole('button', { name: /^Server \d{4}$/ }).count(), 1000);
  assert.equal(await text(page.getByTestId('stat-Servers')), '1000');

  await list.getByRole('button', { name: 'Server 0999' }).click();
  await page.getByRole('heading', { name: 'Server 0999' }).waitFor();
  assert.deepEqual(await list.locator('[aria-current="true"]').allTextContents(), ['Server 0999']);

  // Removing one refetches the catalogue: that row goes, the others stay, nothing is marked.
  bridge.set('remove_server', ({ id }) => {
    servers = servers.filter((s) => s.id !== id);
    return ok(null);
  });
  await page.getByRole('button', { name: 'Remove Server 0999' }).click();
  await page.getByRole('dialog', { name: 'Remove server?' }).getByRole('button', { name: 'Remove server' }).click();
  await list.getByRole('button', { name: 'Server 0999' }).waitFor({ state: 'detached' });
  assert.equal(await list.getByRole('button', { name: /^Server \d{4}$/ }).count(), 999);
  assert.equal(await list.locator('[aria-current="true"]').count(), 0);
});

test('one mark follows the selection across servers, clients and events', async (t) => {
  const bridge = new MockBridge({
    get_servers: () => ok({ servers: [server({ id: 'srv-1', name: 'Alpha' }), server({ id: 'srv-2', name: 'Beta' })] }),
    scan_clients: () => ok({ clients: [client()] }),
    get_system_events: () => ok([{ id: eventId(Date.now() - 60_000, '1'), source: 'Desktop', eventType: 'server.added', payload: null }]),
  });
  const page = await env.open(t, bridge);
  const list = page.getByRole('navigation', { name: 'Entities' });
  const rows = {
    Alpha: list.getByRole('button', { name: 'Alpha' }),
    Beta: list.getByRole('button', { name: 'Beta' }),
    client: list.getByRole('button', { name: /Claude Desktop/ }),
  };
  const event = page.getByRole('list', { name: 'System events' }).getByRole('button');
  await event.waitFor();

  // Each step opens one entry: exactly that one is marked, whichever kind held the mark before.
  const pane = page.getByRole('complementary', { name: 'Details' });
  const steps = [
    ['Alpha', rows.Alpha, 'Alpha'],
    ['Beta', rows.Beta, 'Beta'],
    ['client', rows.client, 'Claude Desktop'],
    ['event', event, 'server.added'],
    ['Alpha', rows.Alpha, 'Alpha'],
  ];
  for (const [opened, target, heading] of steps) {
    await target.click();
    await pane.getByRole('heading', { name: heading, exact: true }).waitFor();
    for (const [name, row] of Object.entries(rows))
      assert.equal(await row.getAttribute('aria-current'), name === opened ? 'true' : null, `${name} after opening ${opened}`);
    assert.equal(/bg-muted(\s|$)/.test(await event.getAttribute('class')), opened === 'event', `event after opening ${opened}`);
  }
});
