// The update host for tests: an https server on 127.0.0.1 (ephemeral port: "listening on PORT" on stderr) that answers
// each path from routes.json in its directory, read afresh for every request, and logs every request line to
// requests.log there.
//
//   node https_server.mjs DIR CERT KEY
//   routes.json: {"/latest.json": {"status": 200, "body": "...", "headers": {...}}, ...}
//     "file": PATH          body from a file
//     "declaredLength": N   announce a Content-Length of N and send only "body"
//     "chunks": [TEXT, N]   a chunked body of N copies of TEXT
//     "trickle": [TEXT, MS, N]  N copies of TEXT, one every MS milliseconds (a slow or hostile host); with
//                           "announce": true the Content-Length is announced, else the body is chunked
//     "holdUntil": PATH     answer once PATH exists
//     "stall": "head"       never answer; "body": send the headers and part of the body, then nothing more
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const [dir, cert, key] = process.argv.slice(2);

async function answer(req, res) {
  fs.appendFileSync(path.join(dir, 'requests.log'), `${req.method} ${req.url} ${req.headers.accept ?? ''}\n`);
  const routes = JSON.parse(fs.readFileSync(path.join(dir, 'routes.json'), 'utf8'));
  const route = routes[req.url];
  if (!route) {
    res.writeHead(404).end('not found');
    return;
  }
  while (route.holdUntil && !fs.existsSync(route.holdUntil)) await new Promise((r) => setTimeout(r, 10));
  if (route.stall === 'head') return;
  const headers = route.headers ?? {};
  if (route.stall === 'body') {
    res.writeHead(route.status ?? 200, { 'Content-Length': '1000', ...headers });
    res.write('partial');
    return;
  }
  if (route.declaredLength !== undefined) {
    res.writeHead(route.status ?? 200, { 'Content-Length': String(route.declaredLength), ...headers });
    res.end(route.body ?? '');
    return;
  }
  if (route.trickle) {
    const [text, every, count] = route.trickle;
    let gone = false;
    res.on('close', () => (gone = true));
    const length = Buffer.byteLength(text) * count;
    res.writeHead(route.status ?? 200, route.announce ? { 'Content-Length': String(length), ...headers } : headers);
    for (let i = 0; i < count && !gone; ++i) {
      res.write(text);
      await new Promise((r) => setTimeout(r, every));
    }
    if (!gone) res.end();
    return;
  }
  if (route.chunks) {
    const [text, count] = route.chunks;
    res.writeHead(route.status ?? 200, headers);
    for (let i = 0; i < count; ++i) {
      if (!res.write(text)) await new Promise((r) => res.once('drain', r));
      if (res.destroyed) return;
    }
    res.end();
    return;
  }
  const body = route.file ? fs.readFileSync(route.file) : Buffer.from(route.body ?? '');
  if (route.status === 204) {
    res.writeHead(204, headers).end();
    return;
  }
  res.writeHead(route.status ?? 200, { 'Content-Length': String(body.length), ...headers });
  res.end(body);
}

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  answer(req, res).catch((e) => {
    process.stderr.write(`${e.stack}\n`);
    res.destroy();
  });
});
server.listen(0, '127.0.0.1', () => process.stderr.write(`listening on ${server.address().port}\n`));
// Not to outlive a test that died without stopping it.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 1000).unref();
