// How the page lays out and answers in the real WebKit window, where the chromium tests see something
// else: the overview beside an open details pane at the window's smallest and default sizes, the server
// form's own messages and its environment editor.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { startApp, tempDir, until } from './window.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const FIXTURE = path.join(ROOT, 'tools/fixture_server/fixture.mjs');
const PANE = 'aside[aria-label="Details"]';
const SIDEBAR = 'nav[aria-label="Entities"]';

let app;
let home;

before(async () => {
  home = tempDir('cv-layout-home-');
  // One catalogued server, so that its details can be opened beside the overview.
  const command = [process.execPath, FIXTURE].map((w) => `'${w}'`).join(' ');
  await promisify(execFile)(process.env.CVDEV, ['add-server', '--data-dir', path.join(home, 'data', 'com.corvallen.dev'),
    '--name', 'Notes', '--stdio', command, '--env', 'FIXTURE_SCENARIO={"tools":1}'], { env: { ...process.env, HOME: home }, timeout: 120000 });
  app = await startApp({ home });
  await app.ready();
});

after(async () => {
  await app?.stop();
  rmSync(home, { recursive: true, force: true });
});

// In the page: what in the overview column breaks its box. An element that reaches out of its parent, or a
// run of text out of its element's sides (unless the parent clips or scrolls it), a text block shorter
// than one of its lines, an icon or a summary card's icon tile that is not square.
function overviewFaults() {
  const main = document.querySelector('main');
  const faults = [];
  const describe = (e) => `${e.tagName.toLowerCase()} "${e.textContent.replace(/\s+/g, ' ').trim().slice(0, 40)}"`;
  const within = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
  const clips = (e) => {
    const s = getComputedStyle(e);
    return s.overflowX !== 'visible' || s.overflowY !== 'visible';
  };
  for (const e of main.querySelectorAll('*')) {
    if (e.closest('svg') !== null && e.tagName.toLowerCase() !== 'svg') continue;
    const box = e.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) continue;
    const parent = e.parentElement;
    if (parent !== main && !clips(parent) && !within(box, parent.getBoundingClientRect())) {
      faults.push(`${describe(e)} reaches out of ${describe(parent)}`);
    }
    const style = getComputedStyle(e);
    const texts = [...e.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    if (texts.length === 0) continue;
    if (!clips(e)) {
      for (const t of texts) {
        const range = document.createRange();
        range.selectNodeContents(t);
        // Sideways only: a glyph's box may stand above or below a tight line without anything showing wrong.
        const text = range.getBoundingClientRect();
        if (text.left < box.left - 0.5 || text.right > box.right + 0.5) faults.push(`the text of ${describe(e)} runs out of it`);
      }
    }
    const line = parseFloat(style.lineHeight);
    if (style.display !== 'inline' && Number.isFinite(line) && box.height < line - 0.5) {
      faults.push(`${describe(e)} is ${box.height}px tall, less than its line of ${line}px`);
    }
  }
  const square = (what, e) => {
    const { width, height } = e.getBoundingClientRect();
    if (Math.abs(width - height) > 0.5) faults.push(`${what} is ${width}×${height}`);
  };
  for (const icon of main.querySelectorAll('svg')) square(`an icon in ${describe(icon.parentElement)}`, icon);
  for (const value of main.querySelectorAll('[data-testid^="stat-"]')) {
    square(`the icon tile of ${value.dataset.testid}`, value.closest('[data-slot="card"]').firstElementChild);
  }
  return faults;
}

async function resize(width, height) {
  await app.call('POST', '/window/rect', { width, height });
  await until(`a page of ${width}×${height}`, () =>
    app.execute((w, h) => window.innerWidth === w && window.innerHeight === h, width, height));
}

describe('the first server opened after start', () => {
  test('its view\'s file is fetched before it is opened, and the view shows in the frame after the click', async () => {
    await app.element(`${SIDEBAR} button`, { text: 'Notes' });
    const href = await until('the server views asked for', () =>
      app.execute(() => document.querySelector('link[rel="modulepreload"][href*="/assets/servers-"]')?.href));
    // Read and run by now, however busy the machine.
    const read = await app.settle((url) => import(url).then(() => new Promise((r) => setTimeout(r))), href);
    assert.equal(read.ok, true, read.message);
    const shown = await app.settle((sidebar, pane) => new Promise((resolve) => {
      [...document.querySelectorAll(`${sidebar} button`)].find((b) => b.textContent.trim() === 'Notes').click();
      requestAnimationFrame(() => resolve(document.querySelector(`${pane} h2`)?.textContent ?? 'an empty pane'));
    }), SIDEBAR, PANE);
    assert.deepEqual(shown, { ok: true, value: 'Notes' });
  });
});

