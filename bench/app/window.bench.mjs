// The desktop application, measured through WebKitWebDriver under Xvfb: time from start to the first
// painted UI, and the round trip of small IPC calls through the bridge.
import { startApp } from '../../app/tests/e2e/window.mjs';

const starts = Number(process.env.STARTS ?? 5);
const calls = Number(process.env.CALLS ?? 1000);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const ms = (x) => `${x.toFixed(2)} ms`;

const paints = [];
let app;
for (let i = 0; i < starts; ++i) {
  app = await startApp();
  await app.ready();
  // First contentful paint of the document, on the same wall clock as the start.
  const painted = await app.settle(() => new Promise((resolve) => {
    const seen = () => performance.getEntriesByName('first-contentful-paint')[0];
    const done = (e) => resolve(performance.timeOrigin + e.startTime);
    if (seen()) return done(seen());
    new PerformanceObserver(() => seen() && done(seen())).observe({ type: 'paint', buffered: true });
  }));
  if (!painted.ok) throw new Error(painted.message);
  paints.push(painted.value - app.startedAt);
  if (i + 1 < starts) await app.stop();
}

// Round trips from the page, one call at a time; performance.now() may be coarse in WebKit, so the
// mean of the whole run is shown beside the quantiles.
async function roundTrips(cmd, args) {
  const r = await app.settle(async (c, a, n) => {
    const ipc = window.__CORVALLEN_IPC__;
    for (let i = 0; i < 50; ++i) await ipc.invoke(c, a);
    const each = [];
    const t0 = performance.now();
    for (let i = 0; i < n; ++i) {
      const t = performance.now();
      await ipc.invoke(c, a);
      each.push(performance.now() - t);
    }
    return { each, total: performance.now() - t0 };
  }, cmd, args, calls);
  if (!r.ok) throw new Error(r.message);
  return r.value;
}

console.log(`start to first painted UI over ${starts} starts: median ${ms(median(paints))}, max ${ms(Math.max(...paints))}` +
  ` (includes WebKitWebDriver starting the process)`);
for (const [cmd, args] of [['shell:app.version', {}], ['get_servers', {}]]) {
  const { each, total } = await roundTrips(cmd, args);
  console.log(`IPC round trip ${cmd} × ${calls}: p50 ${ms(median(each))}, p90 ${ms(quantile(each, 0.9))}, ` +
    `p99 ${ms(quantile(each, 0.99))}, mean ${ms(total / calls)}`);
}
await app.stop();
