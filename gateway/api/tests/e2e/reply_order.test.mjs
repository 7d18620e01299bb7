// A reply never overtakes the notifications its upstream sent before it: MCP clients treat progress
// that arrives after the reply to its request as a protocol fault.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { CONNECTOR, FIXTURE, cvdev, marker, removeDir, startGateway, tempDir, waitFor } from "./lib.mjs";

let dir;
let gateway;
let clientId;
before(async () => {
  dir = tempDir();
  const data = ["--data-dir", dir];
  const server = await cvdev(["add-server", ...data, "--name", "progress", "--stdio",
    `node ${FIXTURE} ${marker("progress")}`,
    "--env", `FIXTURE_SCENARIO=${JSON.stringify({ tools: [{ name: "emit", inputSchema: { type: "object" } }] })}`]);
  clientId = await cvdev(["add-client", ...data, "--name", "ordered", "--config-path", `${dir}/ordered.json`,
    "--server", server]);
  gateway = await startGateway(dir);
});
after(async () => {
  await gateway?.stop();
  if (dir) removeDir(dir);
});

test("every round's progress reaches the client before the reply to its call", async () => {
  const ROUNDS = 30;
  const PER_ROUND = 100;
  const connector = spawn(CONNECTOR, ["--client-id", clientId], {
    env: { ...process.env, CORVALLEN_GATEWAY_ADDR: gateway.addr },
    stdio: ["pipe", "pipe", "ignore"],
  });
  const lines = [];
  let partial = "";
  connector.stdout.on("data", (d) => {
    const parts = (partial + d).split("\n");
    partial = parts.pop();
    for (const p of parts) lines.push(JSON.parse(p));
  });
  const send = (m) => connector.stdin.write(JSON.stringify(m) + "\n");
  const replied = (id) => waitFor(() => lines.some((m) => m.id === id), `the reply to ${id}`);
  try {
    send({ jsonrpc: "2.0", id: 0, method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "order", version: "1" } } });
    await replied(0);
    send({ jsonrpc: "2.0", method: "notifications/initialized" });
    // The upstream writes its progress and then its reply, in one burst per round.
    for (let round = 1; round <= ROUNDS; round++) {
      const messages = Array.from({ length: PER_ROUND }, (_, i) => ({ jsonrpc: "2.0", method: "notifications/progress",
        params: { progressToken: `r${round}`, progress: i + 1, total: PER_ROUND } }));
      send({ jsonrpc: "2.0", id: round, method: "tools/call",
        params: { name: "emit", arguments: { messages }, _meta: { progressToken: `r${round}` } } });
      await replied(round);
    }
    // One more exchange, so that any straggler of the last round has arrived.
    send({ jsonrpc: "2.0", id: ROUNDS + 1, method: "ping" });
    await replied(ROUNDS + 1);
  } finally {
    connector.stdin.end();
  }

  const answered = new Set();
  const late = new Map();
  const seen = new Map();
  for (const m of lines) {
    if (m.id !== undefined) {
      answered.add(m.id);
      continue;
    }
    assert.equal(m.method, "notifications/progress");
    const round = Number(m.params.progressToken.slice(1));
    seen.set(round, (seen.get(round) ?? 0) + 1);
    if (answered.has(round)) late.set(round, (late.get(round) ?? 0) + 1);
  }
  assert.deepEqual(Object.fromEntries(late), {}, "progress after the reply, by round");
  for (let round = 1; round <= ROUNDS; round++) assert.equal(seen.get(round), PER_ROUND, `round ${round}`);
});
