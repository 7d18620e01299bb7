// Real pieces for the end-to-end tests: the gateway under `cvdev serve`, catalogue set-up with
// `cvdev add-server` / `add-client`, and an MCP client (the SDK's Client with its stdio transport)
// that launches cv_connector.
import { spawn, execFile } from "node:child_process";
import { mkdtempSync, rmSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const run = promisify(execFile);

export const CVDEV = process.env.CVDEV;
export const CONNECTOR = process.env.CV_CONNECTOR;
export const SOURCE_DIR = process.env.CV_SOURCE_DIR;
if (!CVDEV || !CONNECTOR || !SOURCE_DIR) throw new Error("CVDEV, CV_CONNECTOR and CV_SOURCE_DIR must be set");

export const FIXTURE = path.join(SOURCE_DIR, "tools/fixture_server/fixture.mjs");
export const EVERYTHING = path.join(SOURCE_DIR, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");

export function tempDir() {
  return mkdtempSync(path.join(tmpdir(), "cv-e2e-"));
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

export async function cvdev(args, env = {}) {
  const { stdout } = await run(CVDEV, args, { env: { ...process.env, ...env }, timeout: 120_000 });
  return stdout.trim();
}

// Starts `cvdev serve` on a free loopback port and resolves once it listens.
export async function startGateway(dataDir) {
  const child = spawn(CVDEV, ["serve", "--data-dir", dataDir, "--listen", "127.0.0.1:0"], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  const port = await new Promise((resolve, reject) => {
    child.stderr.on("data", (d) => {
      err += d;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(err);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`gateway exited with ${code}: ${err}`)));
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    port,
    addr: `127.0.0.1:${port}`,
    child,
    stderr: () => err,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      return exited;
    },
  };
}

// An MCP client whose server is cv_connector pointed at the gateway.
export async function connectClient(gateway, clientId, { onStderr } = {}) {
  const transport = new StdioClientTransport({
    command: CONNECTOR,
    args: ["--client-id", clientId],
    env: { ...process.env, CORVALLEN_GATEWAY_ADDR: gateway.addr },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (d) => {
    stderr += d;
    onStderr?.(String(d));
  });
  const client = new Client({ name: "corvallen-e2e", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr, pid: () => transport.pid };
}

// Whether a live process has `marker` in its command line.
export function processWithMarker(marker) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    let cmd;
    try {
      cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
    } catch {
      continue;
    }
    if (cmd.includes(marker)) return Number(name);
  }
  return null;
}

// Process id, state and process group of every process, from /proc.
function processes() {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const [state, , pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      out.push({ pid: Number(name), state, pgrp: Number(pgrp) });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// The process group of the upstream child whose command line holds `mark`, once it runs.
export async function upstreamGroup(mark) {
  await waitFor(() => processWithMarker(mark), "the upstream child");
  const pid = processWithMarker(mark);
  return processes().find((p) => p.pid === pid).pgrp;
}

// No member of the group runs any more. An orphaned member that has exited may wait a while for
// init to reap it; it has ended all the same.
export function groupGone(pgrp) {
  return !processes().some((p) => p.pgrp === pgrp && p.state !== "Z" && p.state !== "X");
}

// Waits for a condition with a generous deadline (polling /proc has no event to wait on).
export async function waitFor(cond, what, limitMs = 20_000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Runs `fn` with a marker unique to this test run, for telling its processes apart.
export function marker(name) {
  return `cvmark-${name}-${process.pid}-${Math.random().toString(36).slice(2, 8)}`;
}

// A Streamable HTTP server-everything on a free port; resolves once it listens.
export async function startEverythingHttp() {
  const { createServer } = await import("node:net");
  const port = await new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
  const child = spawn(process.execPath, [EVERYTHING, "streamableHttp"], {
    env: { ...process.env, PORT: String(port) },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  await new Promise((resolve, reject) => {
    child.stderr.on("data", (d) => {
      err += d;
      if (err.includes("listening on port")) resolve();
    });
    child.on("exit", (code) => reject(new Error(`server-everything exited with ${code}: ${err}`)));
  });
  return {
    url: `http://127.0.0.1:${port}/mcp`,
    stop() {
      child.kill("SIGKILL");
    },
  };
}

// The fixture server over Streamable HTTP on a free port; resolves once it listens.
// `requests()` reads the requests it has been sent so far (the scenario's `requestLog`).
export async function startFixtureHttp(scenario = {}) {
  const log = path.join(mkdtempSync(path.join(tmpdir(), "cv-fixture-")), "requests.jsonl");
  const child = spawn(process.execPath, [FIXTURE, "--http"], {
    env: { ...process.env, FIXTURE_SCENARIO: JSON.stringify({ ...scenario, requestLog: log }) },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /LISTENING (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.once("exit", (code) => reject(new Error(`the fixture exited with ${code}`)));
  });
  return {
    url: `http://127.0.0.1:${port}/mcp`,
    requests() {
      let text = "";
      try { text = readFileSync(log, "utf8"); } catch { /* none yet */ }
      return text.split("\n").filter(Boolean).map((line) => JSON.parse(line));
    },
    // The session that the requests named first, once there is one, and whether it has been sent a DELETE.
    session() {
      return this.requests().find((r) => r.session)?.session ?? null;
    },
    deleted(session) {
      return this.requests().some((r) => r.method === "DELETE" && r.session === session);
    },
    stop() {
      child.kill("SIGKILL");
      rmSync(path.dirname(log), { recursive: true, force: true });
    },
  };
}

// A promise that fails after `limitMs` instead of hanging the test run.
export function withDeadline(promise, what, limitMs = 20_000) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), limitMs);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}
