// What a user does in the real window, on a data directory seeded with cvdev and a fixture HOME: the
// effects are checked in the UI, in the files under HOME and, once the application has ended, in the store.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { accessSync, constants, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { APP, startApp, tempDir, until } from './window.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const FIXTURE = path.join(ROOT, 'tools/fixture_server/fixture.mjs');
const CVDEV = process.env.CVDEV;
// The application and cvdev find the project's npm executables (server-everything among them) on PATH,
// so that a command is typed as short as a user would type it.
const PATH = `${path.join(ROOT, 'node_modules/.bin')}:${process.env.PATH}`;
const PANE = 'aside[aria-label="Details"]';
const SIDEBAR = 'nav[aria-label="Entities"]';
const EVENTS = 'ul[aria-label="System events"]';

// The application and HOME of the scenario that runs (one at a time, in file order).
let app;
let home;

// A command line for `sh -c` that runs exactly these words.
const commandLine = (...words) => words.map((w) => `'${w.replaceAll("'", `'\\''`)}'`).join(' ');

// cvdev on the scenario's data directory.
async function cvdev(command, ...rest) {
  if (!CVDEV) throw new Error('CVDEV names the cvdev executable');
  const args = [command, '--data-dir', path.join(home, 'data', 'com.corvallen.dev'), ...rest];
  const { stdout } = await promisify(execFile)(CVDEV, args, { env: { ...process.env, HOME: home, PATH }, timeout: 120000 });
  return stdout.trim();
}

// The data of a catalogue command's reply, run on the data directory of a stopped application.
async function invoke(command, args = {}) {
  const reply = JSON.parse(await cvdev('invoke', command, JSON.stringify(args)));
  assert.equal(reply.success, true, JSON.stringify(reply));
  return reply.data;
}

// A seeded stdio server from the fixture; its scenario sets how many tools it offers. Returns its id.
const seedServer = (name, tools) =>
  cvdev('add-server', '--name', name, '--stdio', commandLine(process.execPath, FIXTURE),
    '--env', `FIXTURE_SCENARIO=${JSON.stringify({ tools })}`);

function writeJson(file, value) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, `${JSON.stringify(value, null, 4)}\n`);
}
const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));

// Records every toast the page shows from now on (they last seconds, a busy machine may miss one).
function watchToasts() {
  return app.execute(() => {
    window.__toasts = [];
    const text = (t, part) => t.querySelector(`[data-${part}]`)?.textContent ?? null;
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node.nodeType !== Node.ELEMENT_NODE) continue;
          for (const t of [node, ...node.querySelectorAll('[data-sonner-toast]')]) {
            if (t.matches('[data-sonner-toast]')) window.__toasts.push({ title: text(t, 'title'), description: text(t, 'description') });
          }
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
}

// The next toast with this title that the page showed; returns its description. A toast still shown is
// then closed, as a user would close it: it sits over the details pane's buttons.
async function toast(title) {
  const shown = await until(`the toast "${title}"`, () => app.execute((t) => {
    const at = window.__toasts.findIndex((x) => x.title === t);
    if (at < 0) return null;
    for (const item of document.querySelectorAll('[data-sonner-toast]')) {
      if (item.querySelector('[data-title]')?.textContent === t) item.querySelector('[data-close-button]')?.click();
    }
    return window.__toasts.splice(at, 1)[0];
  }, title));
  return shown.description;
}

// The texts of the badges of the "Associated servers" section of a client's details.
const associated = () =>
  app.execute((pane) => [...document.querySelectorAll(`${pane} section > div > [data-slot="badge"]`)].map((b) => b.textContent.trim()), PANE);

// Waits until the log lists `count` events of this type (brought by the page's own polling: nothing is
// clicked to refresh it), opens the newest, which is listed first, and returns its payload as the
// details pane shows it.
async function openEvent(type, count = 1) {
  const entry = new RegExp(`^${type.replaceAll('.', '\\.')}Gateway`);
  const listed = () => app.execute((css, source) => {
    const re = new RegExp(source);
    return [...document.querySelectorAll(css)].filter((e) => re.test(e.textContent.trim())).length;
  }, `${EVENTS} button`, entry.source);
  await until(`${count} ${type} events listed`, async () => (await listed()) === count);
  await app.click(`${EVENTS} button`, { text: entry });
  await app.element(`${PANE} h2`, { text: type });
  return app.text(`${PANE} pre`);
}
const openJsonEvent = async (...args) => JSON.parse(await openEvent(...args));

// Starts the application on the scenario's HOME.
async function launch() {
  app = await startApp({ home, env: { PATH } });
  await app.ready();
  await watchToasts();
}

// The hooks of a scenario: a fresh HOME that `seed` fills (files, the data directory), then the application.
function scenario(seed) {
  before(async () => {
    home = tempDir('cv-ui-home-');
    await seed();
    await launch();
  });
  after(async () => {
    await app?.stop();
    app = null;
    rmSync(home, { recursive: true, force: true });
  });
}

// Ends the application, so that the store can be read by cvdev.
async function stopApp() {
  await app.stop();
  app = null;
}

describe('adding a stdio server with discovery', () => {
  let seeded;
  const command = 'mcp-server-everything';
  scenario(async () => {
    seeded = await seedServer('Notes', 2);
  });

  test('a command that is no MCP server: discovery says why, the save is refused with the reason shown, Cancel leaves nothing', async () => {
    await app.element(`${SIDEBAR} button`, { text: 'Notes' });
    assert.equal(await app.text('[data-testid="stat-Servers"]'), '1');
    await app.click('button', { text: 'Add stdio server' });
    await app.type('#server-name', 'Broken');
    await app.type('#server-command', 'false');
    await app.click(`${PANE} button`, { text: 'Discover' });
    assert.match(await toast('Could not discover server capabilities'), /^Failed to connect to server: /);
    await app.click(`${PANE} button[type="submit"]`, { text: 'Add server' });
    assert.equal(await toast('Could not add server'), 'VALIDATION_ERROR');
    await app.element(`${PANE} p`, { text: 'At least one capability (tool, prompt, resource, template) must be discovered before saving.' });
    await app.click(`${PANE} button`, { text: 'Cancel' });
    await until('the pane closed', async () => !(await app.find(PANE)));
    assert.equal(await app.text('[data-testid="stat-Servers"]'), '1');
  });

  let found;
  test('the form discovers what the typed command offers', async () => {
    await app.click('button', { text: 'Add stdio server' });
    await app.element(`${PANE} h2`, { text: 'Add server' });
    await app.type('#server-name', 'Everything');
    await app.type('#server-description', 'The reference server');
    await app.type('#server-command', command);
    await app.click(`${PANE} button`, { text: 'Add variable' });
    await app.type('input[aria-label="Environment variable name"]', 'log_level');
    await app.type('input[aria-label="Environment variable value"]', 'debug');
    // Names are upper-cased as they are typed.
    assert.equal(await app.execute(() => document.querySelector('input[aria-label="Environment variable name"]').value), 'LOG_LEVEL');

    await app.click(`${PANE} button`, { text: 'Discover' });
    const description = await toast('Discovery complete');
    const [, count] = /^(\d+) resources found$/.exec(description) ?? [];
    assert.ok(Number(count) > 0, description);
    const tools = await app.text(`${PANE} button`, { text: /^Tools\d+$/ });
    found = { count: Number(count), tools: Number(tools.slice('Tools'.length)) };
    assert.ok(found.tools > 0 && found.tools <= found.count, JSON.stringify(found));
  });

  test('saving shows the new server\'s details and lists it beside the seeded one', async () => {
    await app.click(`${PANE} button[type="submit"]`, { text: 'Add server' });
    await toast('Server added');
    await app.element(`${PANE} h2`, { text: 'Everything' });
    assert.equal(await app.text(`${PANE} code`, { text: command }), command);
    assert.equal(await app.text(`${PANE} h3`, { text: /^Discovered capabilities/ }), `Discovered capabilities${found.count}`);
    await app.element(`${SIDEBAR} button`, { text: 'Everything' });
    await until('two servers counted', async () => (await app.text('[data-testid="stat-Servers"]')) === '2');
  });

  test('the events of the discovery and the save appear in the log with their payloads', async () => {
    const [, ...counts] = /^Discovered (\d+) tools, (\d+) prompts, (\d+) resources, and (\d+) resource templates$/
      .exec(await openEvent('server.discovered', 2)) ?? [];
    assert.equal(counts.length, 4);
    assert.equal(Number(counts[0]), found.tools);
    assert.equal(counts.reduce((sum, n) => sum + Number(n), 0), found.count);
    const payload = await openJsonEvent('server.created');
    assert.deepEqual(Object.keys(payload), ['id', 'name', 'transport']);
    assert.deepEqual({ ...payload, id: undefined }, { id: undefined, name: 'Everything', transport: 'stdio' });
    found.id = payload.id;
  });

  test('after a reload the server is there with what was discovered', async () => {
    await app.reload();
    await app.click(`${SIDEBAR} button`, { text: 'Everything' });
    assert.equal(await app.text(`${PANE} h3`, { text: /^Discovered capabilities/ }), `Discovered capabilities${found.count}`);
    assert.equal(await app.text(`${PANE} button`, { text: /^Tools\d+$/ }), `Tools${found.tools}`);
  });

  test('the store holds the server exactly as the form sent it', async () => {
    await stopApp();
    const { servers } = await invoke('get_servers');
    assert.deepEqual(servers.map((s) => s.id).sort(), [seeded, found.id].sort());
    const saved = servers.find((s) => s.id === found.id);
    assert.deepEqual(
      { name: saved.name, description: saved.description, transport: saved.transport, command: saved.command, env: saved.env },
      { name: 'Everything', description: 'The reference server', transport: 'stdio', command, env: { LOG_LEVEL: 'debug' } });
    const d = saved.discovered;
    assert.equal(d.tools.length + d.prompts.length + d.resources.length + d.resourceTemplates.length, found.count);
    assert.equal(d.tools.length, found.tools);
    const events = await invoke('get_system_events', { limit: 50 });
    // Newest first; the oldest is the seeding's discovery.
    assert.deepEqual(events.filter((e) => e.eventType.startsWith('server.')).map((e) => e.eventType),
      ['server.created', 'server.discovered', 'server.discovered']);
    // What the page held between Discover and save came back unchanged: it equals a discovery made without it.
    assert.deepEqual(d, JSON.parse(await cvdev('discover', '--stdio', command)));
  });
});

describe('scanning for clients and installing the connector', () => {
  let claude;
  let cline;
  // A Claude Desktop configuration as a user keeps it: another server with a secret, keys of its own.
  const original = {
    globalShortcut: 'Ctrl+Space',
    mcpServers: { other: { command: 'npx', args: ['-y', 'srv'], env: { API_KEY: 'sk-ünï' } } },
    über: [1],
  };
  let id;
  scenario(async () => {
    claude = path.join(home, '.config/Claude/claude_desktop_config.json');
    cline = path.join(home, '.config/Code/User/globalStorage/brenquist.claude-dev/settings/cline_mcp_settings.json');
    writeJson(claude, original);
  });

  test('the client present at start is listed; one installed later is found by a scan', async () => {
    await app.element(`${SIDEBAR} button`, { text: /Claude Desktop$/ });
    assert.equal(await app.text('[data-testid="stat-Detected clients"]'), '1');
    writeJson(cline, { mcpServers: {} });
    await app.click(`${SIDEBAR} button[aria-label="Scan for clients"]`);
    assert.equal(await toast('Client scan complete'), '2 clients found');
    await app.element(`${SIDEBAR} button`, { text: /Cline$/ });
    assert.equal(await app.text('[data-testid="stat-Detected clients"]'), '2');
  });

  test('a file that holds no JSON object is left alone: the install fails with the reason and the client shows its error', async () => {
    writeFileSync(cline, '[1, 2]\n');
    await app.click(`${SIDEBAR} button`, { text: /Cline$/ });
    await app.element(`${PANE} h2`, { text: 'Cline' });
    await app.click(`${PANE} button`, { text: 'Install connector' });
    assert.equal(await toast('Could not install connector'), 'Failed to install connector: Configuration error: Config file does not hold a JSON object');
    assert.equal(readFileSync(cline, 'utf8'), '[1, 2]\n');
    // The status comes with the next scan, which the user asks for.
    await app.click(`${SIDEBAR} button[aria-label="Scan for clients"]`);
    await toast('Client scan complete');
    await app.element(`${PANE} dd`, { text: 'Error' });
    const failed = await openJsonEvent('client.connector.install.failed');
    assert.deepEqual(failed, { error: 'Configuration error: Config file does not hold a JSON object', id: failed.id, name: 'Cline' });
    writeJson(cline, { mcpServers: {} });
  });

  test('installing the connector writes its entry into the client\'s file and keeps the rest', async () => {
    await app.click(`${SIDEBAR} button`, { text: /Claude Desktop$/ });
    await app.element(`${PANE} h2`, { text: 'Claude Desktop' });
    assert.equal(await app.text(`${PANE} dd code`), claude);
    await app.element(`${PANE} dd`, { text: 'Detected' });
    await app.click(`${PANE} button`, { text: 'Install connector' });
    assert.equal(await toast('Connector installed'), 'Claude Desktop');
    await app.element(`${PANE} dd`, { text: 'Configured' });
    await app.element(`${PANE} button`, { text: 'Uninstall connector' });

    const written = readJson(claude);
    id = written.mcpServers?.corvallen?.args?.[1];
    assert.match(String(id), /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    const connector = path.join(path.dirname(APP), 'cv_connector');
    assert.deepEqual(written, {
      ...original,
      mcpServers: {
        ...original.mcpServers,
        corvallen: { args: ['--client-id', id], autoApprove: [], command: connector, disabled: false, env: {} },
      },
    });
    accessSync(connector, constants.X_OK);
    // A later scan keeps the status.
    await app.click(`${SIDEBAR} button[aria-label="Scan for clients"]`);
    assert.equal(await toast('Client scan complete'), '2 clients found');
    await app.element(`${PANE} dd`, { text: 'Configured' });
    // The other client's file is not touched.
    assert.deepEqual(readJson(cline), { mcpServers: {} });
  });

  test('the install is in the event log', async () => {
    assert.deepEqual(await openJsonEvent('client.connector.installed'), { id, name: 'Claude Desktop' });
  });

  test('uninstalling takes the entry out again', async () => {
    await app.click(`${SIDEBAR} button`, { text: /Claude Desktop$/ });
    await app.click(`${PANE} button`, { text: 'Uninstall connector' });
    assert.equal(await toast('Connector uninstalled'), 'Claude Desktop');
    await app.element(`${PANE} dd`, { text: 'Detected' });
    await app.element(`${PANE} button`, { text: 'Install connector' });
    assert.deepEqual(readJson(claude), original);
    assert.deepEqual(await openJsonEvent('client.connector.uninstalled'), { id, name: 'Claude Desktop' });
  });

  test('the store has both clients, their last statuses and the connector steps in order', async () => {
    await stopApp();
    const { clients } = await invoke('get_clients');
    assert.deepEqual(clients.map((c) => [c.name, c.configPath, c.status]).sort(),
      [['Claude Desktop', claude, 'Detected'], ['Cline', cline, 'Error']]);
    assert.equal(clients.find((c) => c.configPath === claude).id, id);
    const events = await invoke('get_system_events', { limit: 50 });
    assert.deepEqual(events.map((e) => e.eventType).filter((t) => t.startsWith('client.')),
      ['client.connector.uninstalled', 'client.connector.installed', 'client.connector.install.failed']);
  });
});

describe('choosing the servers a client may reach', () => {
  const servers = {};
  let client;
  scenario(async () => {
    servers.Notes = await seedServer('Notes', 1);
    servers.Tickets = await seedServer('Tickets', 3);
    writeJson(path.join(home, '.config/Claude/claude_desktop_config.json'), {});
  });

  const switchOf = (name) => `${PANE} button[role="switch"][id="client-server-${servers[name]}"]`;
  const checked = async (name) => app.execute((css) => document.querySelector(css).getAttribute('aria-checked'), switchOf(name));

  test('a client starts with no servers; the form offers every server, none chosen', async () => {
    await app.click(`${SIDEBAR} button`, { text: /Claude Desktop$/ });
    await app.element(`${PANE} p`, { text: 'No servers are associated with this client.' });
    await app.click(`${PANE} button[aria-label="Edit Claude Desktop"]`);
    await app.element(`${PANE} h2`, { text: 'Edit Claude Desktop' });
    await app.element(switchOf('Notes'));
    assert.deepEqual([await checked('Notes'), await checked('Tickets')], ['false', 'false']);
  });

  test('the chosen servers are saved and shown', async () => {
    // Picked by their names, as a user does: the row's label toggles its switch.
    await app.click(`${PANE} label`, { text: /^TicketsSTDIO$/ });
    await app.click(`${PANE} label`, { text: /^NotesSTDIO$/ });
    await until('both chosen', async () => (await checked('Notes')) === 'true' && (await checked('Tickets')) === 'true');
    await app.click(`${PANE} label`, { text: /^NotesSTDIO$/ });
    await until('Notes left out', async () => (await checked('Notes')) === 'false');
    await app.click(`${PANE} button[type="submit"]`, { text: 'Save changes' });
    await toast('Client updated');
    await app.element(`${PANE} h2`, { text: 'Claude Desktop' });
    await until('Tickets listed', async () => JSON.stringify(await associated()) === JSON.stringify(['Tickets']));
  });

  test('the choice is an event, and survives a reload', async () => {
    const payload = await openJsonEvent('client.servers.updated');
    client = payload.client_id;
    assert.deepEqual(payload, { client_id: client, server_count: 1, server_ids: [servers.Tickets] });
    await app.reload();
    await app.click(`${SIDEBAR} button`, { text: /Claude Desktop$/ });
    await until('Tickets listed after the reload', async () => JSON.stringify(await associated()) === JSON.stringify(['Tickets']));
    await app.click(`${PANE} button[aria-label="Edit Claude Desktop"]`);
    await until('the form shows the choice', async () => (await checked('Tickets')) === 'true');
    assert.equal(await checked('Notes'), 'false');
  });

  test('after a restart the choice shows again, and so does the layout the user left', async () => {
    await app.click('button[aria-label="Collapse events"]');
    await app.element('button[aria-label="Expand events"]');
    await stopApp();
    await launch();
    await app.element('button[aria-label="Expand events"]');
    assert.equal(await app.find(EVENTS), null);
    await app.click(`${SIDEBAR} button`, { text: /Claude Desktop$/ });
    await until('Tickets listed after the restart', async () => JSON.stringify(await associated()) === JSON.stringify(['Tickets']));
  });

  test('the store holds the choice', async () => {
    await stopApp();
    const { clients } = await invoke('get_clients');
    assert.deepEqual(clients.map((c) => [c.id, c.name]), [[client, 'Claude Desktop']]);
    assert.deepEqual(await invoke('get_client_server_ids', { id: client }), { serverIds: [servers.Tickets] });
  });
});
