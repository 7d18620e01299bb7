// A real MCP client reaches real MCP servers through cv_connector and the gateway.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import {
  ResourceListChangedNotificationSchema,
  ToolListChangedNotificationSchema,
} from "@modelcontextprotocol/sdk/types.js";
import {
  CONNECTOR, EVERYTHING, FIXTURE, SOURCE_DIR, connectClient, cvdev, marker, processWithMarker, removeDir, startGateway, tempDir, waitFor, withDeadline,
} from "./lib.mjs";

let dir;
let gateway;
const ids = {};
const marks = { everything: marker("everything"), fixture: marker("fixture"), solo: marker("solo") };
const deepSchema = {
  type: "object",
  properties: { x: (function nest(levels) {
    return levels === 1 ? { type: "string" } : { type: "array", items: nest(levels - 1) };
  })(148) },
};

before(async () => {
  dir = tempDir();
  const data = ["--data-dir", dir];
  // server-everything and the fixture both have a tool named "echo": the collision the registry resolves.
  ids.everything = await cvdev(["add-server", ...data, "--name", "everything", "--stdio",
    `node ${EVERYTHING} stdio ${marks.everything}`]);
  const fixtureTools = ["echo", "notify", "hang"].map((name) => ({ name, inputSchema: { type: "object" } }));
  ids.fixture = await cvdev(["add-server", ...data, "--name", "fixture", "--stdio",
    `node ${FIXTURE} ${marks.fixture}`, "--env", `FIXTURE_SCENARIO=${JSON.stringify({
      tools: fixtureTools, prompts: 1, resources: 1, templates: 1, floodKinds: ["tools"] })}`]);
  ids.solo = await cvdev(["add-server", ...data, "--name", "solo", "--stdio", `node ${FIXTURE} ${marks.solo}`,
    "--env", `FIXTURE_SCENARIO={"tools":[{"name":"dump","inputSchema":{"type":"object"}}],"prompts":0,"resources":0,"templates":0}`]);

  ids.both = await cvdev(["add-client", ...data, "--name", "both", "--config-path", `${dir}/both.json`,
    "--server", ids.everything, "--server", ids.fixture]);
  ids.soloClient = await cvdev(["add-client", ...data, "--name", "solo", "--config-path", `${dir}/solo.json`,
    "--server", ids.solo]);
  // A memory file as a user's server-memory leaves it after storing a text cut inside a surrogate pair.
  const memory = path.join(dir, "memory.jsonl");
  writeFileSync(memory, String.raw`{"type":"entity","name":"Trunc","entityType":"note","observations":["cut emoji \ud83d"]}` + "\n");
  ids.memory = await cvdev(["add-server", ...data, "--name", "memory", "--stdio",
    `node ${path.join(SOURCE_DIR, "node_modules/@modelcontextprotocol/server-memory/dist/index.js")}`,
    "--env", `MEMORY_FILE_PATH=${memory}`]);
  ids.memoryClient = await cvdev(["add-client", ...data, "--name", "memory", "--config-path", `${dir}/memory.json`,
    "--server", ids.memory]);
  // A tool whose schema nests 150 levels: deeper than the strict reader's limit, well inside a peer's.
  ids.deep = await cvdev(["add-server", ...data, "--name", "deep", "--stdio", `node ${FIXTURE}`,
    "--env", `FIXTURE_SCENARIO=${JSON.stringify({ tools: [{ name: "deep", inputSchema: deepSchema }], prompts: 0,
      resources: 0, templates: 0 })}`]);
  ids.deepClient = await cvdev(["add-client", ...data, "--name", "deep", "--config-path", `${dir}/deep.json`,
    "--server", ids.deep]);
  gateway = await startGateway(dir);
});

after(async () => {
  await gateway?.stop();
  if (dir) removeDir(dir);
});

test("lists, calls, gets and reads across two merged upstreams", async () => {
  const { client } = await connectClient(gateway, ids.both);
  try {
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    assert.equal(new Set(names).size, names.length, `tool names must be unique: ${names}`);
    const echoes = tools.filter((t) => t.name === "echo" || t.name.endsWith(".echo"));
    assert.equal(echoes.length, 2, `both echo tools are offered, one under a prefixed name: ${names}`);
    assert.ok(names.includes("notify") && names.includes("hang"), "fixture tools without a collision keep their names");
    const answers = await Promise.all(echoes.map((t) => client.callTool({ name: t.name, arguments: { message: "hi" } })));
    const texts = answers.map((a) => a.content[0].text).sort();
    assert.ok(texts.some((t) => t.includes("Echo: hi")), `server-everything answered: ${texts}`);
    assert.ok(texts.some((t) => t.includes('"message":"hi"')), `the fixture answered: ${texts}`);

    const { prompts } = await client.listPrompts();
    const fixturePrompt = prompts.find((p) => p.name.includes("prompt0"));
    assert.ok(fixturePrompt, `fixture prompt listed: ${prompts.map((p) => p.name)}`);
    assert.ok(prompts.length > 1, "server-everything prompts are merged in");
    const got = await client.getPrompt({ name: fixturePrompt.name, arguments: { topic: "x" } });
    assert.match(got.messages[0].content.text, /"topic":"x"/);

    const { resources } = await client.listResources();
    assert.ok(resources.some((r) => r.uri === "fixture://r/0"), "fixture resource listed");
    assert.ok(resources.some((r) => r.uri.startsWith("demo://")), "server-everything resources listed");
    const read = await client.readResource({ uri: "fixture://r/0" });
    assert.equal(read.contents[0].text, "read fixture://r/0");

    const { resourceTemplates } = await client.listResourceTemplates();
    assert.ok(resourceTemplates.some((t) => t.uriTemplate.startsWith("fixture://t/0/")), "fixture template listed");
    assert.ok(resourceTemplates.length > 1, "server-everything templates are merged in");
  } finally {
    await client.close();
  }
});

