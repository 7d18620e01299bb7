import test from 'node:test';
import assert from 'node:assert/strict';
import { MockBridge, client, deferred, fail, ok, reject, server, suite, text, toast, until } from './harness.mjs';

const env = suite(test);
const pane = (page) => page.getByRole('complementary', { name: 'Details' });
// A client entry's name starts with its status word, there for screen readers.
const entry = (page, name) => page.getByRole('navigation', { name: 'Entities' }).getByRole('button', { name: new RegExp(` ${name}$`) });

test('a scan reports how many clients it found and replaces the list without a second scan', async (t) => {
  const found = [[], [client()], [1, 2, 3, 4, 5].map((i) => client({ id: `cl-${i}`, name: `App ${i}` }))];
  let scans = 0;
  const bridge = new MockBridge({ scan_clients: () => ok({ clients: found[Math.min(scans++, 2)] }) });
  const page = await env.open(t, bridge);
  await page.getByText('No clients detected').waitFor();
  const scan = page.getByRole('button', { name: 'Scan for clients' });
  await scan.click();
  await toast(page, 'Client scan complete', '1 client found');
  await entry(page, 'Claude Desktop').waitFor();
  await page.evaluate(() => 0);
  assert.equal(bridge.callsOf('scan_clients').length, 2);
  await scan.click();
  await toast(page, 'Client scan complete', '5 clients found');
  await entry(page, 'App 5').waitFor();
  assert.equal(await text(page.getByTestId('stat-Detected clients')), '5');
  assert.equal(bridge.callsOf('scan_clients').length, 3);
  // The status word is there for screen readers only.
  assert.match(await entry(page, 'App 1').getByText('Detected').getAttribute('class'), /\bsr-only\b/);

  bridge.set('scan_clients', () => fail('SCAN_ERROR', 'home directory unreadable'));
  await scan.click();
  await toast(page, 'Could not scan clients', 'home directory unreadable');
  await entry(page, 'App 5').waitFor();
});

test('the scan button is disabled and spinning while its scan runs', async (t) => {
  const gate = deferred();
  const bridge = new MockBridge();
  const page = await env.open(t, bridge);
  bridge.set('scan_clients', async () => {
    await gate.promise;
    return ok({ clients: [] });
  });
  const scan = page.getByRole('button', { name: 'Scan for clients' });
  await scan.click();
  await until(async () => await scan.isDisabled(), 'scan button disabled');
  assert.equal(await scan.locator('svg').getAttribute('class').then((c) => c.includes('animate-spin')), true);
  gate.resolve();
  await toast(page, 'Client scan complete', '0 clients found');
  assert.equal(await scan.isEnabled(), true);
});

test('installing and uninstalling the connector follow the refreshed status', async (t) => {
  let status = 'Detected';
  const bridge = new MockBridge({
    scan_clients: () => ok({ clients: [client({ status })] }),
    get_client_server_ids: () => ok({ serverIds: [] }),
    install_connector: () => ((status = 'Configured'), ok(null)),
    uninstall_connector: () => ((status = 'Detected'), ok(null)),
  });
  const page = await env.open(t, bridge);
  await entry(page, 'Claude Desktop').click();
  await pane(page).getByText('Detected MCP client').waitFor();
  await pane(page).getByText('No servers are associated with this client.').waitFor();
  await page.getByRole('button', { name: 'Install connector' }).click();
  await toast(page, 'Connector installed', 'Claude Desktop');
  await page.getByRole('button', { name: 'Uninstall connector' }).click();
  await toast(page, 'Connector uninstalled', 'Claude Desktop');
  await page.getByRole('button', { name: 'Install connector' }).waitFor();
  assert.deepEqual(
    bridge.calls.filter((c) => c.command.endsWith('_connector')),
    [
      { command: 'install_connector', args: { id: 'cl-1' } },
      { command: 'uninstall_connector', args: { id: 'cl-1' } },
    ],
  );

  // A failure leaves the status as it was (no refresh) and the button usable.
  const scansBefore = bridge.callsOf('scan_clients').length;
  bridge.set('install_connector', () => fail('CONNECTOR_OP_FAILED', 'Failed to install connector: permission denied'));
  await page.getByRole('button', { name: 'Install connector' }).click();
  await toast(page, 'Could not install connector', 'Failed to install connector: permission denied');
  assert.equal(await page.getByRole('button', { name: 'Install connector' }).isEnabled(), true);
  assert.equal(bridge.callsOf('scan_clients').length, scansBefore);
});


