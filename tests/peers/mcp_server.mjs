// An MCP server made with the official SDK, standing in for one of the
// user's own servers in the tests of the program's MCP client.
//
//   node mcp_server.mjs stdio
//   node mcp_server.mjs http        prints "listening <port>" (PORT, else a free one)
//
// MCP_SERVER_LIST picks how tools/list answers: "tools" (the default: the
// tools below on one page), "two-pages", "endless" (a nextCursor on every
// page), "number-cursor", "fail-third" (the third page fails the first time).
// MCP_SERVER_LOG names a file that gets one JSON line per request the
// server handles ({method, params, session}). MCP_SERVER_JSON=1 answers
// POSTs with JSON bodies instead of event streams.
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema, CreateMessageResultSchema, EmptyResultSchema, ListRootsResultSchema,
  ListToolsRequestSchema, McpError,
} from '@modelcontextprotocol/sdk/types.js';

const mode = process.argv[2] ?? 'stdio';
const listing = process.env.MCP_SERVER_LIST ?? 'tools';
const log = process.env.MCP_SERVER_LOG;
let thirdPageFailed = false;

function note(method, params, session) {
  if (log) appendFileSync(log, JSON.stringify({ method, params: params ?? null, session: session ?? null }) + '\n');
}

const schema = { type: 'object', properties: { text: { type: 'string' } } };
const readOnly = { readOnlyHint: true };
const tools = [
  { name: 'look', description: '  Looks at something.\n', inputSchema: schema, annotations: readOnly },
  { name: 'peek', description: 'Peeks.', inputSchema: schema, annotations: readOnly },
  { name: 'change', description: 'Changes something.', inputSchema: schema },
  { name: 'bare', description: 'Has no schema.' },
  { name: 'parts', description: 'Every kind of part.', inputSchema: schema, annotations: readOnly },
  { name: 'structured', description: 'Structured content only.', inputSchema: schema },
  { name: 'fails', description: 'Fails without a word.', inputSchema: schema },
  { name: 'fails_text', description: 'Fails with a word.', inputSchema: schema },
  { name: 'file_no_text', description: 'A file without text.', inputSchema: schema },
  { name: 'file_text', description: 'A file with text.', inputSchema: schema },
  { name: 'long', description: 'A long answer.', inputSchema: schema },
  { name: 'nothing', description: 'Answers with nothing.', inputSchema: schema },
  { name: 'ping_client', description: 'Pings its client first.', inputSchema: schema },
  { name: 'sample', description: 'Asks its client for a sampling.', inputSchema: schema },
  { name: 'roots', description: 'Asks its client for its roots.', inputSchema: schema },
  { name: 'slow', description: 'Answers after ms milliseconds.', inputSchema: schema },
  { name: 'notice_first', description: 'Sends a notice before its answer.', inputSchema: schema },
];

function page(request) {
  const cursor = request.params?.cursor;
  switch (listing) {
    case 'two-pages':
      return cursor === undefined ? { tools: [tools[0]], nextCursor: 'page 2' } : { tools: [tools[2]] };
    case 'endless': {
      const n = cursor === undefined ? 1 : Number(cursor.split(' ')[1]) + 1;
      return { tools: [{ name: `t${n}`, inputSchema: schema }], nextCursor: `after ${n}` };
    }
    case 'number-cursor':
      return { tools: [tools[0]], nextCursor: 5 };
    case 'fail-third': {
      const n = cursor === undefined ? 1 : Number(cursor.split(' ')[1]) + 1;
      if (n === 3 && !thirdPageFailed) {
        thirdPageFailed = true;
        throw new McpError(-32000, 'page 3 is not there');
      }
      return n < 4 ? { tools: [{ name: `t${n}` }], nextCursor: `after ${n}` } : { tools: [{ name: `t${n}` }] };
    }
    default:
      return { tools };
  }
}

async function call(request, extra) {
  const args = request.params.arguments ?? {};
  const text = (t) => ({ content: [{ type: 'text', text: t }] });
  switch (request.params.name) {
    case 'look': case 'peek': case 'change':
      return text(`${request.params.name} ${JSON.stringify(args)}`);
    case 'parts':
      return { content: [
        { type: 'text', text: 'first' },
        { type: 'image', data: 'iVBORw0KGgo=', mimeType: 'image/png' },
        { type: 'text', text: 'second' },
        { type: 'audio', data: 'AAAA', mimeType: 'audio/wav' },
      ] };
    case 'structured':
      return { content: [], structuredContent: { sum: 3, items: ['a'] } };
    case 'fails':
      return { content: [], isError: true };
    case 'fails_text':
      return { ...text('it broke'), isError: true };
    case 'file_no_text':
      return { content: [{ type: 'resource', resource: { uri: 'file:///x.bin', blob: 'AAAA' } }] };
    case 'file_text':
      return { content: [{ type: 'resource', resource: { uri: 'file:///x.txt', text: 'file body' } }] };
    case 'long':
      return text('é'.repeat(150000));
    case 'nothing':
      return { content: [] };
    case 'ping_client':
      await extra.sendRequest({ method: 'ping' }, EmptyResultSchema);
      return text('pong');
    case 'sample':
      try {
        await extra.sendRequest({ method: 'sampling/createMessage', params: { messages: [], maxTokens: 1 } },
          CreateMessageResultSchema);
        return text('sampled');
      } catch (error) {
        return text(`refused: ${error.code} ${error.message}`);
      }
    case 'roots':
      return text(JSON.stringify(await extra.sendRequest({ method: 'roots/list' }, ListRootsResultSchema)));
    case 'slow':
      extra.signal.addEventListener('abort', () => note('cancelled', { ms: args.ms ?? null }));
      await new Promise((resolve) => setTimeout(resolve, Number(args.ms ?? 1000)));
      return text('slept');
    case 'notice_first':
      await extra.sendNotification({ method: 'notifications/message', params: { level: 'info', data: 'working' } });
      return text('after the notice');
    default:
      throw new McpError(-32602, `no tool ${request.params.name}`);
  }
}

function makeServer(session) {
  const server = new Server({ name: 'test-server', version: '1.0.0' }, { capabilities: { tools: {}, logging: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    note('tools/list', request.params, session());
    return page(request);
  });
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    note('tools/call', request.params, session());
    return call(request, extra);
  });
  server.oninitialized = () => note('notifications/initialized', null, session());
  return server;
}

if (mode === 'stdio') {
  await makeServer(() => null).connect(new StdioServerTransport());
} else {
  const sessions = new Map();
  const http = createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const message = body ? JSON.parse(body) : undefined;
    const id = req.headers['mcp-session-id'];
    try {
      let transport = id ? sessions.get(id) : undefined;
      if (id && !transport) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }));
        return;
      }
      if (!transport) {
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          enableJsonResponse: process.env.MCP_SERVER_JSON === '1',
          onsessioninitialized: (sid) => sessions.set(sid, transport),
        });
        await makeServer(() => transport.sessionId).connect(transport);
      }
      await transport.handleRequest(req, res, message);
    } catch (error) {
      if (!res.headersSent) res.writeHead(500);
      res.end();
    }
  });
  http.listen(Number(process.env.PORT ?? 0), '127.0.0.1', () => console.log(`listening ${http.address().port}`));
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
