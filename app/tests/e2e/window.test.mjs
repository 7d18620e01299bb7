// The real application under Xvfb, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startApp, tempDir } from './window.mjs';

const DIRECTIVES = {
  'default-src': "'self'",
  'base-uri': "'none'",
  'connect-src': 'ipc://localhost',
  'frame-ancestors': "'none'",
  'img-src': "'self' data:",
  'object-src': "'none'",
  'style-src': "'self' 'unsafe-inline'",
};

describe('the main window', () => {
  let app;
  let bin;
  before(async () => {
    // A stub xdg-open first on PATH records every argument vector it is started with.
    bin = tempDir('cv-bin-');
    writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nfor a in "$@"; do printf "[%s]" "$a"; done >> "$0.log"\necho >> "$0.log"\n');
    chmodSync(path.join(bin, 'xdg-open'), 0o755);
    app = await startApp({ env: { PATH: `${bin}:${process.env.PATH}` } });
    await app.ready();
  });
  after(async () => {
    await app?.stop();
    rmSync(bin, { recursive: true, force: true });
  });

  test('opens at 1200 × 1000 with a minimum of 1101 × 800 and no maximum', async () => {
    assert.deepEqual(await app.windowRect().then(({ width, height }) => ({ width, height })), { width: 1200, height: 1000 });
    const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^corvallen$'], { encoding: 'utf8' }).trim().split('\n');
    assert.equal(ids.length, 1);
    const hints = execFileSync('xprop', ['-id', ids[0], 'WM_NORMAL_HINTS'], { encoding: 'utf8' });
    assert.match(hints, /program specified minimum size: 1101 by 800/);
    assert.doesNotMatch(hints, /maximum size/);
    // Asked to shrink below the minimum, the window stops at it.
    await app.call('POST', '/window/rect', { width: 600, height: 400 }).catch(() => {});
    const shrunk = await app.windowRect();
    assert.ok(shrunk.width >= 1101 && shrunk.height >= 800, JSON.stringify(shrunk));
  });

  test('the document comes with the production policy, whose script-src admits only the origin and hashed scripts', async () => {
    // The policy as the page enforces it, read from the report of a violation.
    const report = await app.settle(() => new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve({
        policy: e.originalPolicy, directive: e.effectiveDirective,
      }), { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__injected = true;';
      document.body.append(s);
    }));
    assert.equal(report.ok, true, report.message);
    const directives = Object.fromEntries(report.value.policy.split(';').map((d) => d.trim()).filter(Boolean)
      .map((d) => { const [name, ...sources] = d.split(/\s+/); return [name, sources.join(' ')]; }));
    const { 'script-src': scriptSrc, ...rest } = directives;
    assert.deepEqual(rest, DIRECTIVES);
    const [self, ...hashes] = scriptSrc.split(' ');
    assert.equal(self, "'self'");
    assert.ok(hashes.length >= 1);
    for (const h of hashes) assert.match(h, /^'sha256-[A-Za-z0-9+/]{43}='$/);
    assert.match(report.value.directive, /^script-src/);
  });

  test('an inserted inline script does not run, while the page\'s own hashed inline script did', async () => {
    assert.equal(await app.execute(() => window.__injected === undefined), true);
    // The early theme script is inline; it ran because its hash is in the policy.
    assert.equal(await app.execute(() => ['light', 'dark'].some((c) => document.documentElement.classList.contains(c))), true);
  });

  test('a fetch from the page to the local gateway is refused by the policy', async () => {
    const r = await app.settle(() => new Promise((resolve) => {
      let violation = null;
      document.addEventListener('securitypolicyviolation', (e) => { violation = `${e.effectiveDirective} ${e.blockedURI}`; });
      fetch('http://127.0.0.1:11111/health').then(
        () => resolve({ fetched: true, violation }),
        (e) => setTimeout(() => resolve({ fetched: false, error: e.name, violation }), 0));
    }));
    assert.equal(r.value.fetched, false);
    assert.match(r.value.violation, /^connect-src http:\/\/127\.0\.0\.1:11111/);
  });

  test('navigation away from the application\'s origin is blocked and the bridge stays', async () => {
    await app.execute(() => { location.href = 'http://127.0.0.1:9/elsewhere'; });
    await app.execute(() => { window.open('http://127.0.0.1:9/popup'); });
    await app.execute(() => { location.href = '/servers'; });
    await app.ready();
    assert.equal(await app.url(), 'app://localhost/servers');
    const handles = await app.call('GET', '/window/handles');
    assert.equal(handles.length, 1);
  });

  test('invocations resolve with their envelopes or reject with the shell\'s texts', async () => {
    const anything = Symbol('any envelope');
    const cases = [
      // [command, args, expected value | anything, or a RegExp the rejection must match]
      ['shell:app.version', undefined, '0.0.39'],
      ['get_servers', {}, { success: true, data: { servers: [] } }],
      ['get_servers', 'not an object', { success: true, data: { servers: [] } }],
      ['get_servers', { extra: 1 }, { success: true, data: { servers: [] } }],
      ['get_system_events', {}, anything],
      ['get_server_templates', {}, anything],
      ['get_system_events', { limit: null, beforeId: null }, anything],
      ['get_system_events', { limit: -1 }, anything],
      ['get_system_events', { limit: 5.5 }, /limit[\s\S]*get_system_events|get_system_events[\s\S]*limit/],
      ['get_system_events', { limit: '5' }, /limit[\s\S]*get_system_events|get_system_events[\s\S]*limit/],
      ['get_system_events', { beforeId: 7 }, /beforeId[\s\S]*get_system_events|get_system_events[\s\S]*beforeId/],
      ['get_server', {}, /id[\s\S]*get_server|get_server[\s\S]*id/],
      ['remove_server', { id: null }, /id[\s\S]*remove_server|remove_server[\s\S]*id/],
      ['save_server', { form: {} }, /request[\s\S]*save_server|save_server[\s\S]*request/],
      ['update_client', { id: 'x' }, /form[\s\S]*update_client|update_client[\s\S]*form/],
      ['check_for_updates', { ignored: true }, anything],
      ['remove_server', { id: 'nope' },
        { success: false, error: { code: 'DB_NOT_FOUND', message: "Server with ID 'nope' not found" } }],
      ['get_client_server_ids', { id: '' },
        { success: false, error: { code: 'VALIDATION_ERROR', message: 'VALIDATION_ERROR', validation: { id: 'Cannot be empty' } } }],
      ['get_client_server_ids', { id: 'unknown' }, { success: true, data: { serverIds: [] } }],
      ['update_client', { id: 'x', form: { name: 'a' } },
        { success: false, error: { code: 'VALIDATION_ERROR', message: 'VALIDATION_ERROR', validation: { name: 'length is lower than 2' } } }],
      ['GET_SERVERS', {}, /^command GET_SERVERS not found$/],
      ['get_servers ', {}, /^command get_servers  not found$/],
      ['get_serve', {}, /^command get_serve not found$/],
      ['', {}, /^command  not found$/],
      ['shell:window.close', {}, /^Command shell:window\.close not allowed by ACL$/],
      ['shell:opener.execute', { program: 'sh' }, /^Command shell:opener\.execute not allowed by ACL$/],
    ];
    for (const [cmd, args, expected] of cases) {
      const r = await app.invoke(cmd, args);
      const label = `${JSON.stringify(cmd)} ${JSON.stringify(args)} → ${JSON.stringify(r)}`;
      if (expected instanceof RegExp) {
        assert.equal(r.ok, false, label);
        assert.match(r.message, expected, label);
      } else if (expected === anything) {
        assert.equal(r.ok, true, label);
        assert.equal(typeof r.value.success, 'boolean', label);
      } else {
        assert.deepEqual(r, { ok: true, value: expected }, label);
      }
    }
  });

  test('calls sent together all answer, each with its own reply', async () => {
    const r = await app.settle(() => Promise.all([
      window.__CORVALLEN_IPC__.invoke('scan_clients'),
      window.__CORVALLEN_IPC__.invoke('scan_clients'),
      window.__CORVALLEN_IPC__.invoke('shell:app.version'),
      window.__CORVALLEN_IPC__.invoke('get_servers').then((e) => e.data),
      window.__CORVALLEN_IPC__.invoke('nope').catch((e) => e.message),
    ]));
    assert.equal(r.ok, true, r.message);
    const [a, b, version, data, rejected] = r.value;
    assert.equal(typeof a.success, 'boolean');
    assert.equal(typeof b.success, 'boolean');
    assert.equal(version, '0.0.39');
    assert.deepEqual(data, { servers: [] });
    assert.equal(rejected, 'command nope not found');
  });

  test('while a discovery waits on a server that never answers, the window repaints and other calls answer', async () => {
    const r = await app.settle(async () => {
      const ipc = window.__CORVALLEN_IPC__;
      const form = { name: 'silent', description: null, transport: 'stdio', command: 'sleep 15',
        discovered: { tools: [], prompts: [], resources: [], resourceTemplates: [], capabilities: {} } };
      let discovery = 'pending';
      ipc.invoke('discover_resources', { request: { form } }).then(() => { discovery = 'answered'; }, () => { discovery = 'rejected'; });
      const frames = await new Promise((resolve) => {
        let n = 0;
        const t0 = performance.now();
        const tick = () => (performance.now() - t0 > 1000 ? resolve(n) : (n++, requestAnimationFrame(tick)));
        requestAnimationFrame(tick);
      });
      const version = await ipc.invoke('shell:app.version');
      const servers = await ipc.invoke('get_servers');
      return { frames, version, servers: servers.success, discovery };
    });
    assert.equal(r.ok, true, r.message);
    assert.ok(r.value.frames >= 10, `only ${r.value.frames} frames in a second`);
    assert.deepEqual({ ...r.value, frames: 0 }, { frames: 0, version: '0.0.39', servers: true, discovery: 'pending' });
  });

  test('the opener starts xdg-open for web and mail addresses only, one argument each', async () => {
    const log = path.join(bin, 'xdg-open.log');
    const refused = ['file:///etc/passwd', '/etc/passwd', 'HTTPS://example.org', 'http://a', 'tel:12345',
      'ftp://example.org', 'javascript:alert(1)', 'custom-scheme://x'];
    for (const url of refused) {
      const r = await app.invoke('shell:opener.open', { path: url });
      assert.equal(r.ok, false, url);
      assert.ok(r.message.includes(url), r.message);
    }
    for (const args of [{ path: 'https://example.org', with: 'firefox' }, { url: 'https://example.org' }, {}]) {
      const r = await app.invoke('shell:opener.open', args);
      assert.equal(r.ok, false, JSON.stringify(args));
    }
    const allowed = ['https://corvallen.dev/docs?a=1&b=$(id)', 'http://ab', 'mailto:ann@example.org'];
    for (const url of allowed) assert.deepEqual(await app.invoke('shell:opener.open', { path: url }), { ok: true, value: null });
    const deadline = Date.now() + 20000;
    while ((existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').length : 0) < allowed.length) {
      assert.ok(Date.now() < deadline, 'xdg-open was not started for every allowed address');
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.deepEqual(readFileSync(log, 'utf8').trim().split('\n').sort(), allowed.map((u) => `[${u}]`).sort());
  });
});
