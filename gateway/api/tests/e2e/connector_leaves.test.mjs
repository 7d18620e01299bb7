// A connector that leaves while its request is still being handled upstream: however it leaves,
// and whatever it sent in the meantime, the upstream's whole process group ends at once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { CONNECTOR, FIXTURE, cvdev, groupGone, marker, removeDir, startGateway, tempDir, upstreamGroup, waitFor, withDeadline } from "./lib.mjs";

// How long the upstream may outlive the connector's end.
const GONE_WITHIN_MS = 1_000;

let dir;
let gateway;
before(async () => {
  dir = tempDir();
  process.env.CVDEV_LOG = "info";  // its records show when a call has reached the upstream
  gateway = await startGateway(dir);
});
after(async () => {
  await gateway?.stop();
  if (dir) removeDir(dir);
});

const initialize = { jsonrpc: "2.0", id: 1, method: "initialize",
  params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } };
const hangingCall = { jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "hang", arguments: {} } };

// A client of its own with one fixture upstream, told apart by its marker.
async function clientWithUpstream(name, scenario) {
  const mark = marker(name);
  const data = ["--data-dir", dir];
  const server = await cvdev(["add-server", ...data, "--name", mark, "--stdio", `node ${FIXTURE} ${mark}`,
    "--env", `FIXTURE_SCENARIO=${JSON.stringify(scenario)}`]);
  const client = await cvdev(["add-client", ...data, "--name", mark, "--config-path", `${dir}/${mark}.json`,
    "--server", server]);
  return { mark, client };
}

function callsMade() {
  return gateway.stderr().split("Calling tool: hang\n").length - 1;
}

// Whether a gateway-side socket holds bytes the gateway has not read: while a request is being
// handled, frames beyond what the gateway reads ahead wait there.
function gatewayHoldsUnreadBytes() {
  const port = gateway.port.toString(16).toUpperCase().padStart(4, "0");
  return readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1).some((line) => {
    const f = line.trim().split(/\s+/);
    return f.length > 4 && f[1].endsWith(`:${port}`) && f[3] === "01" && parseInt(f[4].split(":")[1], 16) > 0;
  });
}

// Bytes the gateway's side of its open connections has taken in so far, read or not.
function gatewayReceived() {
  const out = execFileSync("ss", ["-tinH", "state", "established", `( sport = :${gateway.port} )`], { encoding: "utf8" });
  return [...out.matchAll(/bytes_received:(\d+)/g)].reduce((sum, m) => sum + Number(m[1]), 0);
}

// Runs `send` and waits until its bytes have reached the gateway's socket.
async function sendToGateway(send, what) {
  const before = gatewayReceived();
  send();
  await waitFor(() => gatewayReceived() > before, what);
}