// The pane opened at a size, and then, in some cases, the window resized with the pane open: WebKit lays
// out a resized page from what it had, which is not always what a fresh layout at that size gives.
describe('the overview beside a server\'s details', () => {
  const cases = [
    { open: [1101, 800] },
    { open: [1200, 1000] },
    { open: [1200, 1000], then: [1101, 800] },
    { open: [1101, 800], then: [1200, 1000] },
  ];
  for (const { open, then } of cases) {
    const name = then ? `opened at ${open.join('×')}, then resized to ${then.join('×')}` : `opened at ${open.join('×')}`;
    test(`${name}: nothing leaves its box, every icon is square, every text shows a line`, async () => {
      if (await app.find(PANE)) {
        await app.click(`${PANE} button[aria-label="Close details"]`);
        await until('the pane closed', async () => !(await app.find(PANE)));
      }
      await resize(...open);
      await app.click(`${SIDEBAR} button`, { text: 'Notes' });
      await app.element(`${PANE} h2`, { text: 'Notes' });
      // Everything the overview shows, loaded: both counts and the templates.
      await until('the overview loaded', () => app.execute(() =>
        [...document.querySelectorAll('[data-testid^="stat-"]')].every((e) => /^\d+$/.test(e.textContent)) &&
        document.querySelectorAll('[data-testid="template-grid"] button').length > 0));
      if (then) await resize(...then);
      assert.deepEqual(await app.execute(overviewFaults), []);
    });
  }
});

describe('the server form', () => {
  test('a URL that the web view refuses shows why under the field, and nothing is sent', async () => {
    await app.click('main button', { text: 'Add HTTP server' });
    await app.element(`${PANE} h2`, { text: 'Add server' });
    await app.type('#server-name', 'Remote');
    await app.type('#server-url', 'not a url');
    await app.click(`${PANE} button[type="submit"]`, { text: 'Add server' });
    const shown = await until('the URL message', () => app.execute(() => {
      const input = document.querySelector('#server-url');
      const message = input.parentElement.querySelector('p')?.textContent ?? '';
      return message && { message, expected: input.validationMessage, invalid: input.getAttribute('aria-invalid') };
    }));
    assert.ok(shown.expected !== '', 'the field is invalid');
    assert.deepEqual(shown, { message: shown.expected, expected: shown.expected, invalid: 'true' });
    await app.element(`${PANE} h2`, { text: 'Add server' });
    // A corrected address takes the message away.
    await app.execute(() => {
      const input = document.querySelector('#server-url');
      input.select();
    });
    await app.type('#server-url', 'https://example.com/mcp');
    await until('the message gone', () => app.execute(() => document.querySelector('#server-url').parentElement.querySelector('p') === null));
  });

  test('the environment editor keeps its place: the legend beside "Add variable", nothing moves at the first keystroke', async () => {
    await app.click('main button', { text: 'Add stdio server' });
    await app.element('#server-command');
    const measure = () => app.execute(() => {
      const group = document.querySelector('#server-command').closest('form').querySelector('[aria-label="Environment variable name"], .border-dashed')
        .closest('fieldset, [role="group"]');
      const legend = [...group.querySelectorAll('*')].find((e) => e.textContent.trim() === 'Environment variables').getBoundingClientRect();
      const add = [...group.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Add variable').getBoundingClientRect();
      const last = group.lastElementChild.getBoundingClientRect();
      const below = group.nextElementSibling.getBoundingClientRect();
      return {
        sameLine: add.top < legend.bottom && legend.top < add.bottom && add.left > legend.left,
        trailing: Math.round(group.getBoundingClientRect().bottom - last.bottom),
        below: Math.round(below.top),
      };
    });
    const first = await measure();
    await app.type('#server-name', 'x');
    await until('the keystroke rendered', () => app.execute(() => document.querySelector('#server-name').value === 'x'));
    const typed = await measure();
    assert.deepEqual(first, { sameLine: true, trailing: 0, below: first.below });
    assert.deepEqual(typed, first);
  });
});
