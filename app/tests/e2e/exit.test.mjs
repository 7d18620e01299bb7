// The ways the application ends while a client application's call is still running upstream, its remote
// server's session is open and discoveries started from the window, of a local and a remote server, are
// still waiting: the window closed as a window manager closes it, and the signals that ask a program to
// end. Each keeps its exit status, no upstream process outlives the application, not even one that never
// reads its input nor heeds SIGTERM, and every remote session is deleted. Needs 127.0.0.1:11111 to itself, and WM_CLOSE naming the helper that
// closes a window.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  CONNECTOR, FIXTURE, cvdev, groupGone, marker, startFixtureHttp, upstreamGroup, waitFor, withDeadline,
} from '../../../gateway/api/tests/e2e/lib.mjs';
import { APP, startApp, tempDir } from './window.mjs';

// How long an upstream process may outlive the application.
const GONE_WITHIN_MS = 1_000;
const WM_CLOSE = process.env.WM_CLOSE;

let home;
const dataDir = () => path.join(home, 'data', 'com.corvallen.dev');
before(() => {
  home = tempDir('cv-exit-');
});
after(() => rmSync(home, { recursive: true, force: true }));

// A client with a stdio server and a remote one of its own, told apart by its marker. The stdio server
// starts a child that never reads its input, so closing the server's input does not end it: only ending
// its group does.
async function clientWithBusyUpstreams(name, remoteUrl) {
  const mark = marker(name);
  const data = ['--data-dir', dataDir()];
  const scenario = { tools: [{ name: 'hang', inputSchema: { type: 'object' } }], spawnGrandchild: true };
  const server = await cvdev(['add-server', ...data, '--name', mark, '--stdio', `node ${FIXTURE} ${mark}`,
    '--env', `FIXTURE_SCENARIO=${JSON.stringify(scenario)}`]);
  const remote = await cvdev(['add-server', ...data, '--name', `${mark}-remote`, '--http', remoteUrl]);
  const client = await cvdev(['add-client', ...data, '--name', mark, '--config-path', path.join(home, `${mark}.json`),
    '--server', server, '--server', remote]);
  return { mark, client };
}

// The application as WebDriver starts it, through a wrapper that tells its process id, what it wrote
// on standard error and how it ended, so that it can be ended as a user's desktop ends it and its exit
// status seen. (A shell's background job would start it with SIGINT ignored.)
async function startApplication(name) {
  const files = Object.fromEntries(['wrapper', 'pid', 'stderr', 'status'].map((f) => [f, path.join(home, `${name}.${f}`)]));
  writeFileSync(files.wrapper, `#!${process.execPath}
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const child = spawn(${JSON.stringify(APP)}, process.argv.slice(2),
  { stdio: ['inherit', 'inherit', fs.openSync(${JSON.stringify(files.stderr)}, 'w')] });
fs.writeFileSync(${JSON.stringify(files.pid)}, String(child.pid));
child.on('exit', (code, signal) => {
  fs.writeFileSync(${JSON.stringify(files.status)}, JSON.stringify({ code, signal }));
  process.exit(0);
});
`);
  chmodSync(files.wrapper, 0o755);
  const driven = await startApp({ home, binary: files.wrapper });
  await waitFor(() => existsSync(files.pid), 'the application\'s process id');
  const pid = Number(readFileSync(files.pid, 'utf8'));
  const exited = waitFor(() => existsSync(files.status), 'the application to end')
    .then(() => JSON.parse(readFileSync(files.status, 'utf8')));
  exited.catch(() => {});
  return {
    driven, pid, exited,
    stderr: () => readFileSync(files.stderr, 'utf8'),
    kill: () => { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } },
  };
}

// A discovery from the window of the server that `form` describes; not awaited, as the window does not
// wait for it either.
function startDiscovery(app, form) {
  const discovered = { tools: [], prompts: [], resources: [], resourceTemplates: [], capabilities: {} };
  return app.driven.execute((f) => { window.__CORVALLEN_IPC__.invoke('discover_resources', { request: { form: f } }); return true; },
    { name: 'Hangs', ...form, discovered });
}

// cv_connector as a client application starts it, on the application's gateway at its usual address.
function startConnector(clientId) {
  const child = spawn(CONNECTOR, ['--client-id', clientId], { stdio: ['pipe', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  return {
    send: (m) => child.stdin.write(`${JSON.stringify(m)}\n`),
    replied: (id) => waitFor(() => out.includes(`"id":${id},`), `the reply to ${id}`),
    kill: () => child.kill('SIGKILL'),
  };
}

const closeWindow = (pid) => new Promise((resolve) => execFile(WM_CLOSE, [String(pid)], (error) => resolve(!error)));

const ways = [
  { how: 'its window is closed', end: (app) => waitFor(() => closeWindow(app.pid), 'the window to be asked to close'),
    status: { code: 0, signal: null } },
  ...['SIGTERM', 'SIGINT', 'SIGHUP'].map((signal) => (
    { how: `it gets ${signal}`, end: (app) => process.kill(app.pid, signal), status: { code: null, signal } })),
];

for (const way of ways) {
  test(`when ${way.how} while a call runs and discoveries wait, the application keeps its exit status, leaves no upstream process and deletes every remote session`, async () => {
    const name = way.how.split(' ').at(-1);
    const remote = await startFixtureHttp();
    // A remote server whose discovery hangs once its session is open.
    const remoteDiscovered = await startFixtureHttp({ silentOn: ['tools/list'] });
    const { mark, client } = await clientWithBusyUpstreams(name, remote.url);
    const discoveryMark = marker(`${name}-discovery`);
    let app;
    let connector;
    const groups = [];
    try {
      app = await startApplication(name);
      await app.driven.ready();
      await waitFor(async () => (await fetch('http://127.0.0.1:11111/health').catch(() => null))?.ok,
        'the application\'s gateway', 60_000);
      connector = startConnector(client);
      connector.send({ jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'exit', version: '1' } } });
      await connector.replied(1);
      connector.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
      const called = path.join(home, `${mark}.called`);
      connector.send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'hang', arguments: { markFile: called } } });
      await waitFor(() => existsSync(called), 'the call to reach the upstream');
      groups.push(await upstreamGroup(mark));
      // The call went out once every server of the client was connected, the remote one included.
      const session = remote.session();
      assert.ok(session, 'the gateway holds a session on the remote server');
      // A stdio server that never answers, never reads its input and shrugs off SIGTERM.
      await startDiscovery(app, { transport: 'stdio', command: `trap '' TERM; sleep 600; : ${discoveryMark}` });
      groups.push(await upstreamGroup(discoveryMark));
      await startDiscovery(app, { transport: 'http', url: remoteDiscovered.url });
      await waitFor(() => remoteDiscovered.requests().some((r) => r.rpc === 'tools/list'), 'the remote discovery to list');
      const discoverySession = remoteDiscovered.session();

      await way.end(app);
      assert.deepEqual(await withDeadline(app.exited, 'the application to end'), way.status, app.stderr());
      assert.equal(app.stderr(), '');
      for (const group of groups) await waitFor(() => groupGone(group), 'the upstream\'s process group to end', GONE_WITHIN_MS);
      assert.ok(remote.deleted(session), `${session} deleted`);
      assert.ok(remoteDiscovered.deleted(discoverySession), `${discoverySession} deleted`);
    } finally {
      connector?.kill();
      app?.kill();
      await app?.driven.stop();
      remote.stop();
      remoteDiscovered.stop();
      for (const group of groups) try { process.kill(-group, 'SIGKILL'); } catch { /* gone */ }
    }
  });
}
