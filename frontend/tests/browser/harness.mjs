// Drives the built UI in Debian's chromium with a recording stand-in for the window shell's IPC bridge.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// CV_UI_DIST lets ctest test its own build, apart from the one the program embeds.
const dist = process.env.CV_UI_DIST ?? fileURLToPath(new URL('../../dist/', import.meta.url));
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

// The policy the window serves the document with: the inline scripts of index.html are allowed by hash only.
async function productionPolicy() {
  const html = await readFile(join(dist, 'index.html'), 'utf8');
  const hashes = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(
    ([, body]) => `'sha256-${createHash('sha256').update(body).digest('base64')}'`,
  );
  return [
    "default-src 'self'",
    "base-uri 'none'",
    "frame-ancestors 'none'",
    "img-src 'self' data:",
    "object-src 'none'",
    "style-src 'self' 'unsafe-inline'",
    `script-src 'self' ${hashes.join(' ')}`,
  ].join('; ');
}

export async function serveDist() {
  const csp = await productionPolicy();
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
    const file = path === '' || !path.startsWith('assets/') ? 'index.html' : path;
    try {
      const body = await readFile(join(dist, file));
      const headers = { 'content-type': types[extname(file)] ?? 'application/octet-stream' };
      if (file === 'index.html') headers['content-security-policy'] = csp;
      res.writeHead(200, headers);
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export const ok = (data = null) => ({ success: true, data });
export const fail = (code, message, validation) => ({
  success: false,
  error: validation ? { code, message, validation } : { code, message },
});
export const reject = (text) => ({ __reject: text });

// A promise the test settles by hand, to hold a command in flight.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

export function defaultHandlers() {
  return {
    get_servers: () => ok({ servers: [] }),
    get_server_templates: () => ok({ templates: [] }),
    scan_clients: () => ok({ clients: [] }),
    get_system_events: () => ok([]),
    check_for_updates: () => ok({ hasUpdate: false, availableVersion: '', currentVersion: '0.0.39', releaseDate: '', releaseNotes: '' }),
    'shell:app.version': () => '0.0.39',
    'shell:opener.open': () => null,
  };
}

// Every call lands in `calls`; a handler answers with an envelope (or `reject(text)` for a refused call).
export class MockBridge {
  constructor(handlers = {}) {
    this.calls = [];
    this.answered = 0;
    this.handlers = { ...defaultHandlers(), ...handlers };
  }

  set(command, handler) {
    this.handlers[command] = handler;
  }

  callsOf(command) {
    return this.calls.filter((c) => c.command === command);
  }

  async install(page) {
    await page.exposeFunction('__mockInvoke', async (command, args) => {
      this.calls.push({ command, args });
      const handler = this.handlers[command];
      try {
        if (!handler) return { __reject: `command ${command} not found` };
        return await handler(args, this.calls.length);
      } finally {
        this.answered += 1;
      }
    });
    await page.addInitScript(() => {
      const invoke = async (command, args = {}) => {
        const answer = await window.__mockInvoke(command, args);
        if (answer && typeof answer === 'object' && '__reject' in answer) throw new Error(answer.__reject);
        return answer;
      };
      window.__CORVALLEN_IPC__ = Object.freeze({ invoke });
    });
  }
}

// Opens the UI in a fresh context (fresh local storage unless one is given) and waits for the layout.
export async function openUi(browser, url, bridge, { colorScheme = 'light', storage, beforeLoad } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: { width: 1280, height: 900 } });
  // Shared build machines can be slow; waits end as soon as their condition holds.
  context.setDefaultTimeout(60_000);
  const page = await context.newPage();
  await bridge.install(page);
  if (storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url);
  // An update offered at start opens a modal dialog, which hides the page behind it from the
  // accessibility tree: either one shows that the UI is up.
  await page.getByRole('heading', { name: 'Overview' }).or(page.getByRole('dialog')).first().waitFor();
  return { context, page };
}

const v7 = (ms, tail) => `${ms.toString(16).padStart(12, '0').replace(/^(.{8})(.{4})$/, '$1-$2')}-7abc-8def-${tail.padStart(12, '0')}`;
export const eventId = v7;

export const discovery = (tools = 1) => ({
  tools: Array.from({ length: tools }, (_, i) => ({
    name: `tool_${i}`,
    description: `Tool number ${i}`,
    inputSchema: { type: 'object', properties: { q: { type: 'string' } } },
  })),
  prompts: [],
  resources: [],
  resourceTemplates: [],
  capabilities: {},
});

export const server = (over = {}) => ({
  id: 'srv-1',
  name: 'Everything',
  transport: 'stdio',
  createdAt: 1765968000000,
  updatedAt: 1765968000000,
  command: 'npx -y @modelcontextprotocol/server-everything',
  env: { API_KEY: 'secret-value' },
  url: null,
  description: 'Reference server',
  discovered: discovery(2),
  templateKey: null,
  ...over,
});

export const client = (over = {}) => ({
  id: 'cl-1',
  name: 'Claude Desktop',
  status: 'Detected',
  configPath: '/home/u/.config/Claude/claude_desktop_config.json',
  createdAt: 1765968000000,
  updatedAt: 1765968000000,
  templateKey: 'claude-desktop',
  ...over,
});

// Waits for a condition on the test's side (recorded calls), failing after a while.
export async function until(condition, what = 'condition', timeout = 20000) {
  const end = Date.now() + timeout;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Shared browser and server for one test file; each test gets its own context.
export function suite(test) {
  const env = {};
  test.before(async () => {
    env.server = await serveDist();
    env.browser = await launchBrowser();
  });
  test.after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  env.open = async (t, bridge, options) => {
    const opened = await openUi(env.browser, env.server.url, bridge, options);
    t.after(() => opened.context.close());
    return opened.page;
  };
  return env;
}

// The toast with this title; checks its description when one is given. Toasts last 4 s, so
// both texts are read in one step, and the toast is then dismissed, as a user would: it sits over the pane's footer.
export async function toast(page, title, description) {
  const item = page.locator('[data-sonner-toast]').filter({ has: page.locator('[data-title]', { hasText: title }) }).first();
  await item.waitFor();
  const [shownTitle, shown] = await item.evaluate((el) =>
    ['[data-title]', '[data-description]'].map((s) => el.querySelector(s)?.textContent.trim()),
  );
  if (shownTitle !== title) throw new Error(`toast title ${JSON.stringify(shownTitle)} is not ${JSON.stringify(title)}`);
  if (description !== undefined && shown !== description)
    throw new Error(`toast "${title}" reads ${JSON.stringify(shown)}, not ${JSON.stringify(description)}`);
  await item.locator('[data-close-button]').dispatchEvent('click', {}, { timeout: 2000 }).catch(() => {});
  await item.waitFor({ state: 'detached' });
}

export async function text(locator) {
  return (await locator.textContent())?.trim();
}
