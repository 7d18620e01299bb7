// The ways the application ends while a client application's call is still running upstream: the window
// closed as a window manager closes it, and the signals that ask a program to end. Each keeps its exit
// status, and no upstream process outlives the application, not even one that never reads its input.
// Needs 127.0.0.1:11111 to itself, and WM_CLOSE naming the helper that closes a window.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { CONNECTOR, FIXTURE, cvdev, groupGone, marker, upstreamGroup, waitFor, withDeadline } from '../../../gateway/api/tests/e2e/lib.mjs';
import { APP, tempDir } from './window.mjs';

// How long an upstream process may outlive the application.
const GONE_WITHIN_MS = 1_000;
const WM_CLOSE = process.env.WM_CLOSE;

let home;
const dataDir = () => path.join(home, 'data', 'com.corvallen.dev');
before(() => {
  home = tempDir('cv-exit-');
});
after(() => rmSync(home, { recursive: true, force: true }));

// A client with one stdio server of its own, told apart by its marker. The server starts a child that
// never reads its input, so closing the server's input does not end it: only ending its group does.
async function clientWithBusyUpstream(name) {
  const mark = marker(name);
  const data = ['--data-dir', dataDir()];
  const scenario = { tools: [{ name: 'hang', inputSchema: { type: 'object' } }], spawnGrandchild: true };
  const server = await cvdev(['add-server', ...data, '--name', mark, '--stdio', `node ${FIXTURE} ${mark}`,
    '--env', `FIXTURE_SCENARIO=${JSON.stringify(scenario)}`]);
  const client = await cvdev(['add-client', ...data, '--name', mark, '--config-path', path.join(home, `${mark}.json`),
    '--server', server]);
  return { mark, client };
}

function startApplication() {
  const child = spawn(APP, [], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited, stderr: () => stderr };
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
  { how: 'its window is closed', end: (app) => waitFor(() => closeWindow(app.child.pid), 'the window to be asked to close'),
    status: { code: 0, signal: null } },
  ...['SIGTERM', 'SIGINT', 'SIGHUP'].map((signal) => (
    { how: `it gets ${signal}`, end: (app) => app.child.kill(signal), status: { code: null, signal } })),
];

for (const way of ways) {
  test(`when ${way.how} while a call runs, the application keeps its exit status and leaves no upstream process`, async () => {
    const { mark, client } = await clientWithBusyUpstream(way.how.split(' ').at(-1));
    const app = startApplication();
    let connector;
    let group;
    try {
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
      group = await upstreamGroup(mark);

      await way.end(app);
      assert.deepEqual(await withDeadline(app.exited, 'the application to end'), way.status, app.stderr());
      assert.equal(app.stderr(), '');
      await waitFor(() => groupGone(group), 'the upstream\'s process group to end', GONE_WITHIN_MS);
    } finally {
      connector?.kill();
      app.child.kill('SIGKILL');
      if (group) try { process.kill(-group, 'SIGKILL'); } catch { /* gone */ }
    }
  });
}
