import test from 'node:test';
import assert from 'node:assert/strict';
import { MockBridge, deferred, discovery, fail, ok, reject, server, suite, toast, until } from './harness.mjs';

const env = suite(test);
const pane = (page) => page.getByRole('complementary', { name: 'Details' });

// A catalogue that grows with each save, like the back end's.
function catalogue(initial = []) {
  const servers = [...initial];
  return {
    servers,
    get_servers: () => ok({ servers }),
    save_server: ({ request }) => {
      const id = request.id ?? `srv-${servers.length + 1}`;
      const record = server({ ...request.form, id, description: request.form.description ?? null });
      const at = servers.findIndex((s) => s.id === id);
      if (at >= 0) servers[at] = record;
      else servers.push(record);
      return ok({ id });
    },
  };
}

test('new stdio server: the name rule, discovery, the environment editor and exactly what is saved', async (t) => {
  const store = catalogue();
  const bridge = new MockBridge({
    get_servers: store.get_servers,
    save_server: store.save_server,
    discover_resources: ({ request }) =>
      request.form.name === ''
        ? fail('VALIDATION_ERROR', 'VALIDATION_ERROR', { name: 'length is lower than 2' })
        : ok({ discovered: discovery(3) }),
  });
  const page = await env.open(t, bridge);
  await page.getByRole('button', { name: 'Add stdio server' }).click();
  await pane(page).getByRole('heading', { name: 'Add server' }).waitFor();
  const discover = page.getByRole('button', { name: 'Discover' });
  const submit = pane(page).getByRole('button', { name: 'Add server' });

  // The name rule: nothing is sent and the field takes the focus.
  await submit.click();
  await page.getByText('Enter a server name.').waitFor();
  assert.equal(await page.locator('#server-name').evaluate((el) => el === document.activeElement), true);
  assert.equal(await page.locator('#server-name').getAttribute('aria-invalid'), 'true');
  assert.equal(bridge.callsOf('save_server').length, 0);

  // Discover needs an endpoint; blanks count as one. With an empty name the back end's message shows under Name.
  assert.equal(await discover.isDisabled(), true);
  await page.locator('#server-command').fill('npx -y @modelcontextprotocol/server-everything');
  await discover.click();
  await toast(page, 'Could not discover server capabilities', 'VALIDATION_ERROR');
  await page.getByText('length is lower than 2').waitFor();
  assert.deepEqual(bridge.callsOf('discover_resources')[0].args, {
    request: {
      form: {
        name: '',
        description: '',
        transport: 'stdio',
        command: 'npx -y @modelcontextprotocol/server-everything',
        discovered: { tools: [], prompts: [], resources: [], resourceTemplates: [], capabilities: {} },
      },
    },
  });

  await page.locator('#server-name').fill('Everything');
  await discover.click();
  await toast(page, 'Discovery complete', '3 resources found');
  await pane(page).getByRole('button', { name: /Tools\s*3/ }).waitFor();
  assert.equal(await page.getByText('length is lower than 2').count(), 0);

  // Names are upper-cased as typed (full Unicode mapping); unnamed rows stay but are not sent; the later duplicate wins.
  const addVariable = page.getByRole('button', { name: 'Add variable' });
  const names = page.getByRole('textbox', { name: 'Environment variable name' });
  const values = page.getByLabel('Environment variable value');
  for (const [name, value] of [['api_key', 'first'], ['straße', ''], ['', 'orphan'], ['API_KEY', 'second']]) {
    await addVariable.click();
    await names.last().fill(name);
    await values.last().fill(value);
  }
  assert.equal(await names.nth(1).inputValue(), 'STRASSE');
  assert.equal(await values.first().getAttribute('type'), 'password');
  await page.getByRole('button', { name: 'Remove environment variable' }).first().click();
  assert.equal(await names.count(), 3);

  await submit.click();
  await toast(page, 'Server added');
  await pane(page).getByRole('heading', { name: 'Everything' }).waitFor();
  const saves = bridge.callsOf('save_server');
  assert.equal(saves.length, 1);
  const { form, ...rest } = saves[0].args.request;
  assert.deepEqual(rest, {}, 'no id is sent for a new server');
  assert.deepEqual(form.env, { STRASSE: '', API_KEY: 'second' });
  assert.equal(form.name, 'Everything');
  assert.equal(form.description, '');
  assert.equal(form.discovered.tools.length, 3);
  assert.equal(await page.getByRole('button', { name: 'Everything', exact: true }).getAttribute('aria-current'), 'true');
});

