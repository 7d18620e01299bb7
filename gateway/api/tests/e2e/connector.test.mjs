// cv_connector on its own: relaying lines and frames, ending cleanly, and saying clearly when the
// gateway is not there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer } from "node:net";
import { CONNECTOR, removeDir, startGateway, tempDir } from "./lib.mjs";

function runConnector(args, { input = "", addr } = {}) {
  return new Promise((resolve) => {
    const child = execFile(CONNECTOR, args, { env: { ...process.env, CORVALLEN_GATEWAY_ADDR: addr }, timeout: 60_000 },
      (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
    child.stdin.end(input);
  });
}

async function closedPort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

let dir;
let gateway;
before(async () => {
  dir = tempDir();
  gateway = await startGateway(dir);
});
after(async () => {
  await gateway?.stop();
  if (dir) removeDir(dir);
});

test("each line becomes a message and each message a line, then standard input's end ends it cleanly", async () => {
  const input = [
    '{"jsonrpc":"2.0","id":1,"method":"ping"}',
    "",
    '{"jsonrpc":"2.0","id":"two","method":"ping"}',
  ].join("\n") + "\n";
  const r = await runConnector(["--client-id", "nobody"], { input, addr: gateway.addr });
  assert.equal(r.code, 0, r.stderr);
  const lines = r.stdout.split("\n");
  assert.equal(lines.pop(), "", "output ends with a newline");
  assert.deepEqual(lines, [
    '{"id":1,"jsonrpc":"2.0","result":{}}',
    '{"error":{"code":-32700,"data":"EOF while parsing a value at line 1 column 0","message":"Parse error"},"id":null,"jsonrpc":"2.0"}',
    '{"id":"two","jsonrpc":"2.0","result":{}}',
  ]);
});

test("a long line crosses as one message", async () => {
  const text = "x".repeat(3 * 1024 * 1024);  // sent as several frames
  const input = JSON.stringify({ jsonrpc: "2.0", method: "log/message", params: { message: text } }) + "\n" +
    '{"jsonrpc":"2.0","id":9,"method":"ping"}\n';
  const r = await runConnector(["--client-id", "nobody"], { input, addr: gateway.addr });
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, '{"id":9,"jsonrpc":"2.0","result":{}}\n');
});

test("without a gateway it says so in one line on standard error and fails", async () => {
  const r = await runConnector(["--client-id", "x"], { addr: `127.0.0.1:${await closedPort()}` });
  assert.notEqual(r.code, 0);
  assert.equal(r.stdout, "");
  const lines = r.stderr.trim().split("\n");
  assert.equal(lines.length, 1, r.stderr);
  assert.match(lines[0], /gateway is not running/);
});

test("bad arguments are refused with usage on standard error", async () => {
  for (const args of [[], ["--client-id"], ["--other"]]) {
    const r = await runConnector(args, { addr: gateway.addr });
    assert.notEqual(r.code, 0, `${args}`);
    assert.equal(r.stdout, "");
    assert.match(r.stderr, /usage: cv_connector --client-id ID/);
  }
});