test('status words choose the dot colour and the connector action, case-insensitively', async (t) => {
  const cases = [
    ['CONFIGURED', 'bg-emerald-500', 'Uninstall connector'],
    ['Detected', 'bg-amber-500', 'Install connector'],
    ['Error', 'bg-destructive', 'Install connector'],
  ];
  const bridge = new MockBridge({
    scan_clients: () => ok({ clients: cases.map(([status], i) => client({ id: `cl-${i}`, name: `App ${i}`, status })) }),
    get_client_server_ids: () => ok({ serverIds: [] }),
  });
  const page = await env.open(t, bridge);
  for (const [i, [status, colour, action]] of cases.entries()) {
    await entry(page, `App ${i}`).click();
    const row = pane(page).getByText(status, { exact: true }).locator('..');
    assert.match(await row.locator('[aria-hidden="true"]').getAttribute('class'), new RegExp(colour));
    await pane(page).getByRole('button', { name: action }).waitFor();
  }
});

test('edit form: the name rule, the server choice, and the two commands sent in order', async (t) => {
  const servers = [server({ id: 'a', name: 'Alpha' }), server({ id: 'b', name: 'Beta', transport: 'http' }), server({ id: 'c', name: 'Gamma' })];
  const stored = { name: 'Claude Desktop', serverIds: ['c'] };
  const bridge = new MockBridge({
    get_servers: () => ok({ servers }),
    scan_clients: () => ok({ clients: [client({ name: stored.name })] }),
    get_client_server_ids: () => ok({ serverIds: stored.serverIds }),
    update_client: ({ form }) =>
      form.name.length < 2
        ? fail('VALIDATION_ERROR', 'VALIDATION_ERROR', { name: 'length is lower than 2' })
        : ((stored.name = form.name), ok(null)),
    set_client_server_ids: ({ request }) => ((stored.serverIds = request.serverIds), ok(null)),
  });
  const page = await env.open(t, bridge);
  await entry(page, 'Claude Desktop').click();
  await pane(page).getByRole('heading', { name: 'Associated servers' }).locator('..').getByText('Gamma').waitFor();
  await page.getByRole('button', { name: 'Edit Claude Desktop' }).click();
  await pane(page).getByText('Choose which servers this client can access through Corvallen.').waitFor();
  assert.equal(await page.locator('#client-server-c').getAttribute('aria-checked'), 'true');

  const name = page.locator('#client-name');
  await name.fill('');
  await pane(page).getByRole('button', { name: 'Save changes' }).click();
  await pane(page).getByText('Enter a client name.').waitFor();
  assert.equal(bridge.callsOf('update_client').length, 0);

  // A one-letter name reaches the back end; its message stays while typing, and the second command is not sent.
  await name.fill('X');
  await name.press('Enter');
  await toast(page, 'Could not update client', 'VALIDATION_ERROR');
  await pane(page).getByText('length is lower than 2').waitFor();
  await name.pressSequentially('y');
  assert.equal(await pane(page).getByText('length is lower than 2').count(), 1);
  assert.equal(bridge.callsOf('set_client_server_ids').length, 0);

  // A click on the row's text toggles its switch; new choices are appended in click order.
  await pane(page).getByText('Beta', { exact: true }).click();
  await page.locator('#client-server-a').click();
  await page.locator('#client-server-c').click();
  await name.fill('Claude');
  await pane(page).getByRole('button', { name: 'Save changes' }).click();
  await toast(page, 'Client updated');
  await pane(page).getByText('Detected MCP client').waitFor();
  const sent = bridge.calls.filter((c) => c.command === 'update_client' || c.command === 'set_client_server_ids').slice(-2);
  assert.deepEqual(sent, [
    { command: 'update_client', args: { id: 'cl-1', form: { name: 'Claude' } } },
    { command: 'set_client_server_ids', args: { request: { clientId: 'cl-1', serverIds: ['b', 'a'] } } },
  ]);
  const badges = pane(page).getByRole('heading', { name: /Associated servers/ }).locator('..');
  await badges.getByText('Alpha').waitFor();
  assert.equal(await text(badges.locator('h3 [data-slot=badge]')), '2');
});

