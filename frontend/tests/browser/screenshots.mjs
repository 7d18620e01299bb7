// Writes docs/screenshots/*.png: the main views in light and dark, with a sample catalogue.
// Run after `npm run build`: node tests/browser/screenshots.mjs
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { MockBridge, client, discovery, eventId, launchBrowser, ok, serveDist, server } from './harness.mjs';

const out = fileURLToPath(new URL('../../../docs/screenshots/', import.meta.url));
const now = Date.now();
const servers = [
  server({ id: 's1', name: 'Everything', discovered: { ...discovery(3), prompts: [{ name: 'summarise', arguments: [{ name: 'text', required: true }, { name: 'style' }] }], resources: [{ name: 'readme', uri: 'file:///docs/readme.md' }] } }),
  server({ id: 's2', name: 'GitHub', transport: 'http', command: null, env: null, url: 'https://api.githubcopilot.com/mcp/', description: 'Issues and pull requests' }),
  server({ id: 's3', name: 'Filesystem', command: 'npx -y @modelcontextprotocol/server-filesystem /home/u/projects', env: null, description: 'Project files', discovered: discovery(11) }),
];
const clients = [
  client({ id: 'c1', name: 'Claude Desktop', status: 'Configured' }),
  client({ id: 'c2', name: 'Cursor', status: 'Detected', configPath: '/home/u/.cursor/mcp.json' }),
  client({ id: 'c3', name: 'Windsurf', status: 'Error', configPath: '/home/u/.codeium/windsurf/mcp_config.json' }),
];
const templates = [
  { key: 'everything', name: 'Everything', description: 'Reference server with tools, prompts and resources for testing clients.', transport: 'stdio', command: 'npx -y @modelcontextprotocol/server-everything', env: null, url: null },
  { key: 'filesystem', name: 'Filesystem', description: 'Read and write files below the directories you allow.', transport: 'stdio', command: 'npx -y @modelcontextprotocol/server-filesystem', env: null, url: null },
  { key: 'github', name: 'GitHub', description: 'Repositories, issues and pull requests over the hosted endpoint.', transport: 'http', command: null, env: null, url: 'https://api.githubcopilot.com/mcp/' },
  { key: 'legacy', name: 'Legacy SSE', description: 'An older transport that Corvallen does not offer.', transport: 'sse', command: null, env: null, url: null },
];
const events = [
  ['Desktop', 'server.discovered', '{"serverId":"s1","tools":3,"prompts":1,"resources":1}'],
  ['Connector', 'client.connector.installed', '{"clientId":"c1"}'],
  ['Gateway', 'gateway.session.opened', null],
  ['System', 'client.scan.completed', 'Found 3 clients'],
  ['Desktop', 'server.saved', 'Server s3 was saved'],
].map(([source, eventType, payload], i) => ({ id: eventId(now - i * 7 * 60_000, String(i + 1)), source, eventType, payload }));

const bridge = () =>
  new MockBridge({
    get_servers: () => ok({ servers }),
    scan_clients: () => ok({ clients }),
    get_server_templates: () => ok({ templates }),
    get_system_events: () => ok(events),
    get_client_server_ids: () => ok({ serverIds: ['s1', 's3'] }),
  });

const views = {
  overview: async () => {},
  'server-detail': async (page) => {
    await page.getByRole('button', { name: 'Everything', exact: true }).first().click();
    await page.getByRole('button', { name: /Tools/ }).click();
  },
  'server-form': async (page) => {
    await page.getByRole('button', { name: 'Everything', exact: true }).first().click();
    await page.getByRole('button', { name: 'Edit Everything' }).click();
    await page.locator('#server-name').waitFor();
  },
  'client-detail': async (page) => {
    await page.getByRole('button', { name: /Claude Desktop$/ }).click();
    await page.getByText('Associated servers').waitFor();
  },
  'client-form': async (page) => {
    await page.getByRole('button', { name: /Claude Desktop$/ }).click();
    await page.getByRole('button', { name: 'Edit Claude Desktop' }).click();
    await page.locator('#client-name').waitFor();
  },
  settings: async (page) => {
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Check now' }).click();
    await page.getByText('Corvallen is up to date.').waitFor();
  },
};

await mkdir(out, { recursive: true });
const site = await serveDist();
const browser = await launchBrowser();
try {
  for (const theme of ['light', 'dark']) {
    for (const [name, show] of Object.entries(views)) {
      const context = await browser.newContext({ viewport: { width: 1200, height: 1000 }, colorScheme: theme });
      const page = await context.newPage();
      const mock = bridge();
      await mock.install(page);
      await page.addInitScript(() => {
        if (!localStorage.getItem('corvallen-ui'))
          localStorage.setItem('corvallen-ui', JSON.stringify({ state: { checkForUpdatesOnStartup: false }, version: 1 }));
      });
      await page.goto(site.url);
      await page.getByText('server.discovered').waitFor();
      await show(page);
      await page.waitForLoadState('networkidle');
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: `${out}${name}-${theme}.png` });
      await context.close();
    }
  }
} finally {
  await browser.close();
  await site.close();
}