// The relay's list-changed notifications must pass the SDK's message schema, or a real client drops them.

test("a list-changed notification reaches the client, which then sees the refreshed list", async () => {
  const { client } = await connectClient(gateway, ids.both);
  try {
    const changed = new Promise((resolve) => client.setNotificationHandler(ResourceListChangedNotificationSchema, resolve));
    const before = (await client.listResources()).resources.map((r) => r.uri);
    const tool = (await client.listTools()).tools.find((t) => t.name === "gzip-file-as-resource");
    assert.ok(tool, "server-everything's gzip tool is offered");
    await client.callTool({
      name: tool.name,
      arguments: { name: "hello.txt.gz", data: "data:text/plain;base64,aGVsbG8=", outputType: "resourceLink" },
    });
    await withDeadline(changed, "the resources/list_changed notification");
    const after = (await client.listResources()).resources.map((r) => r.uri);
    const added = after.filter((u) => !before.includes(u));
    assert.ok(added.some((u) => u.includes("hello.txt.gz")), `the new resource is listed: ${added}`);
  } finally {
    await client.close();
  }
});

test("tools/list_changed from an upstream is relayed", async () => {
  const { client } = await connectClient(gateway, ids.both);
  try {
    const changed = new Promise((resolve) => client.setNotificationHandler(ToolListChangedNotificationSchema, resolve));
    const answer = await client.callTool({ name: "notify", arguments: { count: 1 } });
    assert.equal(answer.content[0].text, "notified");
    await withDeadline(changed, "the tools/list_changed notification");
    assert.ok((await client.listTools()).tools.some((t) => t.name === "notify"), "the list is still served");
  } finally {
    await client.close();
  }
});

test("a second client with other servers sees only its own", async () => {
  const both = await connectClient(gateway, ids.both);
  const solo = await connectClient(gateway, ids.soloClient);
  try {
    const soloTools = (await solo.client.listTools()).tools.map((t) => t.name);
    assert.deepEqual(soloTools, ["dump"]);
    const bothTools = (await both.client.listTools()).tools.map((t) => t.name);
    assert.ok(!bothTools.includes("dump"), `${bothTools}`);
    const answer = await solo.client.callTool({ name: "dump", arguments: {} });
    assert.ok(answer.structuredContent.pid > 0, "the solo server answers");
    assert.equal((await solo.client.listPrompts()).prompts.length, 0);
  } finally {
    await both.client.close();
    await solo.client.close();
  }
});

test("closing the client ends every upstream child of its connection", async () => {
  const { client } = await connectClient(gateway, ids.both);
  await client.listTools();
  await waitFor(() => processWithMarker(marks.everything) && processWithMarker(marks.fixture), "the upstream children");
  await client.close();
  await waitFor(() => !processWithMarker(marks.everything) && !processWithMarker(marks.fixture),
    "the upstream children to end");
});

test("a connector that vanishes mid-request leaves no upstream process behind", async () => {
  // A raw connector: the request hangs upstream, then the connector is killed.
  const connector = spawn(CONNECTOR, ["--client-id", ids.both], {
    env: { ...process.env, CORVALLEN_GATEWAY_ADDR: gateway.addr },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let out = "";
  connector.stdout.on("data", (d) => (out += d));
  const send = (m) => connector.stdin.write(JSON.stringify(m) + "\n");
  send({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {},
    clientInfo: { name: "raw", version: "1" } } });
  await waitFor(() => out.includes('"id":1'), "the initialize reply");
  send({ jsonrpc: "2.0", method: "notifications/initialized" });
  send({ jsonrpc: "2.0", id: 2, method: "tools/list" });
  await waitFor(() => out.includes('"id":2'), "the tools/list reply");
  send({ jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "hang", arguments: {} } });
  await waitFor(() => processWithMarker(marks.fixture), "the upstream child");
  connector.kill("SIGKILL");
  await waitFor(() => !processWithMarker(marks.fixture) && !processWithMarker(marks.everything),
    "the upstream children to end");
});

test("an answer holding half a surrogate pair comes through, and the connection answers on", async () => {
  const { client } = await connectClient(gateway, ids.memoryClient);
  try {
    const graph = await withDeadline(client.callTool({ name: "read_graph", arguments: {} }), "read_graph");
    assert.equal(graph.structuredContent.entities[0].observations[0], "cut emoji \ufffd");
    await withDeadline(client.ping(), "a ping after read_graph");
  } finally {
    await client.close();
  }
});

test("a server whose tool schema nests 150 levels is saved, listed, read back and served", async () => {
  const invoke = async (command, args = "{}") => JSON.parse(await cvdev(["invoke", "--data-dir", dir, command, args]));
  const listed = await invoke("get_servers");
  assert.equal(listed.success, true);
  const deep = listed.data.servers.find((s) => s.id === ids.deep);
  assert.ok(deep, "get_servers lists it");
  assert.deepEqual(deep.discovered.tools[0].inputSchema, deepSchema);
  const one = await invoke("get_server", JSON.stringify({ id: ids.deep }));
  assert.equal(one.success, true, JSON.stringify(one.error));
  assert.deepEqual(one.data.discovered.tools[0].inputSchema, deepSchema);

  const { client } = await connectClient(gateway, ids.deepClient);
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ["deep"]);
    assert.deepEqual(tools[0].inputSchema, deepSchema);
  } finally {
    await client.close();
  }
});
