// Gateway path figures, printed next to their goals: MCP client -> cv_connector -> /ws -> proxy ->
// stdio fixture, against the same client talking stdio to the same fixture directly.
//
//   node bench/gateway/bench.mjs --build BUILD [--calls N] [--seconds S] [--only PARTS] [--hold S]
//
// PARTS is a comma list of latency, peers, syscalls, big, throughput, isolation, first, memory (default: all).
// The peers part runs two npm proxies over the same fixture as black boxes in the same run: a supergateway
// pair (stdio to Streamable HTTP and back, the same topology as connector and gateway) and mcp-proxy
// (Streamable HTTP, one hop fewer). The syscalls part counts with `perf stat` on the gateway and connector.
// --hold S keeps the gateway and one connected client idle for S seconds before the parts run, so
// that a profiler can attach to the printed gateway pid.
//
// Figures, not a test: nothing here fails on a missed goal.
import { spawn, execFile } from "node:child_process";
import { setMaxListeners } from "node:events";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { connect as netConnect, createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const run = promisify(execFile);
// The SDK's Streamable HTTP client adds an abort listener per request to one signal; only the warning goes.
setMaxListeners(1e6);
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const build = path.resolve(opt("--build", "build/bench"));
const CALLS = Number(opt("--calls", 2000));
const ONLY = opt("--only", "");
const want = (part) => ONLY === "" || ONLY.split(",").includes(part);
const HOLD = Number(opt("--hold", 0));
const SECONDS = Number(opt("--seconds", 3));
const CVDEV = path.join(build, "tools/cvdev/cvdev");
const CONNECTOR = path.join(build, "bin/cv_connector");
const FIXTURE = path.join(root, "tools/fixture_server/fixture.mjs");
const TINY_UPSTREAM = path.join(root, "bench/gateway/tiny_upstream.sh");
const BIN = path.join(root, "node_modules/.bin");
const FIXTURE_TOOLS = JSON.stringify({ tools: [{ name: "echo", inputSchema: { type: "object" } },
  { name: "hang", inputSchema: { type: "object" } }], prompts: 0, resources: 0, templates: 0 });

const dir = mkdtempSync(path.join(tmpdir(), "cv-bench-gateway-"));
const cvdev = async (a) => (await run(CVDEV, a, { timeout: 120_000 })).stdout.trim();
const now = () => Number(process.hrtime.bigint()) / 1e3;  // microseconds

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}
function summary(samples) {
  const s = [...samples].sort((a, b) => a - b);
  return { p50: quantile(s, 0.5), p99: quantile(s, 0.99), max: s[s.length - 1] };
}
const us = (v) => `${v.toFixed(0)} µs`;
const ms = (v) => `${(v / 1000).toFixed(2)} ms`;
function line(name, value, goal, ok) {
  const verdict = ok === undefined ? "" : ok ? "  [meets goal]" : "  [misses goal]";
  console.log(`${name.padEnd(58)} ${value.padStart(14)}   goal ${goal}${verdict}`);
}

async function startGateway() {
  const child = spawn(CVDEV, ["serve", "--data-dir", dir, "--listen", "127.0.0.1:0"], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  const port = await new Promise((resolve, reject) => {
    child.stderr.on("data", (d) => {
      err += d;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(err);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (c) => reject(new Error(`gateway exited ${c}: ${err}`)));
  });
  return { port, addr: `127.0.0.1:${port}`, pid: child.pid, stop: () => child.kill("SIGTERM") };
}

async function gatewayClient(gw, clientId) {
  const transport = new StdioClientTransport({
    command: CONNECTOR, args: ["--client-id", clientId], env: { ...process.env, CORVALLEN_GATEWAY_ADDR: gw.addr },
  });
  const client = new Client({ name: "bench", version: "1" });
  await client.connect(transport);
  client.connectorPid = transport.pid;
  return client;
}

async function directClient() {
  const transport = new StdioClientTransport({ command: process.execPath, args: [FIXTURE],
    env: { ...process.env, FIXTURE_SCENARIO: FIXTURE_TOOLS } });
  const client = new Client({ name: "bench", version: "1" });
  await client.connect(transport);
  return client;
}

async function timeCalls(client, n, name, args) {
  const samples = [];
  for (let i = 0; i < n; i++) {
    const t0 = now();
    await client.callTool({ name, arguments: args });
    samples.push(now() - t0);
  }
  return samples;
}

// CPU time (user + system) a process has used, in ms; steadier than wall time on a busy machine.
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
  return (Number(fields[11]) + Number(fields[12])) * 10;  // utime, stime in 100 Hz ticks
}

function rssKb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(m[1]);
}

