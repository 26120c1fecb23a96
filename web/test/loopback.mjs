// Loopback servers for the client's unit tests: a port nobody listens on,
// and an HTTP service with a canned answer. Everything they open is closed
// after the test file (closers).
import { after } from 'node:test';
import http from 'node:http';
import net from 'node:net';

export const closers = [];
after(() => closers.forEach((close) => close()));

// Listens on a free loopback port; the server is closed after the file.
export async function listen(server) {
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  closers.push(() => server.close());
  return server.address().port;
}

// A port nobody listens on right now.
export async function deadPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// An HTTP service answering each body with answer(body) -> [status, text]
// after delayMs; records the bodies.
export async function service(answer, delayMs = 0) {
  const bodies = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      bodies.push(body);
      setTimeout(() => {
        const [status, text] = answer(body);
        res.writeHead(status, { 'Access-Control-Allow-Origin': '*' });
        res.end(text);
      }, delayMs);
    });
  });
  server.on('connection', (s) => closers.push(() => s.destroy()));
  return { port: await listen(server), bodies, server };
}