// cv_connector as the client application starts it, driven line by line.
function realConnector(clientId) {
  const child = spawn(CONNECTOR, ["--client-id", clientId], {
    env: { ...process.env, CORVALLEN_GATEWAY_ADDR: gateway.addr },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    send: (m) => child.stdin.write(JSON.stringify(m) + "\n"),
    sendLine: (text) => child.stdin.write(text + "\n"),
    replied: (id) => waitFor(() => out.includes(`"id":${id},`), `the reply to ${id}`),
    has: (id) => out.includes(`"id":${id},`),
    lines: () => out.split("\n").filter(Boolean),
    stderr: () => err,
    // A piped batch: everything asked, then the input ends while the output is still read.
    endInput: () => child.stdin.end(),
    closeOutput: () => child.stdout.destroy(),
    signal: (name) => child.kill(name),
    // An application that exits closes both pipes; with only its input ended, the connector would
    // still wait for the replies it has asked for.
    exitApplication: () => {
      child.stdin.end();
      child.stdout.destroy();
    },
    kill: () => child.kill("SIGKILL"),
    exited,
  };
}

// A WebSocket client on a plain socket, for what cv_connector never sends: pings, a reset.
async function rawConnector(clientId) {
  const socket = connect(gateway.port, "127.0.0.1");
  let buf = Buffer.alloc(0);
  socket.on("data", (d) => (buf = Buffer.concat([buf, d])));
  socket.write(`GET /ws?client_id=${clientId} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n` +
    `Connection: Upgrade\r\nSec-WebSocket-Key: ${randomBytes(16).toString("base64")}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  await waitFor(() => buf.includes("\r\n\r\n"), "the upgrade answer");
  assert.match(buf.toString("latin1"), /^HTTP\/1\.1 101/);
  const frame = (opcode, text) => {
    const data = Buffer.from(text);
    const mask = randomBytes(4);
    const head = data.length < 126 ? Buffer.from([0x80 | opcode, 0x80 | data.length])
      : Buffer.from([0x80 | opcode, 0x80 | 126, data.length >> 8, data.length & 0xff]);
    return Buffer.concat([head, mask, data.map((b, i) => b ^ mask[i & 3])]);
  };
  let closed = false;
  const exited = new Promise((resolve) => socket.on("close", () => { closed = true; resolve(); }));
  return {
    send: (m) => socket.write(frame(0x1, JSON.stringify(m))),
    ping: () => socket.write(frame(0x9, "keep-alive")),
    replied: (id) => waitFor(() => buf.includes(`"id":${id},`), `the reply to ${id}`),
    has: (text) => buf.includes(`"id":${text},`),
    reset: () => socket.resetAndDestroy(),
    // Stops sending (shutdown of the writing side) and goes on reading.
    endSending: () => socket.end(),
    // Closes the socket as an exiting process does: nothing unread, so no reset goes out.
    exit: () => socket.destroy(),
    // The gateway's ping, unmasked and empty, or the connection's end.
    pingedOrClosed: () => waitFor(() => closed || buf.includes(Buffer.from([0x89, 0x00])), "a ping from the gateway or the end"),
    exited,
  };
}

const hangs = { tools: [{ name: "hang", inputSchema: { type: "object" } }] };

const cases = [
  {
    name: "killed after it sent a ping",
    scenario: hangs,
    async leave(c) {
      await sendToGateway(() => c.send({ jsonrpc: "2.0", id: 3, method: "ping" }), "the ping to reach the gateway");
      c.kill();
    },
  },
  {
    name: "killed after it sent a cancel",
    scenario: hangs,
    async leave(c) {
      await sendToGateway(() => c.send({ jsonrpc: "2.0", method: "notifications/cancelled",
        params: { requestId: 2, reason: "user" } }), "the cancel to reach the gateway");
      c.kill();
    },
  },
  {
    // Beyond what the gateway reads ahead, so the rest stays in its socket and the hang-up must be told
    // apart from frames still waiting there.
    name: "killed after it sent more than the gateway reads ahead",
    scenario: hangs,
    async leave(c) {
      c.send({ jsonrpc: "2.0", method: "notifications/progress",
        params: { progressToken: "t", progress: 1, message: "x".repeat(100_000) } });
      await waitFor(gatewayHoldsUnreadBytes, "unread bytes at the gateway");
      c.kill();
    },
  },
  {
    // The connector sends a Close frame and, with no answer, closes after its own wait.
    name: "ended by the client application exiting normally",
    scenario: hangs,
    async leave(c) {
      c.exitApplication();
    },
  },
  {
    name: "silent after keep-alive pings, then reset",
    scenario: hangs,
    raw: true,
    async leave(c) {
      // Paced by requests to the gateway itself, so that the pings are spread over a while.
      for (let i = 0; i < 20; i++) {
        await sendToGateway(() => c.ping(), "the ping to reach the gateway");
        assert.equal((await fetch(`http://${gateway.addr}/health`)).status, 200);
      }
      c.reset();
    },
  },
  {
    // It has read the gateway's first probe, so its end shows only to a later one.
    name: "half-closed, gone after reading the gateway's ping",
    scenario: hangs,
    raw: true,
    within: 3_000,
    async leave(c) {
      c.endSending();
      await c.pingedOrClosed();
      c.exit();
    },
  },
  {
    name: "leaving politely while the upstream never answers initialize",
    // Catalogued while it still answers; silent from then on.
    scenario: () => ({ silentIfFile: `${dir}/silent` }),
    afterCatalogue: () => writeFileSync(`${dir}/silent`, ""),
    handshakeOnly: true,
    async leave(c) {
      c.exitApplication();
    },
  },
];

