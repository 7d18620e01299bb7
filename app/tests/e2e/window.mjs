// Drives the real application through WebKitWebDriver: the test build (-DCV_AUTOMATION=ON) is started
// by the driver with "--automation", under the display this process has (run it under xvfb-run -a),
// with its own HOME and data directory. Each session is its own process; stop() ends everything.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const APP = process.env.CV_APP;

// The key under which WebDriver hands over an element reference.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Errors after which a click did not happen and may be tried again: the element was covered (by a toast,
// say), not yet usable, or replaced by a re-render.
const RETRYABLE = new Set(['element click intercepted', 'element not interactable', 'stale element reference', 'no such element']);

// In the page: the first shown element matching `css` (inside the first shown match of `within`) whose
// text, with runs of white space made one space and trimmed, equals `text` or matches `pattern`; with
// `asText`, that text as {text}.
function findElement(css, within, text, pattern, asText) {
  const shown = (e) => e.getClientRects().length > 0;
  const scope = within ? [...document.querySelectorAll(within)].find(shown) : document;
  if (!scope) return null;
  const re = pattern ? new RegExp(pattern.source, pattern.flags) : null;
  const textOf = (e) => e.textContent.replace(/\s+/g, ' ').trim();
  const found = [...scope.querySelectorAll(css)].find((e) => {
    if (!shown(e)) return false;
    const t = textOf(e);
    return (text === null || t === text) && (!re || re.test(t));
  });
  if (!found) return null;
  return asText ? { text: textOf(found) } : found;
}

// The arguments of `findElement` for `css` and `{within, text}`, `text` a string or a RegExp.
function findArgs(css, { within = null, text = null }, asText = false) {
  const pattern = text instanceof RegExp ? { source: text.source, flags: text.flags } : null;
  return [css, within, pattern ? null : text, pattern, asText];
}

const label = (css, { within, text } = {}) => [css, within && `in ${within}`, text && `reading ${text}`].filter(Boolean).join(' ');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix = 'cv-window-') {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

// Polls `probe` until it yields a truthy value (which it returns); a probe that throws counts as not yet.
export async function until(what, probe, ms = 60000) {
  const deadline = Date.now() + ms;
  let failure;
  for (;;) {
    const value = await probe().catch((e) => { failure = e; });
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${failure ? ` (last: ${failure.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Starts the application. `env` is laid over this process's environment (HOME and XDG_DATA_HOME
// default to a fresh directory); `binary`, when given, is started in its place with the same arguments
// (a wrapper around it). Returns the session with WebDriver helpers, `stderr()` (what the driver and the
// application wrote) and `stop()`.
export async function startApp({ env = {}, home, binary = APP } = {}) {
  if (!APP) throw new Error('CV_APP names the application built with -DCV_AUTOMATION=ON');
  const own = home ? null : tempDir();
  home ??= own;
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), NO_AT_BRIDGE: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  driver.stdout.on('data', (d) => { output += d; });
  driver.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => driver.once('exit', resolve));
  const base = `http://127.0.0.1:${port}`;

  async function call(method, route, body) {
    const response = await fetch(base + route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) {
      const e = new Error(`${method} ${route}: ${json.value?.error}: ${json.value?.message}`);
      e.webdriver = json.value;
      throw e;
    }
    return json.value;
  }

  let session;
  let startedAt;
  try {
    await until('WebKitWebDriver', async () => (await call('GET', '/status')).ready);
    startedAt = Date.now();
    const created = await call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    });
    session = created.sessionId;
  } catch (e) {
    driver.kill('SIGKILL');
    await exited;
    if (own) rmSync(own, { recursive: true, force: true });
    throw new Error(`${e.message}\n${output}`);
  }
  const s = `/session/${session}`;

  // Runs an element command on the element as soon as it takes it; fails at once on other errors.
  async function act(css, { ms, ...where }, command, body) {
    const done = await until(`${command} on ${label(css, where)}`, async () => {
      const e = await app.find(css, where);
      if (!e) return false;
      try {
        await call('POST', `${s}/element/${e[ELEMENT]}/${command}`, body);
        return { ok: true };
      } catch (error) {
        return RETRYABLE.has(error.webdriver?.error) ? false : { error };
      }
    }, ms);
    if (done.error) throw done.error;
  }

  const app = {
    home,
    session,
    startedAt,  // wall-clock ms just before the driver was asked to start the application
    call: (method, route, body) => call(method, s + route, body),
    stderr: () => output,
    // Runs `fn` (a function's source or a function) in the page with `args`; returns its result.
    execute: (fn, ...args) => call('POST', `${s}/execute/sync`, { script: `return (${fn}).apply(null, arguments)`, args }),
    // The same for a function returning a promise; resolves with {ok, value} or {ok:false, message}.
    settle: (fn, ...args) =>
      call('POST', `${s}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          Promise.resolve().then(() => (${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
            .then((value) => done({ ok: true, value }), (e) => done({ ok: false, message: String(e && e.message) }));`,
        args,
      }),
    // One IPC call through the page's bridge.
    invoke: (cmd, args) =>
      app.settle((c, a) => window.__CORVALLEN_IPC__.invoke(c, a === null ? undefined : a), cmd, args ?? null),
    url: () => call('GET', `${s}/url`),
    // The reference of the element that `findElement` picks for `css` and `{within, text}` (`text` a string
    // or a RegExp), or null.
    find: (css, where = {}) => app.execute(findElement, ...findArgs(css, where)),
    // Waits for that element; `ms` bounds the wait.
    element: (css, { ms, ...where } = {}) => until(label(css, where), () => app.find(css, where), ms),
    // The text of that element, as `findElement` compares it, once it is there.
    text: async (css, { ms, ...where } = {}) =>
      (await until(label(css, where), () => app.execute(findElement, ...findArgs(css, where, true)), ms)).text,
    // Clicks the element as a pointer would, once it is there and not covered.
    click: (css, where = {}) => act(css, where, 'click', {}),
    // Types `keys` into the element, after what it holds.
    type: (css, keys, where = {}) => act(css, where, 'value', { text: keys }),
    windowRect: () => call('GET', `${s}/window/rect`),
    // Waits until the page of the application's own origin has its bridge.
    ready: () =>
      until('the application page', () => app.execute(() => location.origin === 'app://localhost' && !!window.__CORVALLEN_IPC__)),
    // Reloads the page as a user would and waits for the new page's bridge.
    async reload() {
      await app.execute(() => { window.__beforeReload = true; location.reload(); });
      await until('the reloaded page', () => app.execute(() => !window.__beforeReload && document.readyState === 'complete' && !!window.__CORVALLEN_IPC__));
    },
    async stop() {
      await call('DELETE', s).catch(() => {});
      driver.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      driver.kill('SIGKILL');
      if (own) rmSync(own, { recursive: true, force: true });
    },
  };
  return app;
}
