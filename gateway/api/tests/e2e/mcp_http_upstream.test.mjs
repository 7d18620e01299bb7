// A Streamable HTTP upstream (server-everything) reached through cv_connector and the gateway.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import {
  FIXTURE, connectClient, cvdev, groupGone, marker, removeDir, startEverythingHttp, startFixtureHttp,
  startGateway, tempDir, upstreamGroup, waitFor, withDeadline,
} from "./lib.mjs";

test("a Streamable HTTP upstream is listed and called like a stdio one", async () => {
  const dir = tempDir();
  const everything = await startEverythingHttp();
  let gateway;
  try {
    const serverId = await cvdev(["add-server", "--data-dir", dir, "--name", "remote", "--http", everything.url]);
    const clientId = await cvdev(["add-client", "--data-dir", dir, "--name", "remote", "--config-path",
      `${dir}/remote.json`, "--server", serverId]);
    gateway = await startGateway(dir);
    const { client } = await connectClient(gateway, clientId);
    try {
      const { tools } = await client.listTools();
      assert.ok(tools.some((t) => t.name === "echo"), `echo offered: ${tools.map((t) => t.name)}`);
      const answer = await client.callTool({ name: "echo", arguments: { message: "over http" } });
      assert.equal(answer.content[0].text, "Echo: over http");
      assert.ok((await client.listPrompts()).prompts.length > 0);
    } finally {
      await client.close();
    }
  } finally {
    await gateway?.stop();
    everything.stop();
    removeDir(dir);
  }
});

test("the gateway stopped by SIGTERM while a connection is open deletes its remote session and ends its stdio upstream", async () => {
  const dir = tempDir();
  const remote = await startFixtureHttp();
  let gateway;
  let group;
  try {
    const mark = marker("serve");
    // A stdio upstream whose call hangs and whose child never reads its input.
    const scenario = { tools: [{ name: "hang", inputSchema: { type: "object" } }], spawnGrandchild: true };
    const local = await cvdev(["add-server", "--data-dir", dir, "--name", "local", "--stdio", `node ${FIXTURE} ${mark}`,
      "--env", `FIXTURE_SCENARIO=${JSON.stringify(scenario)}`]);
    const remoteId = await cvdev(["add-server", "--data-dir", dir, "--name", "remote", "--http", remote.url]);
    const clientId = await cvdev(["add-client", "--data-dir", dir, "--name", "both", "--config-path", `${dir}/both.json`,
      "--server", local, "--server", remoteId]);
    gateway = await startGateway(dir);
    const { client } = await connectClient(gateway, clientId);
    const called = `${dir}/${mark}.called`;
    client.callTool({ name: "hang", arguments: { markFile: called } }).catch(() => {});
    await waitFor(() => existsSync(called), "the call to reach the upstream");
    group = await upstreamGroup(mark);
    const session = remote.session();
    assert.ok(session, "the gateway holds a session on the remote server");

    assert.deepEqual(await withDeadline(gateway.stop(), "the gateway to end"), { code: 0, signal: null }, gateway.stderr());
    await waitFor(() => groupGone(group), "the upstream's process group to end", 1_000);
    assert.ok(remote.deleted(session), `${session} deleted`);
    await client.close();
  } finally {
    await gateway?.stop();
    remote.stop();
    if (group) try { process.kill(-group, "SIGKILL"); } catch { /* gone */ }
    removeDir(dir);
  }
});