// The handshake, then a call that the upstream never answers, once it has reached the upstream.
async function startHangingCall(connector) {
  connector.send(initialize);
  await connector.replied(1);
  connector.send({ jsonrpc: "2.0", method: "notifications/initialized" });
  const before = callsMade();
  connector.send(hangingCall);
  await waitFor(() => callsMade() > before, "the call to reach the upstream");
}

for (const c of cases) {
  test(`a connector ${c.name} leaves no upstream process group behind`, async () => {
    const { mark, client } = await clientWithUpstream(c.name.split(" ")[0],
      typeof c.scenario === "function" ? c.scenario() : c.scenario);
    c.afterCatalogue?.();
    const connector = c.raw ? await rawConnector(client) : realConnector(client);
    if (c.handshakeOnly) {
      connector.send(initialize);
    } else {
      await startHangingCall(connector);
    }
    const pgid = await upstreamGroup(mark);
    await c.leave(connector);
    // The clock starts when the client application has gone, not when the connector has.
    await waitFor(() => groupGone(pgid), "the upstream's process group to end", c.within ?? GONE_WITHIN_MS);
    await connector.exited;
  });
}

test("a connector that stops sending while its call runs still gets the reply", async () => {
  const { mark, client } = await clientWithUpstream("halfclose",
    { tools: [{ name: "wait_for_file", inputSchema: { type: "object" } }] });
  const release = `${dir}/${mark}.release`;
  const connector = await rawConnector(client);
  connector.send(initialize);
  await connector.replied(1);
  connector.send({ jsonrpc: "2.0", method: "notifications/initialized" });
  connector.send({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "wait_for_file", arguments: { file: release } } });
  await waitFor(() => gateway.stderr().includes("Calling tool: wait_for_file\n"), "the call to reach the upstream");
  connector.endSending();
  // Whatever the gateway makes of the half-close has happened once it has probed or closed.
  await connector.pingedOrClosed();
  writeFileSync(release, "");
  await connector.exited;
  assert.ok(connector.has(2), "the reply came before the connection ended");
});

// A client that ends its input right after asking, as a piped batch does: the connector owes the replies
// until they have come or the client application ends the wait.
const afterInputEnds = [
  {
    name: "still reading its output gets a reply that takes longer than the connector ever waited",
    async finish(c, release) {
      // Past the fixed wait after which the connector once gave up (3 s), unless it ends before.
      await Promise.race([c.exited, new Promise((r) => setTimeout(r, 4_000))]);
      release();
      assert.deepEqual(await c.exited, { code: 0, signal: null });
      assert.ok(c.has(2), "the slow reply came");
    },
  },
  {
    name: "closing its output ends the wait at once",
    async finish(c) {
      c.closeOutput();
      assert.deepEqual(await c.exited, { code: 0, signal: null });
    },
  },
  {
    name: "ending it with SIGTERM ends the wait at once",
    async finish(c) {
      c.signal("SIGTERM");
      assert.deepEqual(await c.exited, { code: null, signal: "SIGTERM" });
    },
  },
];

for (const c of afterInputEnds) {
  test(`a client whose input ended while a call runs, ${c.name}`, async () => {
    const { mark, client } = await clientWithUpstream("batch", { tools: [{ name: "wait_for_file", inputSchema: { type: "object" } }] });
    const release = `${dir}/${mark}.release`;
    const connector = realConnector(client);
    connector.send(initialize);
    connector.send({ jsonrpc: "2.0", method: "notifications/initialized" });
    connector.send({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "wait_for_file", arguments: { file: release } } });
    connector.endInput();
    try {
      // Never released in the cases where the wait must end without the reply.
      await withDeadline(c.finish(connector, () => writeFileSync(release, "")), "the connector to end");
    } finally {
      connector.signal("SIGKILL");
    }
  });
}

