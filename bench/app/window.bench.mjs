// The real window driven by WebKitWebDriver under Xvfb: keystroke to frame in a form and opening a server,
// both read from the X screen by first_paint (CV_PROBE), which types and clicks through XTest; then IPC
// round trips of small calls through the page's bridge. The catalogue holds 10 servers seeded with cvdev
// (CVDEV). Start to the real UI and idle CPU are measured without the driver, by first_paint alone.
import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startApp, tempDir, until } from '../../app/tests/e2e/window.mjs';

const run = promisify(execFile);
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const FIXTURE = path.join(ROOT, 'tools/fixture_server/fixture.mjs');
const PROBE = process.env.CV_PROBE;
const CVDEV = process.env.CVDEV;
const calls = Number(process.env.CALLS ?? 1000);
const opens = Number(process.env.OPENS ?? 11);
const SERVERS = 10;
const PANE = 'aside[aria-label="Details"]';
const SIDEBAR = 'nav[aria-label="Entities"]';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const ms = (x) => `${x.toFixed(2)} ms`;
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const home = tempDir('cv-window-bench-');
// A blinking caret would count as a frame of its own.
mkdirSync(path.join(home, '.config/gtk-3.0'), { recursive: true });
writeFileSync(path.join(home, '.config/gtk-3.0/settings.ini'), '[Settings]\ngtk-cursor-blink=false\n');
const quote = (...words) => words.map((w) => `'${w.replaceAll("'", `'\\''`)}'`).join(' ');
if (CVDEV) {
  for (let i = 0; i < SERVERS; ++i) {
    await run(CVDEV, ['add-server', '--data-dir', path.join(home, 'data', 'com.corvallen.dev'), '--name', `Server ${i + 1}`,
      '--stdio', quote(process.execPath, FIXTURE), '--env', `FIXTURE_SCENARIO=${JSON.stringify({ tools: 3 })}`],
    { env: { ...process.env, HOME: home }, timeout: 120000 });
  }
}

const app = await startApp({ home, env: { XDG_CONFIG_HOME: path.join(home, '.config') } });
try {
  await app.ready();
  const probe = async (...args) => (await run(PROBE, args, { timeout: 600000 })).stdout.trim();

  if (PROBE) {
    // Typing into the name field of the add-server form, the overview beside it.
    await app.click('button', { text: 'Add stdio server' });
    await app.click('#server-name');
    console.log(`${await probe('keys', String(process.env.KEYS ?? 40))} (add-server form, ${SERVERS} servers)`);
    await app.click(`${PANE} button`, { text: 'Cancel' });
    await until('the pane closed', async () => !(await app.find(PANE)));
  }

  if (PROBE && CVDEV) {
    // Opening a server from the sidebar: click to the last frame the click brings.
    const first = [];
    const last = [];
    for (let i = 0; i < opens; ++i) {
      const name = `Server ${(i % SERVERS) + 1}`;
      await app.element(`${SIDEBAR} button`, { text: name });
      const at = await app.execute((sidebar, text) => {
        const b = [...document.querySelectorAll(`${sidebar} button`)].find((e) => e.textContent.trim() === text);
        const r = b.getBoundingClientRect();
        return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
      }, SIDEBAR, name);
      const [f, l] = (await probe('click', String(at.x), String(at.y))).split(' ').map(Number);
      await app.element(`${PANE} h2`, { text: name });
      first.push(f);
      last.push(l);
      await app.click(`${PANE} button[aria-label="Close details"]`);
      await until('the pane closed', async () => !(await app.find(PANE)));
    }
    console.log(`opening a server (${SERVERS} listed), click to last frame over ${opens} opens: median ${median(last).toFixed(1)} ms ` +
      `(min ${Math.min(...last).toFixed(1)}, max ${Math.max(...last).toFixed(1)}); first frame median ${median(first).toFixed(1)} ms [load ${load()}]`);
  }

  // Round trips from the page, one call at a time. WebKit's page clock counts whole milliseconds, so
  // calls are timed in runs of ten and each run gives the mean of its calls: the quantiles below are of
  // those means, a tenth of a millisecond apart.
  const RUN = 10;
  async function roundTrips(cmd, args) {
    const r = await app.settle(async (c, a, n, runOf) => {
      const ipc = window.__CORVALLEN_IPC__;
      for (let i = 0; i < 50; ++i) await ipc.invoke(c, a);
      const each = [];
      const t0 = performance.now();
      for (let i = 0; i < n; i += runOf) {
        const t = performance.now();
        for (let j = 0; j < runOf; ++j) await ipc.invoke(c, a);
        each.push((performance.now() - t) / runOf);
      }
      return { each, total: performance.now() - t0 };
    }, cmd, args, calls, RUN);
    if (!r.ok) throw new Error(r.message);
    return r.value;
  }

  for (const [cmd, args] of [['shell:app.version', {}], ['get_servers', {}]]) {
    const { each, total } = await roundTrips(cmd, args);
    console.log(`IPC round trip ${cmd} × ${calls} (means of runs of ${RUN}): p50 ${ms(median(each))}, ` +
      `p90 ${ms(quantile(each, 0.9))}, p99 ${ms(quantile(each, 0.99))}, mean ${ms(total / calls)}`);
  }
} finally {
  await app.stop();
  rmSync(home, { recursive: true, force: true });
}
