// Browser sign-ins of cvdev discoveries and connector connections against real OAuth servers, with the
// stub browser opener first on PATH.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { CVDEV, connectClient, cvdev, removeDir, startGateway } from "../../../api/tests/e2e/lib.mjs";
import { browserEnv, discover, expireTokens, sql, startAuthServer, startSdkExample, tempDir } from "./peers.mjs";

// A connected MCP client through cv_connector; `fn` gets it and the tool whose name ends in `toolName`.
async function withClient(gateway, clientId, toolName, fn) {
  const { client } = await connectClient(gateway, clientId);
  try {
    const { tools } = await client.listTools();
    const tool = tools.find((t) => t.name.endsWith(toolName));
    assert.ok(tool, tools.map((t) => t.name).join());
    await fn(client, tool);
  } finally {
    await client.close();
  }
}

// The server in the catalogue (signing in if needed), a client with it, the gateway, and a connected
// MCP client through cv_connector; `fn` gets the client, the tool whose name ends in `toolName`, and a
// function that runs its argument the same way on a new connection to the same gateway.
async function withConnector(dir, url, env, toolName, fn) {
  const serverId = await cvdev(["add-server", "--data-dir", dir, "--name", "remote", "--http", url], env);
  const clientId = await cvdev(["add-client", "--data-dir", dir, "--name", "c", "--config-path", `${dir}/c.json`,
    "--server", serverId]);
  const gateway = await startGateway(dir);
  try {
    await withClient(gateway, clientId, toolName,
      (client, tool) => fn(client, tool, (again) => withClient(gateway, clientId, toolName, again)));
  } finally {
    await gateway.stop();
  }
}

async function withDir(fn) {
  const dir = tempDir();
  try {
    await fn(dir);
  } finally {
    removeDir(dir);
  }
}

test("the SDK's OAuth example: one sign-in, then stored credentials serve discovery and a connector", async () => {
  const server = await startSdkExample();
  try {
    await withDir(async (dir) => {
      const browser = browserEnv(dir, "follow");
      const first = await discover(dir, server.url, browser.env);
      assert.ok(first.ok, first.err);
      assert.ok(JSON.parse(first.out).tools.some((t) => t.name === "greet"), first.out);
      assert.equal(browser.opened().length, 1);
      const opened = new URL(browser.opened()[0]);
      assert.equal(opened.searchParams.get("code_challenge_method"), "S256");
      assert.equal(opened.searchParams.get("resource"), server.url);
      assert.match(opened.searchParams.get("redirect_uri"), /^http:\/\/127\.0\.0\.1:\d+\/oauth\/callback$/);
      assert.equal(await sql(dir, "SELECT url FROM oauth_credentials"), server.url);

      const second = await discover(dir, server.url, browser.env);
      assert.ok(second.ok, second.err);
      assert.equal(browser.opened().length, 1, "no second browser sign-in");

      // A connector's proxy connects with the stored credentials.
      await withConnector(dir, server.url, browser.env, "greet", async (client, greet) => {
        const answer = await client.callTool({ name: greet.name, arguments: { name: "Ada" } });
        assert.match(answer.content[0].text, /Ada/);
      });
      assert.equal(browser.opened().length, 1, "the connector used the stored credentials");
    });
  } finally {
    server.stop();
  }
});