test('editing a filled endpoint clears the discovery once; name-only edits keep it', async (t) => {
  const store = catalogue([server({ id: 'srv-1', discovered: discovery(2), description: null })]);
  const bridge = new MockBridge({ get_servers: store.get_servers, save_server: store.save_server });
  const page = await env.open(t, bridge);
  await page.getByRole('button', { name: 'Everything', exact: true }).click();
  // The detail view shows variable names, never their values.
  await pane(page).getByText('API_KEY').waitFor();
  assert.equal(await pane(page).getByText('secret-value').count(), 0);
  await page.getByRole('button', { name: 'Edit Everything' }).click();
  await pane(page).getByRole('heading', { name: 'Edit Everything' }).waitFor();
  assert.equal(await page.getByLabel('Environment variable value').inputValue(), 'secret-value');

  await page.locator('#server-name').fill('Renamed');
  await pane(page).getByRole('heading', { name: 'Edit Everything' }).waitFor();
  await page.locator('#server-command').press('End');
  await page.locator('#server-command').pressSequentially('x');
  await toast(page, 'Discovery cleared', 'Discover again after changing the endpoint.');
  await pane(page).getByText('No resources discovered yet.').waitFor();
  await page.locator('#server-command').pressSequentially('y');
  await page.evaluate(() => 0);
  assert.equal(await page.locator('[data-sonner-toast]').filter({ hasText: 'Discovery cleared' }).count(), 0);

  await pane(page).getByRole('button', { name: 'Save changes' }).click();
  await toast(page, 'Server updated');
  const { request } = bridge.callsOf('save_server')[0].args;
  assert.equal(request.id, 'srv-1');
  assert.equal(request.form.name, 'Renamed');
  assert.equal(request.form.description, null, 'an untouched null description stays null');
  assert.equal(request.form.url, null, 'the hidden field is sent as it came');
  assert.equal(request.form.command, 'npx -y @modelcontextprotocol/server-everythingxy');
  assert.equal(request.form.discovered.tools.length, 0);
  await pane(page).getByRole('heading', { name: 'Renamed' }).waitFor();
});

test('validation messages without a field of their own show next to what they concern', async (t) => {
  const bridge = new MockBridge({
    save_server: () =>
      fail('VALIDATION_ERROR', 'VALIDATION_ERROR', {
        _form: 'At least one tool, prompt or resource must be discovered',
        // The back end's camel-casing of "env.API_KEY".
        'env.APIKEY': 'Cannot be empty',
        transport: 'Unsupported transport',
        command: 'Cannot be empty',
      }),
  });
  const page = await env.open(t, bridge);
  await page.getByRole('button', { name: 'Add stdio server' }).click();
  await page.locator('#server-name').fill('My server');
  const names = page.getByRole('textbox', { name: 'Environment variable name' });
  await page.getByRole('button', { name: 'Add variable' }).click();
  await page.getByRole('button', { name: 'Add variable' }).click();
  await names.nth(0).fill('API_KEY');
  await names.nth(1).fill('APIKEY_PATH');
  // Enter in a single-line field submits the form.
  await names.nth(0).press('Enter');
  await toast(page, 'Could not add server', 'VALIDATION_ERROR');
  const capabilities = pane(page).locator('section').filter({ hasText: 'Capabilities' });
  await capabilities.getByText('At least one tool, prompt or resource must be discovered').waitFor();
  // At the variable's own row, in the words of the message alone.
  const rows = pane(page).getByRole('group', { name: 'Environment variables' }).locator('xpath=./div[.//input]');
  await rows.nth(0).getByText('Cannot be empty', { exact: true }).waitFor();
  assert.equal(await names.nth(0).getAttribute('aria-invalid'), 'true');
  assert.equal(await names.nth(1).getAttribute('aria-invalid'), null);
  assert.equal(await rows.nth(1).getByText('Cannot be empty').count(), 0);
  assert.equal(await pane(page).getByText(/env\./).count(), 0);
  const header = pane(page).getByText('STDIO server').locator('..');
  await header.getByText('Unsupported transport').waitFor();
  assert.equal(await page.locator('#server-command').getAttribute('aria-invalid'), 'true');
  // The form stays usable: the next attempt clears the old messages first.
  bridge.set('save_server', () => reject('invalid args `request` for command `save_server`: missing field `form`'));
  await pane(page).getByRole('button', { name: 'Add server' }).click();
  await toast(page, 'Could not add server', 'invalid args `request` for command `save_server`: missing field `form`');
  assert.equal(await page.getByText('Unsupported transport').count(), 0);
  assert.equal(await page.getByText('Cannot be empty').count(), 0);
  assert.equal(bridge.callsOf('save_server').length, 2);
});

