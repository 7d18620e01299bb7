// A large catalogue in the real window: 1,000 servers, each carrying what server-everything's discovery
// recorded (an 11 MB listing), saved through the page's bridge and listed after a reload.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startApp, until } from './window.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const DISCOVERY = JSON.parse(readFileSync(path.join(ROOT, 'bench/catalogue/everything_discovery.json'), 'utf8'));
const COUNT = 1000;
const BATCH = 50;
const SIDEBAR = 'nav[aria-label="Entities"]';
const PANE = 'aside[aria-label="Details"]';
const name = (i) => `Server ${String(i).padStart(4, '0')}`;

describe('a catalogue of 1,000 servers', () => {
  let app;
  before(async () => {
    app = await startApp();
    await app.ready();
    // In batches, so that each stays well inside the driver's script timeout on a loaded machine.
    for (let first = 1; first <= COUNT; first += BATCH) {
      const saved = await app.settle(async (from, to, discovered) => {
        const ipc = window.__CORVALLEN_IPC__;
        for (let i = from; i <= to; ++i) {
          const form = { name: `Server ${String(i).padStart(4, '0')}`, transport: 'stdio', command: `node /opt/s${i}.js`, discovered };
          const reply = await ipc.invoke('save_server', { request: { form } });
          if (!reply.success) throw new Error(JSON.stringify(reply));
        }
      }, first, Math.min(first + BATCH - 1, COUNT), DISCOVERY);
      assert.ok(saved.ok, saved.message);
    }
    await app.reload();
  });
  after(() => app?.stop());

  test('the sidebar and the overview count them all; the first is listed', async () => {
    await app.element(`${SIDEBAR} button`, { text: name(1) });
    assert.equal(await app.text(`${SIDEBAR} button[aria-expanded]`, { text: /^Servers/ }), `Servers${COUNT}`);
    assert.equal(await app.text('[data-testid="stat-Servers"]'), String(COUNT));
  });

  test('every row comes, in the catalogue\'s order, and the last opens with its discovered tools', async () => {
    const rows = await until('every row', async () => {
      const texts = await app.execute((css) => [...document.querySelectorAll(css)].map((b) => b.textContent.trim())
        .filter((t) => t.startsWith('Server ')), `${SIDEBAR} button`);
      return texts.length === COUNT && texts;
    });
    assert.deepEqual(rows, Array.from({ length: COUNT }, (_, i) => name(i + 1)));
    await app.click(`${SIDEBAR} button`, { text: name(COUNT) });
    await app.element(`${PANE} h2`, { text: name(COUNT) });
    await app.element(`${PANE} button`, { text: new RegExp(`^Tools ?${DISCOVERY.tools.length}$`) });
  });
});
