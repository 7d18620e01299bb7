#!/usr/bin/env node
// A reverse proxy that closes idle event streams, as nginx does after proxy_read_timeout: any
// text/event-stream answer that carries no byte for <idle-ms> is cut, towards the client and the server.
//
//   node idle_proxy.mjs <idle-ms> <command> [args...]
//
// Starts the command (a server that prints "LISTENING <port>", with this process's environment and
// standard input), listens on 127.0.0.1 and prints "LISTENING <port>" once both are up.
import http from "node:http";
import { spawn } from "node:child_process";
import readline from "node:readline";

const [idleArg, command, ...args] = process.argv.slice(2);
const idleMs = Number(idleArg);
if (!command || !(idleMs > 0)) {
  process.stderr.write("usage: idle_proxy.mjs <idle-ms> <command> [args...]\n");
  process.exit(2);
}

const upstream = spawn(command, args, { stdio: ["inherit", "pipe", "inherit"] });
upstream.on("exit", (code) => process.exit(code ?? 1));
const upstreamPort = await new Promise((resolve) => {
  const lines = readline.createInterface({ input: upstream.stdout });
  lines.on("line", (line) => {
    const m = /^LISTENING (\d+)/.exec(line);
    if (m) resolve(Number(m[1]));
  });
});

// Hop-by-hop headers belong to one connection and are not passed on.
const hopByHop = new Set(["connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-connection"]);
const endToEnd = (headers) => Object.fromEntries(Object.entries(headers).filter(([name]) => !hopByHop.has(name)));

const server = http.createServer((req, res) => {
  const out = http.request({ host: "127.0.0.1", port: upstreamPort, method: req.method, path: req.url, headers: endToEnd(req.headers) });
  out.on("response", (answer) => {
    res.writeHead(answer.statusCode, answer.statusMessage, endToEnd(answer.headers));
    if (!/^text\/event-stream/i.test(answer.headers["content-type"] ?? "")) {
      answer.pipe(res);
      return;
    }
    res.flushHeaders();
    let timer;
    const cut = () => { out.destroy(); res.socket?.destroy(); };
    const arm = () => { clearTimeout(timer); timer = setTimeout(cut, idleMs); };
    arm();
    answer.on("data", (chunk) => { res.write(chunk); arm(); });
    answer.on("end", () => { clearTimeout(timer); res.end(); });
    answer.on("error", () => { clearTimeout(timer); res.socket?.destroy(); });
    res.on("close", () => { clearTimeout(timer); out.destroy(); });
  });
  out.on("error", () => {
    if (!res.headersSent) { res.writeHead(502); res.end(); } else res.socket?.destroy();
  });
  req.pipe(out);
});
server.listen(0, "127.0.0.1", () => process.stdout.write(`LISTENING ${server.address().port}\n`));