test("an expired token is refreshed; how the refresh is answered decides what follows", async () => {
  const as = await startAuthServer();
  const cases = [
    { refresh: "ok", ok: true, browsers: 1 },
    // A server that made the client confidential takes the stored secret, sent as it registered.
    { confidential: "client_secret_post", refresh: "ok", ok: true, browsers: 1 },
    { refresh: "invalid_grant", ok: true, browsers: 2 },
    // A server that no longer knows the client: a new sign-in, never a lock-out.
    { confidential: "client_secret_basic", refresh: "invalid_client", ok: true, browsers: 2 },
    { refresh: "500", ok: false, browsers: 1,
      text: "Authentication error: Could not refresh OAuth credentials: OAuth token refresh failed: server_error" },
    { refresh: "drop", ok: false, browsers: 1,
      text: "Authentication error: Could not refresh OAuth credentials: HTTP error: " },
  ];
  try {
    for (const c of cases) {
      await withDir(async (dir) => {
        await as.mode({ refresh: "ok", confidential: c.confidential ?? null });
        const browser = browserEnv(dir, "follow");
        assert.ok((await discover(dir, as.url, browser.env)).ok);
        const before = await as.stats();
        await expireTokens(dir);
        await as.mode({ refresh: c.refresh });
        const r = await discover(dir, as.url, browser.env);
        assert.equal(r.ok, c.ok, `${c.confidential} ${c.refresh}: ${r.err}`);
        if (c.text) assert.ok(r.err.includes(`Failed to connect to server: ${c.text}`), `${c.refresh}: ${r.err}`);
        assert.equal((await as.stats()).refresh - before.refresh, 1, c.refresh);
        assert.equal(browser.opened().length, c.browsers, c.refresh);
      });
    }
  } finally {
    as.stop();
  }
});

test("a sign-in that cannot or must not go on ends with its own text and opens nothing it should not", async () => {
  const as = await startAuthServer();
  const cases = [
    { name: "access denied", mode: { authorize: "deny" }, opened: 1,
      text: "Authentication error: Authorization was rejected: access_denied" },
    { name: "no S256", mode: { s256: false }, opened: 0,
      text: "Authentication error: Could not discover OAuth metadata: Authorization server does not support the required PKCE code challenge method (S256)" },
    { name: "file endpoint", mode: { authorizationEndpoint: "file:///etc/passwd" }, opened: 0,
      text: "Authentication error: Could not discover OAuth metadata: Metadata error: authorization_endpoint is not an https URL or a loopback http URL: file:///etc/passwd" },
    { name: "custom scheme", mode: { authorizationEndpoint: "vscode://x/authorize" }, opened: 0,
      text: "Metadata error: authorization_endpoint is not an https URL or a loopback http URL" },
    { name: "plain http elsewhere", mode: { authorizationEndpoint: "http://example.com/authorize" }, opened: 0,
      text: "Metadata error: authorization_endpoint is not an https URL or a loopback http URL" },
    { name: "no opener on PATH", mode: {}, browser: null, opened: 0,
      text: "Authentication error: Could not open the system browser for OAuth authorization: No such file or directory" },
  ];
  try {
    for (const c of cases) {
      await withDir(async (dir) => {
        await as.mode({ authorize: "ok", s256: true, authorizationEndpoint: null, ...c.mode });
        const browser = browserEnv(dir, c.browser === null ? null : "follow");
        const r = await discover(dir, as.url, browser.env);
        assert.equal(r.ok, false, c.name);
        assert.ok(r.err.includes(c.text), `${c.name}: ${r.err}`);
        assert.equal(browser.opened().length, c.opened, c.name);
        assert.equal(await sql(dir, "SELECT count(*) FROM oauth_credentials"), "0", c.name);
      });
    }
  } finally {
    as.stop();
  }
});

// Over SSH, with no display, the opener fails at once and the gateway never hears of it: cvdev shows the
// authorization URL while the sign-in waits, and a browser that reaches this machine's loopback (through a
// port forward) finishes the sign-in with it.
test("with no browser, cvdev shows the URL to sign in at while the sign-in waits", async () => {
  const as = await startAuthServer();
  try {
    await withDir(async (dir) => {
      const browser = browserEnv(dir, "fail");
      const child = spawn(CVDEV, ["discover", "--data-dir", dir, "--http", as.url], {
        env: browser.env, stdio: ["ignore", "pipe", "pipe"] });
      let out = "", err = "";
      child.stdout.on("data", (d) => { out += d; });
      const exited = new Promise((resolve) => child.on("exit", resolve));
      const shown = await new Promise((resolve, reject) => {
        child.stderr.on("data", (d) => {
          err += d;
          const m = /^cvdev: sign in at: (\S+)$/m.exec(err);
          if (m) resolve(m[1]);
        });
        exited.then((code) => reject(new Error(`cvdev exited with ${code} before showing a URL: ${err}`)));
      });
      const url = new URL(shown);
      assert.equal(`${url.origin}${url.pathname}`, `${as.base}/authorize`);
      assert.match(url.searchParams.get("redirect_uri"), /^http:\/\/127\.0\.0\.1:\d+\/oauth\/callback$/);
      assert.equal(child.exitCode, null, "the sign-in waits");

      const page = await fetch(shown);  // follows the redirect to the callback, as the browser would
      assert.match(await page.text(), /Authorization complete/);
      assert.equal(await exited, 0, err);
      assert.ok(JSON.parse(out).tools.some((t) => t.name === "whoami"), out);
      assert.equal(err.match(/sign in at:/g).length, 1, err);
    });
  } finally {
    as.stop();
  }
});