// What the connector says when it stops waiting because the gateway has fallen silent.
const GAVE_UP = /has sent nothing for 10 s/;

// Lines sent before and after a slow call. Most get no reply that carries their id, or none at all, so
// nothing is owed for them; the last gets an error with its id, written back in the gateway's own form.
// Once the input has ended, every reply comes and the connector leaves right after the last one, not when
// the gateway has been silent for a while.
const aroundSlowCall = [
  { name: "a notification that carries an id", line: '{"jsonrpc":"2.0","id":7,"method":"notifications/initialized"}', answers: 0 },
  { name: "a log message that carries an id", line: '{"jsonrpc":"2.0","id":8,"method":"log/message","params":{"message":"hi"}}', answers: 0 },
  { name: "a line that is not JSON", line: "this is not json", answers: 2 },
  { name: "a request whose id is not an integer", line: '{"jsonrpc":"2.0","id":2.5,"method":"ping"}', answers: 2 },
  { name: "a request whose id is beyond 64 bits", line: '{"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"}', answers: 2 },
  { name: "a request for an unknown method", line: '{"jsonrpc":"2.0","id":"a\\/b","method":"foo/bar"}', answers: 2 },
];

let waiting;  // one client for these cases; each connection starts its own upstream
for (const [i, c] of aroundSlowCall.entries()) {
  test(`a client that sent ${c.name} around a slow call and then ended its input gets every reply, and the connector leaves after the last`, async () => {
    waiting ??= await clientWithUpstream("unowed", { tools: [{ name: "wait_for_file", inputSchema: { type: "object" } }] });
    const release = `${dir}/${waiting.mark}-${i}.release`;
    const connector = realConnector(waiting.client);
    try {
      connector.send(initialize);
      connector.send({ jsonrpc: "2.0", method: "notifications/initialized" });
      connector.sendLine(c.line);
      const before = gateway.stderr().split("Calling tool: wait_for_file\n").length;
      connector.send({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "wait_for_file", arguments: { file: release } } });
      connector.sendLine(c.line);
      connector.endInput();
      await waitFor(() => gateway.stderr().split("Calling tool: wait_for_file\n").length > before, "the call to reach the upstream");
      // Slower than the connector's wait for the gateway's end of the closing handshake (3 s), so that a
      // connector that wrongly thought nothing was owed has left without the reply.
      await Promise.race([connector.exited, new Promise((r) => setTimeout(r, 4_000))]);
      writeFileSync(release, "");
      assert.deepEqual(await withDeadline(connector.exited, "the connector to end"), { code: 0, signal: null });
      assert.ok(connector.has(2), "the slow reply came");
      assert.doesNotMatch(connector.stderr(), GAVE_UP, "it left because nothing more was owed, not after a silence");
      // The initialize reply, the slow reply, and whatever the gateway answered to the two lines.
      assert.equal(connector.lines().length, 2 + c.answers, connector.lines().join("\n"));
    } finally {
      connector.signal("SIGKILL");
    }
  });
}

test("a client that ended its input while the upstream never answers sees the connector leave once the gateway has been silent for a while", async () => {
  const { mark, client } = await clientWithUpstream("silent", hangs);
  const connector = realConnector(client);
  try {
    await startHangingCall(connector);
    const pgid = await upstreamGroup(mark);
    const ended = performance.now();
    connector.endInput();
    assert.deepEqual(await withDeadline(connector.exited, "the connector to end", 40_000), { code: 0, signal: null });
    const waited = performance.now() - ended;
    // Ten seconds of silence from the gateway, counted from the input's end at the earliest.
    assert.ok(waited >= 9_500, `left after ${waited} ms`);
    assert.match(connector.stderr(), GAVE_UP);
    assert.ok(!connector.has(2));
    // Its connection has ended, and with it the upstream.
    await waitFor(() => groupGone(pgid), "the upstream's process group to end");
  } finally {
    connector.signal("SIGKILL");
  }
});
