#!/usr/bin/env node
// Scriptable MCP server for tests and benchmarks: stdio by default, Streamable HTTP with --http.
// Behaviour comes from the JSON text in FIXTURE_SCENARIO (see README.md beside this file).
// It binds 127.0.0.1 only and prints "LISTENING <port>" on stdout once the HTTP server is up.
import http from "node:http";
import https from "node:https";
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";

const sc = JSON.parse(process.env.FIXTURE_SCENARIO || "{}");
const httpMode = process.argv.includes("--http");

const state = {
  initialize: null,
  methods: [],
  requests: [],   // HTTP: one entry per request {method, path, headers, at}, `at` in ms since start
  grandchild: null,
};

function items(kind, n, make) {
  if (Array.isArray(sc[kind])) return sc[kind];
  const count = typeof sc[kind] === "number" ? sc[kind] : n;
  return Array.from({ length: count }, (_, i) => make(i));
}
let tools = items("tools", 2, (i) => ({ name: `tool${i}`, description: `Tool ${i}`, inputSchema: { type: "object" } }));
tools = tools.concat([{ name: "echo", inputSchema: { type: "object" } }].filter(() => sc.echoTool !== false && !Array.isArray(sc.tools)));
const prompts = items("prompts", 1, (i) => ({ name: `prompt${i}`, arguments: [{ name: "topic", required: false }] }));
const resources = items("resources", 1, (i) => ({ uri: `fixture://r/${i}`, name: `r${i}`, mimeType: "text/plain" }));
const templates = items("templates", 1, (i) => ({ uriTemplate: `fixture://t/${i}/{id}`, name: `t${i}` }));
const capabilities = sc.capabilities ?? { tools: { listChanged: true }, prompts: {}, resources: { subscribe: true } };
const pageSize = sc.pageSize ?? 0;

if (sc.pidFile) fs.writeFileSync(sc.pidFile, String(process.pid));

if (sc.spawnGrandchild) {
  const c = spawn(process.execPath, ["-e", "setInterval(() => {}, 1e6)"], { stdio: "ignore" });
  state.grandchild = c.pid;
}

function page(list, key, params) {
  const start = params?.cursor ? Number(String(params.cursor).replace(/^c/, "")) : 0;
  if (!pageSize) return { [key]: list };
  const out = { [key]: list.slice(start, start + pageSize) };
  if (sc.repeatCursor) out.nextCursor = "c0";
  else if (start + pageSize < list.length) out.nextCursor = `c${start + pageSize}`;
  return out;
}

function notification(i) {
  const kinds = sc.floodKinds ?? ["progress"];
  const k = kinds[i % kinds.length];
  switch (k) {
    case "progress": return { jsonrpc: "2.0", method: "notifications/progress", params: { progressToken: "t", progress: i, total: 1000 } };
    case "tools": return { jsonrpc: "2.0", method: "notifications/tools/list_changed" };
    case "message": return { jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: `m${i}` } };
    default: return { jsonrpc: "2.0", method: k, params: { i } };
  }
}

// Server-to-client requests wait here for the client's answer.
let nextServerId = 1000;
const pendingServer = new Map();
function requestClient(emit, method, params) {
  const id = nextServerId++;
  return new Promise((resolve) => {
    pendingServer.set(id, resolve);
    emit({ jsonrpc: "2.0", id, method, ...(params ? { params } : {}) });
  });
}

const ok = (id, result) => ({ jsonrpc: "2.0", id, result });
const fail = (id, error) => ({ jsonrpc: "2.0", id, error });
const never = new Promise(() => {});

