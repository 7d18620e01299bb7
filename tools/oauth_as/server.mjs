// A small OAuth authorization server with an MCP endpoint behind it, for the sign-in tests: what the SDK's
// example server cannot show (refresh, failing refreshes, bad metadata, a denied sign-in, counters).
//
//   node server.mjs            prints "listening on PORT" once it listens on 127.0.0.1 (a free port)
//
// One origin serves everything: the MCP endpoint at /mcp and /mcp/, its protected-resource metadata, the
// authorization server's metadata, /register, /authorize, /token. GET /__stats gives the request counters,
// the last registered redirect URI, whether its port was already taken when the client registered, and how
// the last token request authenticated its client; POST /__revoke makes the access tokens issued so far
// invalid; POST /__mode {…} changes the behaviour:
//   refresh: "ok" | "invalid_grant" | "invalid_client" | "unauthorized_client" | "500" | "drop"
//                                                      how refresh requests are answered
//   confidential: null | "client_secret_basic" | "client_secret_post"
//                                                      set: registration ignores the requested "none" and
//                                                      issues a secret that /token requires in that way
//   authorize: "ok" | "deny"                           deny: redirect back with error=access_denied
//   s256: true | false                                 false: metadata offers only "plain"
//   authorizationEndpoint: text                        replaces the endpoint in the metadata
//   expiresIn: seconds                                 lifetime of issued access tokens
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { createHash, randomBytes } from "node:crypto";

const mode = { refresh: "ok", authorize: "ok", s256: true, authorizationEndpoint: null, expiresIn: 3600, confidential: null };
const stats = { register: 0, authorize: 0, token: 0, refresh: 0, unauthorized: 0, mcp: 0, lastRedirectUri: null,
  redirectPortTaken: null, lastClientAuth: null };
const clients = new Map(); // client_id -> {redirectUris, secret, method}
const codes = new Map(); // code -> {clientId, redirectUri, challenge, resource}
const accessTokens = new Set();
const refreshTokens = new Map(); // refresh token -> clientId

let base = "";
const token = () => randomBytes(16).toString("hex");

function json(res, status, body, headers = {}) {
  res.writeHead(status, { "Content-Type": "application/json", ...headers });
  res.end(JSON.stringify(body));
}

async function bodyOf(req) {
  let text = "";
  for await (const chunk of req) text += chunk;
  return text;
}

function issue(clientId) {
  const access = token();
  const refresh = token();
  accessTokens.add(access);
  refreshTokens.set(refresh, clientId);
  return { access_token: access, token_type: "Bearer", expires_in: mode.expiresIn, refresh_token: refresh, scope: "mcp" };
}

function metadata() {
  return {
    issuer: base,
    authorization_endpoint: mode.authorizationEndpoint ?? `${base}/authorize`,
    token_endpoint: `${base}/token`,
    registration_endpoint: `${base}/register`,
    response_types_supported: ["code"],
    grant_types_supported: ["authorization_code", "refresh_token"],
    code_challenge_methods_supported: mode.s256 ? ["S256"] : ["plain"],
    token_endpoint_auth_methods_supported: mode.confidential ? ["client_secret_basic", "client_secret_post"] : ["none"],
    authorization_response_iss_parameter_supported: true,
  };
}

async function mcp(req, res, path) {
  const auth = req.headers.authorization ?? "";
  const bearer = auth.startsWith("Bearer ") ? auth.slice(7) : null;
  if (!bearer || !accessTokens.has(bearer)) {
    stats.unauthorized++;
    res.writeHead(401, {
      "WWW-Authenticate": `Bearer error="invalid_token", resource_metadata="${base}/.well-known/oauth-protected-resource${path}"`,
    });
    return res.end();
  }
  if (req.method !== "POST") {
    res.writeHead(req.method === "DELETE" ? 200 : 405);
    return res.end();
  }
  stats.mcp++;
  const msg = JSON.parse(await bodyOf(req));
  if (msg.id === undefined) {
    res.writeHead(202);
    return res.end();
  }
  const results = {
    initialize: {
      protocolVersion: msg.params?.protocolVersion ?? "2025-06-18",
      capabilities: { tools: {} },
      serverInfo: { name: "oauth-test-server", version: "1.0.0" },
    },
    "tools/list": { tools: [{ name: "whoami", description: "Says who is asking", inputSchema: { type: "object" } }] },
    "tools/call": { content: [{ type: "text", text: "signed in" }] },
    "prompts/list": { prompts: [] },
    "resources/list": { resources: [] },
    "resources/templates/list": { resourceTemplates: [] },
  };
  const result = results[msg.method];
  if (!result) return json(res, 200, { jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "Method not found" } });
  return json(res, 200, { jsonrpc: "2.0", id: msg.id, result });
}

// The client of a token request, authenticated as it registered: its id, or null.
function clientOf(req, form) {
  const basic = /^Basic (.*)$/.exec(req.headers.authorization ?? "");
  let id = form.get("client_id");
  let secret = form.get("client_secret");
  stats.lastClientAuth = secret !== null ? "client_secret_post" : "none";
  if (basic) {
    // RFC 6749 2.3.1: both parts form-encoded before they are joined.
    const decoded = Buffer.from(basic[1], "base64").toString();
    const colon = decoded.indexOf(":");
    const part = (t) => decodeURIComponent(t.replaceAll("+", " "));
    [id, secret] = [part(decoded.slice(0, colon)), part(decoded.slice(colon + 1))];
    stats.lastClientAuth = "client_secret_basic";
  }
  const client = clients.get(id);
  if (!client) return null;
  const method = client.secret ? client.method : "none";
  return stats.lastClientAuth === method && (secret ?? null) === (client.secret ?? null) ? id : null;
}