test('a failure of the second command keeps the form open and refreshes both entries', async (t) => {
  const bridge = new MockBridge({
    get_servers: () => ok({ servers: [server({ id: 'a', name: 'Alpha' })] }),
    scan_clients: () => ok({ clients: [client()] }),
    get_client_server_ids: () => ok({ serverIds: [] }),
    update_client: () => ok(null),
    set_client_server_ids: () => reject('command set_client_server_ids not allowed'),
  });
  const page = await env.open(t, bridge);
  await entry(page, 'Claude Desktop').click();
  await page.getByRole('button', { name: 'Edit Claude Desktop' }).click();
  await page.locator('#client-server-a').click();
  const idsBefore = bridge.callsOf('get_client_server_ids').length;
  await pane(page).getByRole('button', { name: 'Save changes' }).click();
  await toast(page, 'Could not update client', 'command set_client_server_ids not allowed');
  await until(() => bridge.callsOf('get_client_server_ids').length > idsBefore, 'associations refetched');
  assert.equal(await page.locator('#client-server-a').getAttribute('aria-checked'), 'true');
  await pane(page).getByRole('button', { name: 'Save changes' }).waitFor();
  assert.equal(await pane(page).getByRole('button', { name: 'Save changes' }).isEnabled(), true);
});

test('removing a client closes the pane and names it; a failed removal keeps the dialog', async (t) => {
  let clients = [client()];
  const bridge = new MockBridge({
    scan_clients: () => ok({ clients }),
    get_client_server_ids: () => ok({ serverIds: [] }),
    remove_client: () => fail('DB_ERROR', 'database is locked'),
  });
  const page = await env.open(t, bridge);
  await entry(page, 'Claude Desktop').click();
  await page.getByRole('button', { name: 'Remove Claude Desktop' }).click();
  const dialog = page.getByRole('dialog', { name: 'Remove client?' });
  await dialog.getByText('Claude Desktop will be removed from Corvallen. Its application configuration will not be deleted.').waitFor();
  await dialog.getByRole('button', { name: 'Remove client' }).click();
  await toast(page, 'Could not remove client', 'database is locked');
  await dialog.getByRole('button', { name: 'Remove client' }).waitFor();
  bridge.set('remove_client', () => ((clients = []), ok(null)));
  await dialog.getByRole('button', { name: 'Remove client' }).click();
  await toast(page, 'Client removed', 'Claude Desktop');
  await pane(page).waitFor({ state: 'detached' });
  await page.getByText('No clients detected').waitFor();
});

test('failed association ids show in both views, and a failed uninstall shows its toast', async (t) => {
  const bridge = new MockBridge({
    scan_clients: () => ok({ clients: [client({ status: 'Configured' })] }),
    get_client_server_ids: () => fail('VALIDATION_ERROR', 'Cannot be empty'),
    uninstall_connector: () => fail('CONNECTOR_OP_FAILED', 'Failed to uninstall connector: file is read-only'),
  });
  const page = await env.open(t, bridge);
  await entry(page, 'Claude Desktop').click();
  await pane(page).getByRole('alert').filter({ hasText: 'Cannot be empty' }).waitFor();
  await page.getByRole('button', { name: 'Uninstall connector' }).click();
  await toast(page, 'Could not uninstall connector', 'Failed to uninstall connector: file is read-only');
  await page.getByRole('button', { name: 'Edit Claude Desktop' }).click();
  await pane(page).getByRole('alert').filter({ hasText: 'Cannot be empty' }).waitFor();
  assert.equal(await page.locator('#client-name').count(), 0);
});