// Handles one message; `emit` sends a server-initiated message on the current channel.
// Resolves to the response, or null for notifications and client answers.
async function handle(msg, emit, rawEmit) {
  if (msg.method === undefined) {
    const resolve = pendingServer.get(msg.id);
    if (resolve) { pendingServer.delete(msg.id); resolve(msg); }
    return null;
  }
  state.methods.push(msg.method);
  const { id, method, params } = msg;
  const errors = sc.errors ?? {};
  if (sc.crashOn === method) process.exit(3);
  if (errors[method]) return id === undefined ? null : fail(id, errors[method]);
  if (sc.silentOn?.includes(method)) return never;
  if (sc.results && method in sc.results) return id === undefined ? null : ok(id, sc.results[method]);
  const flood = (n) => { for (let i = 0; i < n; i++) emit(notification(i)); };
  switch (method) {
    case "initialize":
      state.initialize = params;
      if (sc.silent || (sc.silentIfFile && fs.existsSync(sc.silentIfFile))) return never;
      if (sc.garbage) { rawEmit(Buffer.from("this is not json\n")); rawEmit(Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x7d, 0x0a])); }
      flood(sc.floodBeforeInit ?? 0);
      return ok(id, {
        protocolVersion: sc.protocolVersion ?? params.protocolVersion,
        capabilities,
        serverInfo: { name: "fixture", version: "1.0.0" },
      });
    case "notifications/initialized":
      flood(sc.floodAfterInitialized ?? 0);
      return null;
    case "ping": return ok(id, {});
    case "tools/list": flood(sc.floodOnList ?? 0); return ok(id, page(tools, "tools", params));
    case "prompts/list": return ok(id, page(prompts, "prompts", params));
    case "resources/list": return ok(id, page(resources, "resources", params));
    case "resources/templates/list": return ok(id, page(templates, "resourceTemplates", params));
    case "prompts/get":
      return ok(id, { messages: [{ role: "user", content: { type: "text", text: JSON.stringify(params) } }] });
    case "resources/read":
      return ok(id, { contents: [{ uri: params.uri, mimeType: "text/plain", text: `read ${params.uri}` }] });
    case "tools/call": {
      const args = params?.arguments ?? {};
      switch (params?.name) {
        case "echo": return ok(id, { content: [{ type: "text", text: JSON.stringify(params) }] });
        case "dump": {
          const { ...env } = process.env;
          return ok(id, { content: [], structuredContent: {
            initialize: state.initialize, env, methods: state.methods, requests: state.requests,
            pid: process.pid, ppid: process.ppid, grandchild: state.grandchild,
          } });
        }
        case "fail": return fail(id, { code: -32602, message: "Bad things", data: { x: 1, reason: "scripted" } });
        case "notify": {
          flood(args.count ?? 1);
          const reply = ok(id, { content: [{ type: "text", text: "notified" }] });
          // Written once everything is handed to the pipe: the reader may still be far behind.
          if (args.markFile) { emit(reply); process.stdout.write("", () => fs.writeFileSync(args.markFile, "done")); return null; }
          return reply;
        }
        case "crash": process.exit(3); break;
        case "close": setImmediate(() => process.stdout.end(() => process.exit(0))); return never;
        case "garbage":
          rawEmit(Buffer.from("garbage line\n"));
          rawEmit(Buffer.from([0xc3, 0x28, 0x0a]));
          return ok(id, { content: [{ type: "text", text: "after garbage" }] });
        case "deep":
          rawEmit(Buffer.from("[".repeat(200000) + "]".repeat(200000) + "\n"));
          return ok(id, { content: [{ type: "text", text: "after a deep line" }] });
        case "ask_client": {
          const ping = await requestClient(emit, "ping");
          const other = await requestClient(emit, "sampling/createMessage", { messages: [] });
          return ok(id, { content: [], structuredContent: { ping, other } });
        }
        case "hang":
          // `markFile` tells a test that the call has arrived.
          if (args.markFile) fs.writeFileSync(args.markFile, "called");
          return never;
        case "wait_for_file": {
          // Answers once `args.file` exists, so a test decides when the call ends.
          const there = () => fs.existsSync(args.file);
          if (!there()) {
            await new Promise((resolve) => {
              const watcher = fs.watch(path.dirname(args.file), () => { if (there()) { watcher.close(); resolve(); } });
              if (there()) { watcher.close(); resolve(); }
            });
          }
          return ok(id, { content: [{ type: "text", text: "the file is there" }] });
        }
        case "garbled":  // an answer cut short: the id is there, the rest is not
          rawEmit(Buffer.from(`{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":{"content":[{"type":"text","text":"cut\n`));
          return never;
        case "emit": for (const m of args.messages ?? []) emit(m); return ok(id, { content: [{ type: "text", text: "emitted" }] });
        case "set_tools": tools = args.tools ?? []; return ok(id, { content: [{ type: "text", text: "tools set" }] });
        default: return fail(id, { code: -32602, message: `Unknown tool ${params?.name}` });
      }
    }
    default:
      return id === undefined ? null : fail(id, { code: -32601, message: "Method not found" });
  }
}