async function tokenEndpoint(req, res) {
  stats.token++;
  const form = new URLSearchParams(await bodyOf(req));
  const authenticated = clientOf(req, form);
  if (form.get("grant_type") === "refresh_token") {
    stats.refresh++;
    if (mode.refresh === "drop") return req.socket.destroy();
    if (mode.refresh === "500") return json(res, 500, { error: "server_error" });
    if (mode.refresh === "invalid_client" || !authenticated) return json(res, 401, { error: "invalid_client" });
    if (mode.refresh === "unauthorized_client") return json(res, 400, { error: "unauthorized_client" });
    const clientId = refreshTokens.get(form.get("refresh_token"));
    if (mode.refresh === "invalid_grant" || !clientId || clientId !== authenticated)
      return json(res, 400, { error: "invalid_grant", error_description: "refresh token expired" });
    refreshTokens.delete(form.get("refresh_token")); // rotation: each refresh token works once
    return json(res, 200, issue(clientId));
  }
  if (!authenticated) return json(res, 401, { error: "invalid_client" });
  const grant = codes.get(form.get("code"));
  codes.delete(form.get("code"));
  const verifier = form.get("code_verifier") ?? "";
  const challenge = createHash("sha256").update(verifier).digest("base64url");
  if (!grant || grant.clientId !== authenticated || grant.redirectUri !== form.get("redirect_uri") ||
      grant.challenge !== challenge || grant.resource !== form.get("resource"))
    return json(res, 400, { error: "invalid_grant" });
  return json(res, 200, issue(grant.clientId));
}

function authorize(req, res, url) {
  stats.authorize++;
  const q = url.searchParams;
  const redirects = clients.get(q.get("client_id"))?.redirectUris;
  const redirectUri = q.get("redirect_uri");
  if (!redirects || !redirects.includes(redirectUri)) return json(res, 400, { error: "invalid_request" });
  const back = new URL(redirectUri);
  back.searchParams.set("state", q.get("state") ?? "");
  back.searchParams.set("iss", base);
  if (mode.authorize === "deny") {
    back.searchParams.set("error", "access_denied");
  } else {
    if (q.get("response_type") !== "code" || q.get("code_challenge_method") !== "S256" || !q.get("resource"))
      return json(res, 400, { error: "invalid_request" });
    const code = token();
    codes.set(code, { clientId: q.get("client_id"), redirectUri, challenge: q.get("code_challenge"), resource: q.get("resource") });
    back.searchParams.set("code", code);
  }
  res.writeHead(302, { Location: back.toString() });
  res.end();
}

// Whether another program could still take the port on 127.0.0.1 now: false when binding it works.
function portTaken(port) {
  return new Promise((resolve) => {
    const probe = createTcpServer();
    probe.once("error", () => resolve(true));
    probe.listen(Number(port), "127.0.0.1", () => probe.close(() => resolve(false)));
  });
}

const server = createServer(async (req, res) => {
  try {
    const url = new URL(req.url, base);
    const path = url.pathname;
    if (path === "/mcp" || path === "/mcp/") return await mcp(req, res, path);
    if (path.startsWith("/.well-known/oauth-protected-resource"))
      return json(res, 200, { resource: `${base}/mcp`, authorization_servers: [base], scopes_supported: ["mcp"] });
    if (path === "/.well-known/oauth-authorization-server") return json(res, 200, metadata());
    if (path === "/register" && req.method === "POST") {
      stats.register++;
      const meta = JSON.parse(await bodyOf(req));
      const clientId = `client-${token()}`;
      // Some servers make every client confidential, whatever it asked for.
      const secret = mode.confidential ? `secret-${token()}` : undefined;
      clients.set(clientId, { redirectUris: meta.redirect_uris, secret, method: mode.confidential });
      stats.lastRedirectUri = meta.redirect_uris?.[0] ?? null;
      stats.redirectPortTaken = stats.lastRedirectUri && await portTaken(new URL(stats.lastRedirectUri).port);
      const issued = secret ? { client_secret: secret, client_secret_expires_at: 0, token_endpoint_auth_method: mode.confidential } : {};
      return json(res, 201, { ...meta, ...issued, client_id: clientId, client_id_issued_at: Math.floor(Date.now() / 1000) });
    }
    if (path === "/authorize") return authorize(req, res, url);
    if (path === "/token" && req.method === "POST") return await tokenEndpoint(req, res);
    if (path === "/__stats") return json(res, 200, stats);
    if (path === "/__revoke" && req.method === "POST") {
      accessTokens.clear(); // every access token issued so far stops working; refresh tokens still do
      return json(res, 200, {});
    }
    if (path === "/__mode" && req.method === "POST") {
      Object.assign(mode, JSON.parse(await bodyOf(req)));
      return json(res, 200, mode);
    }
    json(res, 404, { error: "not_found" });
  } catch (e) {
    json(res, 500, { error: "server_error", error_description: String(e) });
  }
});

server.listen(0, "127.0.0.1", () => {
  base = `http://127.0.0.1:${server.address().port}`;
  process.stdout.write(`listening on ${server.address().port}\n`);
});
