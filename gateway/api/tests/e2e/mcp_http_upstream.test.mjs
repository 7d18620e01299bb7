// A Streamable HTTP upstream (server-everything) reached through cv_connector and the gateway.
import { test } from "node:test";
import assert from "node:assert/strict";
import { connectClient, cvdev, removeDir, startEverythingHttp, startGateway, tempDir } from "./lib.mjs";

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
