// Start-up outcomes of the real application: without a display, with an unusable data directory, and
// with the gateway's port already taken.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { APP, startApp, tempDir } from './window.mjs';

// Runs the application to its end; resolves with its status and standard error.
function runToEnd(env) {
  return new Promise((resolve, reject) => {
    const child = spawn(APP, ['ignored', '--argument'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.once('error', reject);
    child.once('exit', (status, signal) => resolve({ status, signal, stderr }));
  });
}

describe('start-up', () => {
  test('without a display the application says why on one line and ends with status 1', async () => {
    const home = tempDir();
    try {
      const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      const r = await runToEnd(env);
      assert.equal(r.status, 1);
      assert.match(r.stderr, /^Error running application: \S.*\n$/);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('a data directory that cannot be created ends the start with status 101 and the setup failure', async () => {
    const home = tempDir();
    try {
      // A regular file where the data directory should be: no database can be created below it.
      writeFileSync(path.join(home, 'file'), '');
      const r = await runToEnd({ ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'file') });
      assert.equal(r.status, 101, r.stderr);
      assert.match(r.stderr, /Failed to setup app: error encountered during setup hook: Internal database setup failed: /);
      assert.doesNotMatch(r.stderr, /Error running application/);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('with 127.0.0.1:11111 taken the gateway reports its failure and the UI keeps working', async () => {
    // Another copy of the application (another test's) may hold the port for a while and then let it go:
    // the test takes it itself as soon as it can, so it stays taken for the whole test.
    const holder = net.createServer();
    const deadline = Date.now() + 120000;
    while (!(await new Promise((resolve) => {
      holder.once('error', () => resolve(false));
      holder.listen(11111, '127.0.0.1', () => resolve(true));
    }))) {
      assert.ok(Date.now() < deadline, 'port 11111 stayed busy');
      await new Promise((r) => setTimeout(r, 100));
    }
    const app = await startApp();
    try {
      await app.ready();
      assert.deepEqual(await app.invoke('get_servers', {}), { ok: true, value: { success: true, data: { servers: [] } } });
      const reported = Date.now() + 20000;
      while (!/Error starting gateway: /.test(app.stderr())) {
        assert.ok(Date.now() < reported, `no gateway failure reported:\n${app.stderr()}`);
        await new Promise((r) => setTimeout(r, 20));
      }
      assert.equal((await app.invoke('shell:app.version')).value, '0.0.39');
    } finally {
      await app.stop();
      holder.close();
    }
  });
});