test("URLs that differ by a trailing slash keep separate credentials", async () => {
  const as = await startAuthServer();
  try {
    await withDir(async (dir) => {
      const browser = browserEnv(dir, "follow");
      for (const url of [as.url, `${as.url}/`, as.url]) assert.ok((await discover(dir, url, browser.env)).ok);
      assert.equal(browser.opened().length, 2);
      assert.equal(await sql(dir, "SELECT url FROM oauth_credentials ORDER BY url"), `${as.url}\n${as.url}/`);
    });
  } finally {
    as.stop();
  }
});

test("no token or client secret reaches the log or an event, also one in the server URL's query or user part", async () => {
  const as = await startAuthServer();
  try {
    await withDir(async (dir) => {
      await as.mode({ confidential: "client_secret_basic" });
      const browser = browserEnv(dir, "follow");
      const url = `${as.url}?access_token=query-secret`.replace("http://", "http://user:userinfo-secret@");
      const env = { ...browser.env, CVDEV_LOG: "trace" };
      const storedCredentials = async () => JSON.parse(await sql(dir, "SELECT credentials FROM oauth_credentials"));
      const first = await discover(dir, url, env);
      assert.ok(first.ok, first.err);
      const signedIn = await storedCredentials();
      await expireTokens(dir);
      const second = await discover(dir, url, env);  // a refresh, logged as well
      assert.ok(second.ok, second.err);
      const refreshed = await storedCredentials();
      await expireTokens(dir);
      await as.mode({ refresh: "invalid_client" });
      const third = await discover(dir, url, env);  // a refused refresh, then a new sign-in
      assert.ok(third.ok, third.err);
      const again = await storedCredentials();
      const events = await sql(dir, "SELECT * FROM system_events");
      assert.ok(signedIn.client_secret && again.client_secret && signedIn.client_secret !== again.client_secret);
      for (const secret of ["query-secret", "userinfo-secret", signedIn.client_secret, again.client_secret,
        ...[signedIn, refreshed, again].flatMap((c) => [c.token_response.access_token, c.token_response.refresh_token])]) {
        for (const text of [first.err, second.err, third.err, events]) assert.ok(!text.includes(secret), `${secret} in a log or an event`);
      }
    });
  } finally {
    as.stop();
  }
});

test("a connector's upstream whose token stops working renews it once and goes on", async () => {
  const as = await startAuthServer();
  const cases = [
    { name: "the server stops taking the token: the live connection renews it",
      confidential: null, spoil: () => as.revoke(), anew: false },
    { name: "a confidential client's token has expired: a new connection refreshes it with the stored secret",
      confidential: "client_secret_basic", spoil: (dir) => expireTokens(dir), anew: true },
  ];
  try {
    for (const c of cases) {
      await withDir(async (dir) => {
        await as.mode({ confidential: c.confidential });
        const browser = browserEnv(dir, "follow");
        await withConnector(dir, as.url, browser.env, "whoami", async (client, whoami, reconnect) => {
          const call = async (someClient, tool) =>
            assert.equal((await someClient.callTool({ name: tool.name, arguments: {} })).content[0].text, "signed in", c.name);
          if (c.anew) await call(client, whoami);
          await c.spoil(dir);
          const before = await as.stats();
          if (c.anew) await reconnect(call);
          else await call(client, whoami);
          assert.equal((await as.stats()).refresh - before.refresh, 1, c.name);
        });
        assert.equal(browser.opened().length, 1, c.name);
      });
    }
  } finally {
    as.stop();
  }
});