test('templates prefill the form, keeping only text env values; an emptied command is left out', async (t) => {
  const templates = [
    { key: 'files', name: 'Filesystem', description: 'Files', transport: 'stdio', command: 'npx fs', env: '{"ROOT":"/tmp","DEPTH":3}', url: null },
    { key: 'broken', name: 'Broken env', description: 'Bad env', transport: 'stdio', command: 'npx b', env: '[1,2]', url: null },
    { key: 'remote', name: 'Remote', description: 'Over HTTP', transport: 'http', command: null, env: null, url: 'https://example.com/mcp' },
  ];
  const bridge = new MockBridge({
    get_server_templates: () => ok({ templates }),
    discover_resources: () => ok({ discovered: discovery(0) }),
  });
  const page = await env.open(t, bridge);
  await page.getByRole('button', { name: /Filesystem/ }).click();
  await pane(page).getByRole('heading', { name: 'Add Filesystem' }).waitFor();
  assert.equal(await page.getByRole('textbox', { name: 'Environment variable name' }).count(), 1);
  await page.locator('#server-command').fill('');
  await page.locator('#server-command').fill('npx other');
  await page.getByRole('button', { name: 'Discover' }).click();
  await toast(page, 'Discovery complete', '0 resources found');
  await pane(page).getByText('No resources discovered yet.').waitFor();
  const form = bridge.callsOf('discover_resources')[0].args.request.form;
  assert.deepEqual(
    { env: form.env, templateKey: form.templateKey, transport: form.transport, description: form.description },
    { env: { ROOT: '/tmp' }, templateKey: 'files', transport: 'stdio', description: 'Files' },
  );

  await page.getByRole('button', { name: /Broken env/ }).click();
  await pane(page).getByRole('heading', { name: 'Add Broken env' }).waitFor();
  await pane(page).getByText('No environment variables.').waitFor();
  await page.locator('#server-command').fill('');
  await page.locator('#server-name').fill('x');
  assert.equal(await page.getByRole('button', { name: 'Discover' }).isDisabled(), true);

  await page.getByRole('button', { name: /Remote/ }).click();
  await pane(page).getByText('HTTP server').waitFor();
  assert.equal(await page.locator('#server-url').inputValue(), 'https://example.com/mcp');
  assert.equal(await page.locator('#server-url').getAttribute('type'), 'url');
  // The URL box's text goes as it stands, blanks around it included: the back end reads past them.
  await page.locator('#server-url').fill('\u00a0https://pasted.example/mcp\u3000');
  await page.getByRole('button', { name: 'Discover' }).click();
  await until(() => bridge.callsOf('discover_resources').length === 2);
  assert.equal(bridge.callsOf('discover_resources')[1].args.request.form.url, '\u00a0https://pasted.example/mcp\u3000');
  // The URL box's own check stops a submit with a text that is not an address.
  // Submitted with Enter, as the button would be: the discovery's toast may still cover the button, and a
  // pointer resting on a toast keeps it from closing.
  await page.locator('#server-url').fill('not an address');
  await page.locator('#server-url').press('Enter');
  await page.locator('#server-url[aria-invalid="true"]').waitFor();
  assert.equal(await page.locator('#server-url').evaluate((el) => el.validity.valid), false);
  assert.equal(bridge.callsOf('save_server').length, 0);
});

test('removing a server: the dialog holds while working, keeps open on failure, closes the pane on success', async (t) => {
  const store = catalogue([server({ id: 'srv-1' })]);
  const gate = deferred();
  let outcome = () => fail('DB_ERROR', 'database is locked');
  const bridge = new MockBridge({
    get_servers: store.get_servers,
    remove_server: async () => {
      await gate.promise;
      return outcome();
    },
  });
  const page = await env.open(t, bridge);
  await page.getByRole('button', { name: 'Everything', exact: true }).click();
  await page.getByRole('button', { name: 'Remove Everything' }).click();
  const dialog = page.getByRole('dialog', { name: 'Remove server?' });
  await dialog.getByText('Everything will be removed from Corvallen. This cannot be undone.').waitFor();
  await dialog.getByRole('button', { name: 'Remove server' }).click();
  await dialog.getByRole('button', { name: 'Working…' }).waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).isDisabled(), true);
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.equal(await dialog.isVisible(), true);
  gate.resolve();
  await toast(page, 'Could not remove server', 'database is locked');
  await dialog.getByRole('button', { name: 'Remove server' }).waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Remove server' }).isEnabled(), true);

  outcome = () => {
    store.servers.length = 0;
    return ok(null);
  };
  await dialog.getByRole('button', { name: 'Remove server' }).click();
  await toast(page, 'Server removed', 'Everything');
  await pane(page).waitFor({ state: 'detached' });
  await page.getByText('No servers yet').waitFor();
  assert.deepEqual(bridge.callsOf('remove_server').map((c) => c.args), [{ id: 'srv-1' }, { id: 'srv-1' }]);
});

