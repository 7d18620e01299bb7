// Writes docs/screenshots/*.png from the real window at its default size, in light and dark, on a small
// catalogue seeded with cvdev: two stdio servers with what they really offer and two detected clients.
// After a build with -DCV_AUTOMATION=ON:
//   CV_APP=build/test/bin/corvallen CVDEV=build/test/tools/cvdev/cvdev xvfb-run -a node app/tests/e2e/screenshots.mjs
import { execFile } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startApp, tempDir } from './window.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const OUT = path.join(ROOT, 'docs/screenshots');
const PATH = `${path.join(ROOT, 'node_modules/.bin')}:${process.env.PATH}`;
const PANE = 'aside[aria-label="Details"]';
const SIDEBAR = 'nav[aria-label="Entities"]';

const home = tempDir('cv-screenshots-');
const dataDir = path.join(home, 'data', 'com.corvallen.dev');

async function cvdev(...args) {
  const { stdout } = await promisify(execFile)(process.env.CVDEV, args, { env: { ...process.env, HOME: home, PATH }, timeout: 120000 });
  return stdout;
}

// A server saved as the form saves it, with what its command really offers.
async function seedServer({ name, description, command, env = {} }) {
  const envArgs = Object.entries(env).flatMap(([k, v]) => ['--env', `${k}=${v}`]);
  const discovered = JSON.parse(await cvdev('discover', '--data-dir', dataDir, '--stdio', command, ...envArgs));
  const form = { name, description, transport: 'stdio', command, env, discovered };
  const reply = JSON.parse(await cvdev('invoke', '--data-dir', dataDir, 'save_server', JSON.stringify({ request: { form } })));
  if (!reply.success) throw new Error(JSON.stringify(reply));
  return reply.data.id;
}

function writeJson(file, value) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, `${JSON.stringify(value, null, 2)}\n`);
}

const views = {
  overview: async () => {},
  'server-detail': async (app) => {
    await app.click(`${SIDEBAR} button`, { text: 'Everything' });
    await app.click(`${PANE} button`, { text: /^Tools\d+$/ });
  },
  'server-form': async (app) => {
    await app.click(`${SIDEBAR} button`, { text: 'Everything' });
    await app.click(`${PANE} button[aria-label="Edit Everything"]`);
    await app.element('#server-name');
  },
  'client-detail': async (app) => {
    await app.click(`${SIDEBAR} button`, { text: /Claude Desktop$/ });
    await app.element(`${PANE} [data-slot="badge"]`, { text: 'Everything' });
  },
  'client-form': async (app) => {
    await app.click(`${SIDEBAR} button`, { text: /Claude Desktop$/ });
    await app.click(`${PANE} button[aria-label="Edit Claude Desktop"]`);
    await app.element('#client-name');
  },
  settings: async (app) => {
    await app.click('aside button', { text: 'Settings' });
    await app.element(`${PANE} h2`, { text: 'Settings' });
  },
};

let app;
try {
  const everything = await seedServer({
    name: 'Everything',
    description: 'Reference server with tools, prompts and resources',
    command: 'mcp-server-everything',
    env: { LOG_LEVEL: 'info' },
  });
  const notes = await seedServer({
    name: 'Notes',
    description: 'Local notes',
    command: `'${process.execPath}' '${path.join(ROOT, 'tools/fixture_server/fixture.mjs')}'`,
    env: { FIXTURE_SCENARIO: JSON.stringify({ tools: 3 }) },
  });
  writeJson(path.join(home, '.config/Claude/claude_desktop_config.json'), { mcpServers: {} });
  writeJson(path.join(home, '.config/Code/User/globalStorage/brenquist.claude-dev/settings/cline_mcp_settings.json'), { mcpServers: {} });

  app = await startApp({ home, env: { PATH } });
  await app.ready();
  const scanned = await app.invoke('scan_clients');
  const claude = scanned.value.data.clients.find((c) => c.name === 'Claude Desktop');
  await app.invoke('set_client_server_ids', { request: { clientId: claude.id, serverIds: [everything, notes] } });
  await app.invoke('install_connector', { id: claude.id });

  mkdirSync(OUT, { recursive: true });
  for (const theme of ['light', 'dark']) {
    for (const [name, show] of Object.entries(views)) {
      // A fresh page per view; no update check, which would reach out of this machine.
      await app.execute((t) => {
        localStorage.setItem('theme', t);
        localStorage.setItem('corvallen-ui', JSON.stringify({ state: { checkForUpdatesOnStartup: false }, version: 1 }));
      }, theme);
      await app.reload();
      await app.element(`${SIDEBAR} button`, { text: 'Notes' });
      await app.element('ul[aria-label="System events"]');
      await show(app);
      await app.settle(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
      const png = await app.call('GET', '/screenshot');
      writeFileSync(path.join(OUT, `${name}-${theme}.png`), Buffer.from(png, 'base64'));
      console.log(`${name}-${theme}.png`);
    }
  }
} finally {
  await app?.stop();
  rmSync(home, { recursive: true, force: true });
}
