// The official MCP client calling a server's echo tool again and again,
// the reference of the program's own client in bench/mcp_client.
//
//   node mcp_bench_client.mjs stdio <count> <program> [<argument> ...]
//   node mcp_bench_client.mjs http <count> <url>
//
// Connects, lists the tools, then times <count> calls one after the other
// and prints {"ms": <milliseconds of the calls>}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [mode, countText, target, ...rest] = process.argv.slice(2);
const count = Number(countText);
const transport = mode === 'stdio'
  ? new StdioClientTransport({ command: target, args: rest, stderr: 'ignore' })
  : new StreamableHTTPClientTransport(new URL(target));
const client = new Client({ name: 'bench-reference', version: '1.0.0' });
await client.connect(transport);
await client.listTools();
const start = process.hrtime.bigint();
for (let i = 0; i < count; i++) {
  const result = await client.callTool({ name: 'echo', arguments: { message: `call ${i}` } });
  if (result.content[0].text !== `Echo: call ${i}`) throw new Error('a wrong answer');
}
const ms = Number(process.hrtime.bigint() - start) / 1e6;
console.log(JSON.stringify({ ms }));
await client.close();
process.exit(0);
