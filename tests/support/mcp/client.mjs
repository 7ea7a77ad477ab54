// The official MCP client against `vqx mcp serve`, started exactly as a user's
// client would start it from the `vqx mcp config` output. Prints one JSON line
// per step on standard output; for the cancellation step it waits for the
// test's word on standard input ("stopped", then "abort").
//   node client.mjs READ_ONLY_CONFIG WRITES_CONFIG
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const report = (step, value) => process.stdout.write(JSON.stringify({ step, ...value }) + "\n");
const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const waitFor = async (word) => {
  for (;;) {
    const { value, done } = await lines.next();
    if (done) throw new Error(`input ended before ${word}`);
    if (value.trim() === word) return;
  }
};
const failure = (e) => ({ code: e?.code ?? null, message: String(e?.message ?? e) });

async function connect(configPath) {
  const server = JSON.parse(readFileSync(configPath, "utf8")).mcpServers.vqx;
  const transport = new StdioClientTransport({ command: server.command, args: server.args, env: server.env });
  const sent = [];
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  const client = new Client({ name: "vqx-e2e", version: "1.0.0" });
  await client.connect(transport);
  // Every message the server writes, including answers the client no longer
  // waits for.
  const received = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    received.push(message);
    deliver(message, extra);
  };
  client.onerror = () => {};
  return { client, transport, sent, received };
}

const readOnly = await connect(process.argv[2]);
report("connect", {
  asked: readOnly.sent[0]?.params?.protocolVersion,
  negotiated: readOnly.transport.protocolVersion ?? null,
  server: readOnly.client.getServerVersion(),
  instructions: readOnly.client.getInstructions(),
});
const listed = await readOnly.client.listTools();
report("listTools", { names: listed.tools.map((t) => t.name), first: listed.tools[0] });
const dns = await readOnly.client.callTool({ name: "vqx_local_dns", arguments: {} });
report("vqx_local_dns", dns);
const missing = await readOnly.client.callTool({ name: "vqx_service_info", arguments: { service: "nosuch" } });
report("vqx_service_info", missing);
const runtimes = await readOnly.client.readResource({ uri: "vqx://runtimes" });
report("readResource", runtimes);
report("ping", { result: await readOnly.client.ping() });
try {
  await readOnly.client.callTool({ name: "vqx_stop_service", arguments: { service: "db", confirm: "yes" } });
  report("writeRefused", { refused: false });
} catch (e) {
  report("writeRefused", { refused: true, ...failure(e) });
}

const writes = await connect(process.argv[3]);
report("listToolsWithWrites", { names: (await writes.client.listTools()).tools.map((t) => t.name) });
await writes.client.close();

// Cancellation: the test stops its daemon, the call waits on the control
// socket, the client aborts it; the server still answers the id.
report("awaitStop", {});
await waitFor("stopped");
const controller = new AbortController();
const pending = readOnly.client
  .callTool({ name: "vqx_services", arguments: {} }, undefined, { signal: controller.signal })
  .then((r) => ({ settled: "resolved", result: r }), (e) => ({ settled: "rejected", ...failure(e) }));
const callId = readOnly.sent.findLast((m) => m.method === "tools/call")?.id;
report("calling", { id: callId });
await waitFor("abort");
controller.abort("the test aborted the call");
const outcome = await pending;
let answer;
for (let i = 0; i < 3000 && !answer; i++) {
  answer = readOnly.received.find((m) => m.id === callId);
  if (!answer) await new Promise((r) => setTimeout(r, 10));
}
report("cancelled", {
  outcome,
  notified: readOnly.sent.some((m) => m.method === "notifications/cancelled" && m.params?.requestId === callId),
  answer: answer ?? null,
});
await readOnly.client.close();
process.exit(0);