test('a server that left the list shows so, and Retry closes the pane', async (t) => {
  const store = catalogue([server({ id: 'srv-1' })]);
  const bridge = new MockBridge({
    get_servers: store.get_servers,
    // Saved, but gone by the time the list is fetched again (removed elsewhere meanwhile).
    save_server: () => {
      store.servers.length = 0;
      return ok({ id: 'srv-1' });
    },
  });
  const page = await env.open(t, bridge);
  await page.getByRole('button', { name: 'Everything', exact: true }).click();
  await page.getByRole('button', { name: 'Edit Everything' }).click();
  await pane(page).getByRole('button', { name: 'Save changes' }).click();
  await toast(page, 'Server updated');
  await pane(page).getByText('This server no longer exists.').waitFor();
  await page.getByText('No servers yet').waitFor();
  await pane(page).getByRole('button', { name: 'Retry' }).click();
  await pane(page).waitFor({ state: 'detached' });
});

test('choosing a create action again, or another one, starts a fresh form', async (t) => {
  const templates = [{ key: 'remote', name: 'Remote', description: 'Over HTTP', transport: 'http', command: null, env: null, url: 'https://h.example/mcp' }];
  const page = await env.open(t, new MockBridge({ get_server_templates: () => ok({ templates }) }));
  await page.getByRole('button', { name: 'Add stdio server' }).click();
  await page.locator('#server-name').fill('half typed');
  await pane(page).getByRole('button', { name: 'Add server' }).click();
  await page.locator('#server-name').fill('');
  await pane(page).getByText('Enter a server name.').waitFor();
  await page.getByRole('button', { name: 'Add stdio server' }).click();
  await until(async () => (await page.locator('#server-name').inputValue()) === '', 'name emptied');
  assert.equal(await pane(page).getByText('Enter a server name.').count(), 0, 'the rule message goes with the reset');

  await page.getByRole('button', { name: 'Add HTTP server' }).click();
  await page.locator('#server-url').fill('https://typed.example/mcp');
  await page.getByRole('button', { name: /Remote/ }).click();
  await pane(page).getByRole('heading', { name: 'Add Remote' }).waitFor();
  assert.equal(await page.locator('#server-url').inputValue(), 'https://h.example/mcp');
  await page.getByRole('button', { name: 'Add HTTP server' }).click();
  await pane(page).getByRole('heading', { name: 'Add server' }).waitFor();
  assert.equal(await page.locator('#server-url').inputValue(), '');
});

test('a refetch keeps what is typed in the edit form unless the record itself changed', async (t) => {
  let servers = [server({ id: 'srv-1' })];
  const bridge = new MockBridge({ get_servers: () => ok({ servers }) });
  const page = await env.open(t, bridge, { beforeLoad: (p) => p.clock.install() });
  await page.getByRole('button', { name: 'Everything', exact: true }).click();
  await page.getByRole('button', { name: 'Edit Everything' }).click();
  await page.locator('#server-name').fill('Typed name');
  await page.locator('#server-description').fill('Typed description');
  await page.getByRole('button', { name: 'Add variable' }).click();

  // The list goes stale; the sidebar's group, shown again, fetches it anew.
  const refetch = async (next, shown) => {
    servers = next;
    const before = bridge.callsOf('get_servers').length;
    await page.clock.fastForward(31_000);
    await page.getByRole('button', { name: 'Collapse sidebar' }).click();
    await page.getByRole('button', { name: 'Expand sidebar' }).click();
    await until(() => bridge.callsOf('get_servers').length > before, 'the refetch');
    await page.getByRole('navigation', { name: 'Entities' }).getByRole('button', { name: shown, exact: true }).waitFor();
  };
  // The same record, fetched again beside a new one.
  await refetch([server({ id: 'srv-1' }), server({ id: 'srv-2', name: 'Added elsewhere' })], 'Added elsewhere');
  assert.equal(await page.locator('#server-name').inputValue(), 'Typed name');
  assert.equal(await page.locator('#server-description').inputValue(), 'Typed description');
  assert.equal(await page.getByRole('textbox', { name: 'Environment variable name' }).count(), 2);

  // The record saved elsewhere meanwhile: the form starts again from it.
  await refetch([server({ id: 'srv-1', name: 'Saved elsewhere', updatedAt: 1765968001000 })], 'Saved elsewhere');
  await pane(page).getByRole('heading', { name: 'Edit Saved elsewhere' }).waitFor();
  assert.equal(await page.locator('#server-name').inputValue(), 'Saved elsewhere');
  assert.equal(await page.getByRole('textbox', { name: 'Environment variable name' }).count(), 1);
});
