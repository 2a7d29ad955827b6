// A reference MCP server made with the official SDK over streamable HTTP,
// serving one small tool (checklist, answering "Shown."), so that a
// benchmark can put the program's own endpoint beside it. Prints
// "listening <port>" once it listens on 127.0.0.1; ends when its standard
// input closes.
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const mcp = new Server({ name: 'reference', version: '1.0.0' }, { capabilities: { tools: {} } });
mcp.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{
    name: 'checklist',
    description: 'Show the user your checklist.',
    inputSchema: { type: 'object', properties: { steps: { type: 'array' } }, required: ['steps'] },
  }],
}));
mcp.setRequestHandler(CallToolRequestSchema, async () => ({
  content: [{ type: 'text', text: 'Shown.' }],
  isError: false,
}));

const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID() });
await mcp.connect(transport);

const http = createServer((req, res) => {
  transport.handleRequest(req, res).catch(() => {
    if (!res.headersSent) res.writeHead(500);
    res.end();
  });
});
http.keepAliveTimeout = 60000;
http.listen(0, '127.0.0.1', () => {
  console.log(`listening ${http.address().port}`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
