// Peers of the sign-in tests: our own authorization server (tools/oauth_as), the SDK's OAuth example
// server, the stub browser opener, and `cvdev` runs against a data directory.
import { spawn, execFile } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";
import { promisify } from "node:util";
import { CVDEV, SOURCE_DIR, tempDir } from "../../../api/tests/e2e/lib.mjs";

const run = promisify(execFile);
export const STUB_DIR = path.join(SOURCE_DIR, "tools/oauth_as");
const SDK_EXAMPLE = path.join(SOURCE_DIR,
  "node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js");

function waitForLine(child, pattern, what) {
  let out = "";
  return new Promise((resolve, reject) => {
    const onData = (d) => {
      out += d;
      const m = pattern.exec(out);
      if (m) resolve(m);
    };
    child.stdout.on("data", onData);
    child.on("exit", (code) => reject(new Error(`${what} exited with ${code}: ${out}`)));
  });
}

// Our authorization server with its MCP endpoint, on a free loopback port.
export async function startAuthServer() {
  const child = spawn(process.execPath, [path.join(STUB_DIR, "server.mjs")], { stdio: ["ignore", "pipe", "inherit"] });
  const [, port] = await waitForLine(child, /listening on (\d+)/, "the authorization server");
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    url: `${base}/mcp`,
    async stats() {
      return (await fetch(`${base}/__stats`)).json();
    },
    async revoke() {
      await fetch(`${base}/__revoke`, { method: "POST" });
    },
    async mode(m) {
      await fetch(`${base}/__mode`, { method: "POST", body: JSON.stringify(m) });
    },
    stop() {
      child.kill("SIGKILL");
    },
  };
}

async function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

// The SDK's example server with --oauth: MCP and its demo authorization server on two free ports.
export async function startSdkExample() {
  const [mcpPort, authPort] = [await freePort(), await freePort()];
  const child = spawn(process.execPath, [SDK_EXAMPLE, "--oauth"], {
    env: { ...process.env, MCP_PORT: String(mcpPort), MCP_AUTH_PORT: String(authPort) },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await waitForLine(child, new RegExp(`listening on port ${mcpPort}[\\s\\S]*listening on port ${authPort}|` +
    `listening on port ${authPort}[\\s\\S]*listening on port ${mcpPort}`), "the SDK example server");
  return { url: `http://localhost:${mcpPort}/mcp`, stop: () => child.kill("SIGKILL") };
}

// Environment for cvdev with the stub opener first on PATH; `mode` "follow" signs in, "fail" fails as
// an opener with no display does, anything else only records the URL. `null` leaves no opener on PATH
// at all.
export function browserEnv(dir, mode) {
  const log = path.join(dir, "browser.log");
  const { DISPLAY, WAYLAND_DISPLAY, ...env } = process.env;
  if (mode === null) return { env: { ...env, PATH: mkdtempSync(path.join(dir, "empty-")) }, opened: () => [] };
  return {
    env: { ...env, PATH: `${STUB_DIR}:${env.PATH}`, XDG_STUB_MODE: mode, XDG_STUB_LOG: log },
    opened: () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
  };
}

// cvdev with a result: {ok, out, err}.
export async function cvdevRun(args, env) {
  try {
    const { stdout, stderr } = await run(CVDEV, args, { env, timeout: 120_000 });
    return { ok: true, out: stdout.trim(), err: stderr };
  } catch (e) {
    return { ok: false, out: e.stdout?.trim() ?? "", err: e.stderr ?? String(e) };
  }
}

export function discover(dir, url, env) {
  return cvdevRun(["discover", "--data-dir", dir, "--http", url], env);
}

export async function sql(dir, statement) {
  const { stdout } = await run("sqlite3", [path.join(dir, "database/gateway.db"), statement]);
  return stdout.trim();
}

// Makes every stored access token look expired, so the next use refreshes it.
export function expireTokens(dir) {
  return sql(dir, "UPDATE oauth_credentials SET credentials = json_set(credentials, '$.token_received_at', 0)");
}

export { tempDir };
