// IPC round trips of small calls through the page's bridge, in the real window driven by WebKitWebDriver
// under Xvfb (start to first paint is measured without the driver, by first_paint.cpp).
import { startApp } from '../../app/tests/e2e/window.mjs';

const calls = Number(process.env.CALLS ?? 1000);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const ms = (x) => `${x.toFixed(2)} ms`;

const app = await startApp();
await app.ready();

// Round trips from the page, one call at a time. WebKit's page clock counts whole milliseconds, so
// calls are timed in runs of ten and each run gives the mean of its calls: the quantiles below are of
// those means, a tenth of a millisecond apart.
const RUN = 10;
async function roundTrips(cmd, args) {
  const r = await app.settle(async (c, a, n, run) => {
    const ipc = window.__CORVALLEN_IPC__;
    for (let i = 0; i < 50; ++i) await ipc.invoke(c, a);
    const each = [];
    const t0 = performance.now();
    for (let i = 0; i < n; i += run) {
      const t = performance.now();
      for (let j = 0; j < run; ++j) await ipc.invoke(c, a);
      each.push((performance.now() - t) / run);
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
await app.stop();
