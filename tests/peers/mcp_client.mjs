// The official MCP client as an agent uses it: connects to the tool URL in
// QUORVANE_DOOR over streamable HTTP, lists the tools, calls one with a
// progress token and prints what it saw as one JSON line.
//
//   QUORVANE_DOOR=<tool url> node mcp_client.mjs <tool> [<arguments as JSON>]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const door = process.env.QUORVANE_DOOR;
if (!door) {
  console.error('QUORVANE_DOOR is not set');
  process.exit(2);
}
const tool = process.argv[2] ?? 'checklist';
const args = JSON.parse(process.argv[3] ?? '{}');

const client = new Client({ name: 'quorvane-peer-test', version: '1.0.0' });
const transport = new StreamableHTTPClientTransport(new URL(door));
try {
  await client.connect(transport);
  const listed = await client.listTools();
  const progress = [];
  const result = await client.callTool({ name: tool, arguments: args }, undefined, {
    onprogress: (p) => progress.push(p.progress),
    resetTimeoutOnProgress: true,
    timeout: 20000,
  });
  console.log(JSON.stringify({
    server: client.getServerVersion(),
    protocol: transport.protocolVersion ?? null,
    tools: listed.tools.map((t) => t.name),
    progress,
    result,
  }));
  await client.close();
} catch (error) {
  // The message only: an error object can quote the URL.
  console.error(`the client failed: ${error?.message ?? error}`.replaceAll(door, '<door>'));
  process.exit(1);
}
