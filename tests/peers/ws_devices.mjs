// Devices on WebSockets, driven by JSON lines on standard input; every event
// of every socket comes back as one JSON line on standard output.
//   {"op":"open","name":"a","url":"ws://...","protocols":[...],"headers":{...}}
//   {"op":"send","name":"a","text":"..."}   {"op":"close","name":"a"}
//   {"op":"pause","name":"a"}: stop reading, as a phone that went to sleep
// Out: {"name","event":"open","protocol"} | {"name","event":"refused","status","body"}
//      | {"name","event":"message","text"} | {"name","event":"close","code"}
//
// `node ws_devices.mjs count URL CLIENTS FRAMES HEADERS_JSON PROTOCOLS_JSON`
// opens CLIENTS sockets, prints "ready" once all are open and "done" once
// every one has had FRAMES messages. HEADERS_JSON is one object for every
// socket, or a list of them, socket i taking the list's i-th.
// `node ws_devices.mjs serve CLIENTS FRAMES FILE` serves on a free port
// (printed first), and once CLIENTS sockets are open and a line arrives on
// standard input sends each the frames of FILE (one a line) FRAMES times over.
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import WebSocket, { WebSocketServer } from 'ws';

const say = (value) => process.stdout.write(JSON.stringify(value) + '\n');

function drive() {
  const sockets = new Map();
  const lines = createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    const order = JSON.parse(line);
    const name = order.name;
    if (order.op === 'open') {
      const socket = new WebSocket(order.url, order.protocols ?? [], { headers: order.headers ?? {} });
      sockets.set(name, socket);
      socket.on('open', () => say({ name, event: 'open', protocol: socket.protocol }));
      socket.on('unexpected-response', (request, response) => {
        let body = '';
        response.on('data', (piece) => { body += piece; });
        response.on('end', () => say({ name, event: 'refused', status: response.statusCode, body }));
      });
      socket.on('message', (data, binary) => say({ name, event: 'message', text: binary ? '' : data.toString() }));
      socket.on('close', (code) => say({ name, event: 'close', code }));
      socket.on('error', () => {});
    } else if (order.op === 'send') {
      sockets.get(name).send(order.text);
    } else if (order.op === 'close') {
      sockets.get(name).close(1000);
    } else if (order.op === 'pause') {
      sockets.get(name)._socket.pause();
    }
  });
  lines.on('close', () => process.exit(0));
}

function count(url, clients, frames, headers, protocols) {
  let open = 0;
  let finished = 0;
  for (let i = 0; i < clients; ++i) {
    const own = Array.isArray(headers) ? headers[i % headers.length] : headers;
    const socket = new WebSocket(url, protocols, { headers: own });
    let got = 0;
    socket.on('open', () => { if (++open === clients) console.log('ready'); });
    socket.on('message', () => {
      if (++got === frames && ++finished === clients) console.log('done');
    });
    socket.on('error', (error) => { console.log('failed ' + error.message); process.exit(1); });
  }
}

function serve(clients, frames, file) {
  const texts = readFileSync(file, 'utf8').split('\n').filter((line) => line.length > 0);
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  const open = [];
  server.on('listening', () => console.log(String(server.address().port)));
  server.on('connection', (socket) => open.push(socket));
  createInterface({ input: process.stdin }).on('line', () => {
    if (open.length !== clients) { console.log('not all clients are here'); return; }
    for (let sent = 0; sent < frames;) {
      for (const text of texts) {
        if (sent++ === frames) break;
        for (const socket of open) socket.send(text);
      }
    }
  });
}

const [mode, ...rest] = process.argv.slice(2);
if (mode === 'count') count(rest[0], Number(rest[1]), Number(rest[2]), JSON.parse(rest[3]), JSON.parse(rest[4]));
else if (mode === 'serve') serve(Number(rest[0]), Number(rest[1]), rest[2]);
else drive();