if (!httpMode) {
  const write = (m) => process.stdout.write(JSON.stringify(m) + "\n");
  const rawWrite = (b) => process.stdout.write(b);
  let buf = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => {
    buf += chunk;
    let nl;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (!line.trim()) continue;
      let msg;
      try { msg = JSON.parse(line); } catch { continue; }
      handle(msg, write, rawWrite).then((r) => { if (r) write(r); });
    }
  });
  process.stdin.on("end", () => process.exit(0));
} else {
  let sessionId = null;
  let getStream = null;
  let nextSession = 1;
  const auth = sc.auth;
  const sse = (res, m) => res.write(`event: message\ndata: ${JSON.stringify(m)}\n\n`);
  // Resumable streams: a call's events by stream, replayed to a GET that names the last one seen.
  const resume = sc.resume;
  const streams = new Map();
  let nextStream = 1;
  let getCuts = sc.getCuts ?? 0;
  let getOpens = 0;
  const getAnswers = [...(sc.getAnswers ?? [])];
  // A priming event: a place to resume from and no message, sent on POST streams only, as the SDK's
  // server with an event store does. `retry: 0` unless the scenario's `resume` names another delay, or none.
  const retry = resume ? resume.retry : 0;
  const prime = (res, id) => res.write(`id: ${id}\n${retry === undefined ? "" : `retry: ${retry}\n`}data:\n\n`);
  const withId = (res, id, m) => { res.write(`id: ${id}\n`); sse(res, m); };
  const logMessage = (data) => ({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data } });
  // What a resumable call sends: kept for replay, and written at once to the connection that carries
  // its stream now, if any; the answer ends that connection.
  const record = (entry, m, last) => {
    entry.log.push(m);
    if (last) entry.done = true;
    const live = entry.live;
    if (!live) return;
    withId(live, `${entry.name}-${entry.log.length}`, m);
    if (last) live.end();
  };
  const hold = (entry, res) => {
    entry.live = res;
    res.on("close", () => { if (entry.live === res) entry.live = null; });
  };
  // Answers a GET in place of its stream: "empty" (a stream that ends with no event), "close" (the
  // connection dropped unanswered) or an HTTP status. False for "stream", which leaves it to the caller.
  const answerGet = (res, how) => {
    if (how === "stream") return false;
    if (how === "close") { res.socket.destroy(); return true; }
    if (how === "empty") {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      res.end(retry === undefined ? "" : `retry: ${retry}\n\n`);
      return true;
    }
    res.writeHead(how); res.end();
    return true;
  };

  const tls = process.env.FIXTURE_TLS_KEY
    ? { key: fs.readFileSync(process.env.FIXTURE_TLS_KEY), cert: fs.readFileSync(process.env.FIXTURE_TLS_CERT) }
    : null;
  const handler = (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      state.requests.push({ method: req.method, path: req.url, headers: req.headers, at: Math.round(performance.now()) });
      if (sc.requestLog) {
        let rpc = null;
        try { rpc = JSON.parse(Buffer.concat(chunks).toString("utf8")).method ?? null; } catch { /* not JSON */ }
        fs.appendFileSync(sc.requestLog, `${JSON.stringify({ method: req.method, session: req.headers["mcp-session-id"] ?? null, rpc })}\n`);
      }
      if (sc.httpStatus) { res.writeHead(sc.httpStatus, { "content-type": "text/plain" }); res.end("not an MCP server"); return; }
      if (auth && req.headers.authorization !== `Bearer ${auth.token}`) {
        res.writeHead(401, { "www-authenticate": auth.challenge, "content-type": "application/json" });
        res.end(JSON.stringify({ error: "invalid_token" }));
        return;
      }
      const sid = req.headers["mcp-session-id"];
      if (req.method === "GET") {
        const last = req.headers["last-event-id"];
        const [name, seen] = (last ?? "").split("-");
        const entry = streams.get(name);
        if (entry) {
          if (sid !== sessionId) { res.writeHead(404); res.end(); return; }
          if (answerGet(res, resume.answer ?? "stream")) return;
          res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
          res.flushHeaders();
          // A polling server: each cut sends a progress message, a new place to come back to, and ends.
          if (--entry.cuts > 0) { withId(res, `${name}-${seen}-${entry.cuts}`, logMessage("working")); res.end(); return; }
          // Then the stream goes on here: what was missed, and the rest as it comes.
          entry.log.forEach((m, i) => { if (i + 1 > Number(seen)) withId(res, `${name}-${i + 1}`, m); });
          if (entry.done) { res.end(); return; }
          hold(entry, res);
          if (++entry.resumed === resume.answerAfter) entry.ready();
          return;
        }
        if (!sc.getStream) { res.writeHead(405, { allow: "POST, DELETE" }); res.end(); return; }
        if (sessionId && sid !== sessionId) { res.writeHead(404); res.end(); return; }
        if (answerGet(res, getAnswers.length > 1 ? getAnswers.shift() : getAnswers[0] ?? "stream")) return;
        res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
        if (getCuts > 0) { getCuts--; withId(res, `g-${getCuts}`, logMessage("cut")); res.end(); return; }
        res.write(": stream open\n\n");
        getStream = res;
        res.on("close", () => { if (getStream === res) getStream = null; });
        if (sc.notifyOnGet && ++getOpens === (sc.notifyOnGetOpen ?? 1))
          for (let i = 0; i < sc.notifyOnGet; i++) sse(res, notification(i));
        return;
      }
      if (req.method === "DELETE") {
        if (sc.deleteStatus) { res.writeHead(sc.deleteStatus); res.end(); return; }
        sessionId = null;
        res.writeHead(200); res.end();
        return;
      }
      if (req.method !== "POST") { res.writeHead(405); res.end(); return; }
      const accept = req.headers.accept ?? "";
      if (!accept.includes("application/json") || !accept.includes("text/event-stream")) {
        res.writeHead(406); res.end(); return;
      }
      let msg;
      try { msg = JSON.parse(Buffer.concat(chunks).toString("utf8")); } catch {
        res.writeHead(400, { "content-type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32700, message: "Parse error" } }));
        return;
      }
      const isInit = msg.method === "initialize";
      if (!isInit && sessionId && sid !== sessionId) { res.writeHead(sid ? 404 : 400); res.end(); return; }
      if (msg.id === undefined || msg.method === undefined) {
        // Notifications and answers to our own requests.
        res.writeHead(202); res.end();
        const emitGet = (m) => { if (getStream) sse(getStream, m); };
        handle(msg, emitGet, () => {});
        return;
      }
      const headers = {};
      if (isInit && sc.session !== false) { sessionId = `fixture-session-${nextSession++}`; headers["mcp-session-id"] = sessionId; }
      if (sc.response === "json") {
        const emit = (m) => { if (getStream) sse(getStream, m); };
        const reply = await handle(msg, emit, () => {});
        res.writeHead(200, { "content-type": "application/json", ...headers });
        res.end(JSON.stringify(reply));
      } else if (resume && msg.method === "tools/call" && msg.params?.name !== "dump") {
        // The stream ends after its priming event and the answer waits for a GET that resumes it; with
        // `cuts: 0` the stream stays open for the answer, as long as the connection lasts.
        const name = `s${nextStream++}`;
        const entry = { name, log: [], cuts: resume.cuts ?? 1, resumed: 0, live: null, done: false };
        const ready = new Promise((r) => { entry.ready = r; });
        streams.set(name, entry);
        res.writeHead(200, { "content-type": "text/event-stream", ...headers });
        prime(res, `${name}-0`);
        if (entry.cuts > 0) res.end(() => { if (resume.vanish) process.exit(0); });
        else hold(entry, res);
        const reply = await handle(msg, (m) => record(entry, m, false), () => {});
        // A slow tool: its answer is ready once that many GETs have resumed the stream.
        if (resume.answerAfter) await ready;
        record(entry, reply, true);
      } else {
        res.writeHead(200, { "content-type": "text/event-stream", ...headers });
        if (sc.sseComments) res.write(": keep-alive\r\n\r\n");
        const emit = (m) => sse(res, m);
        const reply = await handle(msg, emit, () => {});
        if (sc.splitData) {
          const text = JSON.stringify(reply, null, 1).split("\n").map((l) => `data: ${l}`).join("\r\n");
          res.end(`id: 1\r\n${text}\r\n\r\n`);
        } else {
          sse(res, reply);
          res.end();
        }
      }
    });
  };
  const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
  server.listen(sc.port ?? 0, "127.0.0.1", () => {
    process.stdout.write(`LISTENING ${server.address().port}\n`);
  });
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
}
