// What `tailscale serve --https=8443 http://127.0.0.1:8797` does for the
// remote page road: ends TLS with the given certificate and passes every
// request, socket upgrades included, to the device server on the loopback,
// Host unchanged, with X-Forwarded-Proto: https. It listens on a socket the
// test made (file descriptor LISTEN_FD, already listening, maybe in another
// network namespace) and prints "ready" once it takes connections.
// Usage: node https_relay.mjs LISTEN_FD CERT KEY TARGET_PORT
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';

const [fd, cert, key, port] = process.argv.slice(2);
const target = { host: '127.0.0.1', port: Number(port) };

// The headers as they came (raw pairs keep repeated ones), with the proxy's own mark.
function forwarded(request) {
  const headers = [];
  for (let i = 0; i < request.rawHeaders.length; i += 2) {
    if (request.rawHeaders[i].toLowerCase() === 'x-forwarded-proto') continue;
    headers.push([request.rawHeaders[i], request.rawHeaders[i + 1]]);
  }
  headers.push(['X-Forwarded-Proto', 'https']);
  return headers;
}

const server = https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (request, answer) => {
  const headers = {};
  for (const [name, value] of forwarded(request)) {
    const lower = name.toLowerCase();
    headers[lower] = lower in headers ? [].concat(headers[lower], value) : value;
  }
  const upstream = http.request({ ...target, method: request.method, path: request.url, headers }, (reply) => {
    answer.writeHead(reply.statusCode, reply.rawHeaders);
    reply.pipe(answer);
  });
  upstream.on('error', () => {
    answer.writeHead(502);
    answer.end();
  });
  request.pipe(upstream);
});

server.on('upgrade', (request, socket, head) => {
  const upstream = net.connect(target, () => {
    const lines = [`${request.method} ${request.url} HTTP/1.1`];
    for (const [name, value] of forwarded(request)) lines.push(`${name}: ${value}`);
    upstream.write(lines.join('\r\n') + '\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  const end = () => {
    upstream.destroy();
    socket.destroy();
  };
  upstream.on('error', end);
  socket.on('error', end);
  upstream.on('close', end);
  socket.on('close', end);
});

server.listen({ fd: Number(fd) }, () => console.log('ready'));
