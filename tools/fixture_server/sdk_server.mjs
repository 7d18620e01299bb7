#!/usr/bin/env node
// The SDK's own Streamable HTTP server (McpServer, StreamableHTTPServerTransport and the SDK's example
// in-memory event store, so its POST streams are primed and replayed), for what only the real server shows.
// Binds 127.0.0.1 on a free port and prints "LISTENING <port>"; ends with its standard input.
//
// The tool `slow` answers once `--resumptions N` GETs (default 1) have resumed a stream of its session: a
// slow tool whose pace follows the client's. With `--list-changed-on-get N` the server adds the tool `late`,
// and so sends tools/list_changed, as soon as the N-th standalone GET stream of a session is open.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { InMemoryEventStore } from "@modelcontextprotocol/sdk/examples/shared/inMemoryEventStore.js";

const option = (name, otherwise) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : otherwise;
};
const resumptionsBeforeAnswer = option("--resumptions", 1);
const listChangedOnGet = option("--list-changed-on-get", 0);

function newSession() {
  const session = { resumptions: 0, standalone: 0, waiters: [] };
  const server = new McpServer({ name: "sdk-server", version: "1.0.0" });
  server.registerTool("slow", { description: "Answers after a few resumptions" }, async () => {
    const count = resumptionsBeforeAnswer;
    if (session.resumptions < count)
      await new Promise((resolve) => session.waiters.push({ count, resolve }));
    return { content: [{ type: "text", text: `answered after ${session.resumptions} resumptions` }] };
  });
  session.server = server;
  session.transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    eventStore: new InMemoryEventStore(),
    onsessioninitialized: (id) => sessions.set(id, session),
  });
  session.transport.onclose = () => sessions.delete(session.transport.sessionId);
  return session;
}

// Once a GET's answer has begun, its stream is registered with the transport and can carry messages.
function onceOpen(res, then) {
  const writeHead = res.writeHead;
  res.writeHead = function (...args) {
    const r = writeHead.apply(this, args);
    if (res.statusCode === 200) setImmediate(then);
    return r;
  };
}

const sessions = new Map();
const server = http.createServer(async (req, res) => {
  const sid = req.headers["mcp-session-id"];
  let session = sid ? sessions.get(sid) : undefined;
  if (sid && !session) {
    res.writeHead(404, { "content-type": "application/json" });
    res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
    return;
  }
  if (!session) {
    session = newSession();
    await session.server.connect(session.transport);
  }
  // The example store files the standalone stream's events under "_GET_stream": resuming that is no
  // resumption of a call.
  const resumed = req.headers["last-event-id"];
  if (req.method === "GET" && resumed && !resumed.startsWith("_GET_stream")) {
    const s = session;
    onceOpen(res, () => {
      s.resumptions++;
      s.waiters = s.waiters.filter((w) => (s.resumptions >= w.count ? (w.resolve(), false) : true));
    });
  } else if (req.method === "GET" && !resumed) {
    const s = session;
    onceOpen(res, () => {
      if (++s.standalone === listChangedOnGet)
        s.server.registerTool("late", { description: "Added while the session runs" }, async () => ({ content: [] }));
    });
  }
  await session.transport.handleRequest(req, res);
});
server.listen(0, "127.0.0.1", () => process.stdout.write(`LISTENING ${server.address().port}\n`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