// Context switches of every thread of a process so far: the waits it made (voluntary) and the times
// another process took its core (involuntary, which depend on the machine's load, not on the code).
function contextSwitches(pid) {
  const total = { voluntary: 0, involuntary: 0 };
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, "utf8");
      total.voluntary += Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
      total.involuntary += Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
    } catch {
      // the thread ended meanwhile
    }
  }
  return total;
}

// System calls and context switches of `pid` while `work` runs, counted by perf; null without perf.
async function perfCount(pid, work) {
  const out = path.join(dir, `perf-${pid}.csv`);
  const perf = spawn("perf", ["stat", "-x", ",", "-o", out, "-e", "raw_syscalls:sys_enter,context-switches", "-p", String(pid)],
    { stdio: "ignore" });
  const failed = await Promise.race([new Promise((r) => perf.once("error", () => r(true))),
    new Promise((r) => setTimeout(() => r(false), 500))]);  // perf has attached by then
  if (failed) {
    await work();
    return null;
  }
  await work();
  const ended = new Promise((r) => perf.once("exit", r));
  perf.kill("SIGINT");
  await ended;
  const counts = {};
  for (const row of readFileSync(out, "utf8").split("\n")) {
    const [value, , event] = row.split(",");
    if (event) counts[event] = Number(value);
  }
  const syscalls = counts["raw_syscalls:sys_enter"];
  const switches = counts["context-switches"];
  return Number.isFinite(syscalls) && Number.isFinite(switches) ? { syscalls, switches } : null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, what) {
  let exited = false;
  child.once("exit", () => { exited = true; });
  for (let i = 0; i < 300 && !exited; i++) {
    const up = await new Promise((r) => {
      const s = netConnect(port, "127.0.0.1");
      s.once("connect", () => { s.destroy(); r(true); });
      s.once("error", () => r(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not start listening`);
}

const fixtureEnv = () => ({ ...process.env, FIXTURE_SCENARIO: FIXTURE_TOOLS });

// A peer proxy in front of the stdio fixture: `connect()` makes an MCP client through it.
async function startPeer(name) {
  const port = await freePort();
  let server;
  let connect;
  if (name === "supergateway") {
    server = spawn(path.join(BIN, "supergateway"), ["--stdio", `${process.execPath} ${FIXTURE}`, "--outputTransport",
      "streamableHttp", "--stateful", "--port", String(port), "--logLevel", "none"], { stdio: "ignore", env: fixtureEnv() });
    connect = async () => {
      const transport = new StdioClientTransport({ command: path.join(BIN, "supergateway"),
        args: ["--streamableHttp", `http://127.0.0.1:${port}/mcp`, "--logLevel", "none"] });
      const client = new Client({ name: "bench", version: "1" });
      await client.connect(transport);
      return client;
    };
  } else {
    server = spawn(path.join(BIN, "mcp-proxy"), ["--host", "127.0.0.1", "--port", String(port), "--server", "stream",
      "--", process.execPath, FIXTURE], { stdio: "ignore", env: fixtureEnv() });
    connect = async () => {
      const client = new Client({ name: "bench", version: "1" });
      await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
      return client;
    };
  }
  await waitForPort(port, server, name);
  return { name, connect, stop: () => server.kill("SIGTERM") };
}

// Calls per second of `clients` calling the small echo at once for SECONDS.
async function throughput(clients) {
  await Promise.all(clients.map((c) => timeCalls(c, 20, "echo", { message: "hello" })));
  const deadline = now() + SECONDS * 1e6;
  const counts = await Promise.all(clients.map(async (c) => {
    let k = 0;
    while (now() < deadline) {
      await c.callTool({ name: "echo", arguments: { message: "hello" } });
      k++;
    }
    return k;
  }));
  return counts.reduce((a, b) => a + b, 0) / SECONDS;
}

// A bare WebSocket connection that sends one initialize and then stays idle.
function idleConnection(port, clientId) {
  return new Promise((resolve, reject) => {
    const sock = netConnect(port, "127.0.0.1");
    sock.on("error", reject);
    sock.once("connect", () => {
      sock.write(`GET /ws?client_id=${clientId} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      const body = Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: {
        protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "idle", version: "1" } } }));
      const head = Buffer.from([0x81, 0x80 | 126, body.length >> 8, body.length & 255, 0, 0, 0, 0]);
      let got = "";
      sock.on("data", (d) => {
        got += d.toString("latin1");
        if (got.includes("HTTP/1.1 101") && !sock.sentInit) {
          sock.sentInit = true;
          sock.write(Buffer.concat([head, body]));
        }
        if (got.includes('"id":1')) resolve(sock);
      });
    });
  });
}

let ourAdded;

async function main() {
  console.log(`gateway bench: ${CALLS} sequential calls per path, ${SECONDS} s per throughput round`);
  const fixtureId = await cvdev(["add-server", "--data-dir", dir, "--name", "fixture", "--stdio", `node ${FIXTURE}`,
    "--env", `FIXTURE_SCENARIO=${FIXTURE_TOOLS}`]);
  const clientId = await cvdev(["add-client", "--data-dir", dir, "--name", "bench", "--config-path", `${dir}/c.json`,
    "--server", fixtureId]);
  const emptyId = await cvdev(["add-client", "--data-dir", dir, "--name", "idle", "--config-path", `${dir}/i.json`]);
  const gw = await startGateway();

  const direct = await directClient();
  const through = await gatewayClient(gw, clientId);
  const small = { message: "hello" };
  if (HOLD > 0) {
    console.log(`gateway pid ${gw.pid}, holding ${HOLD} s`);
    await new Promise((r) => setTimeout(r, HOLD * 1000));
  }

  // 1. Added latency, small tools/call, sequential, warm.
  if (want("latency")) {
  await timeCalls(direct, 300, "echo", small);
  await timeCalls(through, 300, "echo", small);
  const d = summary(await timeCalls(direct, CALLS, "echo", small));
  const cpu0 = cpuMs(gw.pid);
  const cs0 = contextSwitches(gw.pid);
  const g = summary(await timeCalls(through, CALLS, "echo", small));
  const cpuSmall = ((cpuMs(gw.pid) - cpu0) * 1000) / CALLS;
  const cs1 = contextSwitches(gw.pid);
  const csWaits = (cs1.voluntary - cs0.voluntary) / CALLS;
  const csPreempted = (cs1.involuntary - cs0.involuntary) / CALLS;
  ourAdded = g.p50 - d.p50;
  line("small tools/call, direct stdio p50 / p99", `${us(d.p50)} / ${us(d.p99)}`, "(reference)");
  line("small tools/call, through the gateway p50 / p99", `${us(g.p50)} / ${us(g.p99)}`, "(measured)");
  line("added latency p50", us(g.p50 - d.p50), "<= 150 µs", g.p50 - d.p50 <= 150);
  line("added latency p99", us(g.p99 - d.p99), "<= 1 ms", g.p99 - d.p99 <= 1000);
  line("small tools/call, gateway CPU per call", us(cpuSmall), "(figure)");
  line("small tools/call, gateway context switches per call (/proc): waits / preempted",
    `${csWaits.toFixed(2)} / ${csPreempted.toFixed(2)}`, "(figure)");
  }

  // 1b. The peer proxies over the same fixture, measured beside the gateway in this run.
  if (want("peers")) {
    if (ourAdded === undefined) {
      await timeCalls(direct, 300, "echo", small);
      await timeCalls(through, 300, "echo", small);
      const d = summary(await timeCalls(direct, CALLS, "echo", small));
      ourAdded = summary(await timeCalls(through, CALLS, "echo", small)).p50 - d.p50;
    }
    let best = Infinity;
    for (const name of ["supergateway", "mcp-proxy"]) {
      const peer = await startPeer(name);
      try {
        const client = await peer.connect();
        await timeCalls(client, 300, "echo", small);
        const d = summary(await timeCalls(direct, CALLS, "echo", small));
        const p = summary(await timeCalls(client, CALLS, "echo", small));
        const eight = await throughput(await Promise.all(Array.from({ length: 8 }, () => peer.connect())));
        line(`${name}: added p50 / calls/s with 8 clients`, `${us(p.p50 - d.p50)} / ${eight.toFixed(0)}`, "(peer)");
        best = Math.min(best, p.p50 - d.p50);
        await client.close();
      } finally {
        peer.stop();
      }
    }
    line("best peer's added p50 / ours", `${(best / ourAdded).toFixed(1)}x`, ">= 8x", best / ourAdded >= 8);
  }

  // 1c. System calls and context switches per small call, in the gateway and in the connector.
  if (want("syscalls")) {
    // Enough calls that the counter's own attach and the loops' idle timers do not show per call.
    const n = 5000;
    await timeCalls(through, 100, "echo", small);
    const counted = {};
    for (const [who, pid] of [["gateway", gw.pid], ["connector", through.connectorPid]]) {
      counted[who] = await perfCount(pid, () => timeCalls(through, n, "echo", small));
    }
    if (!counted.gateway || !counted.connector) {
      line("system calls per call", "no perf", "(needs linux-perf)");
    } else {
      const g = counted.gateway;
      const c = counted.connector;
      line("gateway system calls / context switches per call", `${(g.syscalls / n).toFixed(2)} / ${(g.switches / n).toFixed(2)}`,
        "<= 10 / <= 2", g.syscalls / n <= 10 && g.switches / n <= 2);
      line("connector system calls / context switches per call",
        `${(c.syscalls / n).toFixed(2)} / ${(c.switches / n).toFixed(2)}`, "<= 6 syscalls", c.syscalls / n <= 6);
    }
  }

  // 2. A 1 MiB tool result (the fixture echoes its arguments back).
  if (want("big")) {
  const big = { message: "x".repeat(1 << 20) };
  await timeCalls(direct, 5, "echo", big);
  await timeCalls(through, 5, "echo", big);
  const dBig = summary(await timeCalls(direct, 40, "echo", big));
  const cpu0 = cpuMs(gw.pid);
  const gBig = summary(await timeCalls(through, 40, "echo", big));
  const cpuBig = (cpuMs(gw.pid) - cpu0) / 40;
  line("1 MiB result, direct / gateway p50", `${ms(dBig.p50)} / ${ms(gBig.p50)}`, "(reference)");
  line("1 MiB result, added p50", ms(gBig.p50 - dBig.p50), "<= 15 ms", gBig.p50 - dBig.p50 <= 15000);
  line("1 MiB result, gateway CPU per call", `${cpuBig.toFixed(1)} ms`, "(figure)");
  }
  await direct.close();

  // 3. Throughput with 1, 8 and 64 connections, each with its own upstream; 8 direct clients for reference,
  // in rounds that alternate with the gateway's, so that a change in the machine's load meets both alike.
  for (const n of want("throughput") ? [1, 8, 64] : []) {
    const clients = await Promise.all(Array.from({ length: n }, () => gatewayClient(gw, clientId)));
    if (n !== 8) {
      const rate = await throughput(clients);
      await Promise.all(clients.map((c) => c.close()));
      line(`throughput, ${n} connection(s)`, `${rate.toFixed(0)} calls/s`, "(figure)");
      continue;
    }
    const directs = await Promise.all(Array.from({ length: n }, () => directClient()));
    const ROUNDS = 3;
    let rate = 0;
    let directRate = 0;
    for (let r = 0; r < ROUNDS; r++) {
      rate += (await throughput(clients)) / ROUNDS;
      directRate += (await throughput(directs)) / ROUNDS;
    }
    await Promise.all([...clients, ...directs].map((c) => c.close()));
    line(`throughput, 8 connections / 8 direct clients`, `${rate.toFixed(0)} / ${directRate.toFixed(0)} calls/s`, "(figure)");
    line("  throughput of 8 against direct", `${((100 * rate) / directRate).toFixed(0)} %`, ">= 80 %",
      rate >= 0.8 * directRate);
  }

  // 4. A connection running a long tool delays no other connection.
  if (want("isolation")) {
    const other = await gatewayClient(gw, clientId);
    const busy = await gatewayClient(gw, clientId);
    await timeCalls(other, 50, "echo", small);
    const base = summary(await timeCalls(other, 500, "echo", small));
    void busy.callTool({ name: "hang", arguments: {} }, undefined, { timeout: 60_000 }).catch(() => {});
    const during = [];
    const until = now() + 5e6;
    while (now() < until) {
      const t0 = now();
      await other.ping();
      during.push(now() - t0);
    }
    const pingBase = summary(await timeCalls(other, 1, "echo", small));
    void pingBase;
    const dur = summary(during);
    line("ping on another connection during a 5 s tool, max", us(dur.max), "(figure)");
    line("  its p99 against the idle echo p99", `${us(dur.p99)} vs ${us(base.p99)}`, "(figure)");
    line("delay added to another connection's ping (max - idle p50)", ms(Math.max(0, dur.max - base.p50)), "<= 5 ms",
      dur.max - base.p50 <= 5000);
    await busy.close().catch(() => {});
    await other.close();
  }

  // 5. First-message latency against the number of stdio servers.
  for (const n of want("first") ? [1, 3, 5] : []) {
    const ids = [];
    for (let i = 0; i < n; i++) {
      ids.push(await cvdev(["add-server", "--data-dir", dir, "--name", `f${n}-${i}`, "--stdio", `node ${FIXTURE}`,
        "--env", `FIXTURE_SCENARIO=${FIXTURE_TOOLS}`]));
    }
    const cid = await cvdev(["add-client", "--data-dir", dir, "--name", `first${n}`, "--config-path", `${dir}/f${n}.json`,
      ...ids.flatMap((id) => ["--server", id])]);
    const rounds = 3;
    let viaGateway = 0;
    let upstreamOnly = 0;
    for (let r = 0; r < rounds; r++) {
      let t0 = now();
      const c = await gatewayClient(gw, cid);
      viaGateway += now() - t0;
      await c.close();
      t0 = now();
      for (let i = 0; i < n; i++) {
        const dc = await directClient();
        await dc.close();
      }
      upstreamOnly += now() - t0;
    }
    viaGateway /= rounds;
    upstreamOnly /= rounds;
    line(`first message with ${n} stdio server(s): gateway / upstreams alone`, `${ms(viaGateway)} / ${ms(upstreamOnly)}`,
      "(figure)");
    line(`  added by the gateway path (${n})`, ms(viaGateway - upstreamOnly), "<= 5 ms", viaGateway - upstreamOnly <= 5000);
  }

  // 6. Gateway memory per open idle connection, without upstreams and with one small stdio upstream each, on
  // a fresh gateway: memory that earlier parts freed would otherwise be reused and hide the growth.
  if (want("memory")) {
    const fresh = await startGateway();
    const tinyId = await cvdev(["add-server", "--data-dir", dir, "--name", "tiny", "--stdio", `sh ${TINY_UPSTREAM}`]);
    const tinyClient = await cvdev(["add-client", "--data-dir", dir, "--name", "tiny", "--config-path", `${dir}/t.json`,
      "--server", tinyId]);
    for (const [what, id, N] of [["one stdio upstream", tinyClient, 200], ["no upstream", emptyId, 500]]) {
      await idleConnection(fresh.port, id).then((s) => s.destroy());  // the first connection's one-time costs
      const before = rssKb(fresh.pid);
      const socks = [];
      for (let i = 0; i < N; i++) socks.push(await idleConnection(fresh.port, id));
      const after = rssKb(fresh.pid);
      const per = ((after - before) * 1024) / N;
      line(`gateway memory per idle connection, ${what} (${N} open)`, `${(per / 1024).toFixed(1)} KB`, "<= 100 KB",
        per <= 100 * 1024);
      for (const s of socks) s.destroy();
    }
    fresh.stop();
  }

  await through.close();
  gw.stop();
}

try {
  await main();
} finally {
  rmSync(dir, { recursive: true, force: true });
}
process.exit(0);
