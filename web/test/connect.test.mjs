// Finding the service: the order of schemes and ports, time-outs, answers
// that do not count, the error that names every URL tried, and what
// happens to calls once the service is gone. Loopback servers only.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import SealDesk from '../sealdesk.js';
import { closers, deadPort, service } from './loopback.mjs';

const { SealDeskClient, SealDeskError } = SealDesk;
const versionService = () => service(() => [200, '{"version":"4.0.0","err":"0"}']);

// Accepts connections and never answers; reports when a client hangs up.
async function silentService() {
  const closed = [];
  const sockets = new Set();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    sock.resume(); // read and drop, so that a hang-up is seen
    sock.on('error', () => {});
    sock.on('close', () => { closed.push(Date.now()); sockets.delete(sock); });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  closers.push(() => { sockets.forEach((s) => s.destroy()); server.close(); });
  return { port: server.address().port, closed };
}

describe('connect', () => {
  test('tries HTTPS on every port, then plain HTTP, and keeps the first that answers', async () => {
    const dead = await deadPort();
    const live = await versionService();
    const client = new SealDeskClient();
    const found = await client.connect({ ports: [dead, live.port], timeoutMs: 2000 });
    assert.deepEqual(found, { baseUrl: `http://127.0.0.1:${live.port}/`, version: '4.0.0' });
    assert.equal(client.baseUrl, found.baseUrl);
    assert.equal(client.version, '4.0.0');
    // The HTTPS attempt on the live port reached it as a TLS handshake,
    // not as a request; the plain one asked for the version.
    assert.deepEqual(live.bodies, ['method=Tii_GetVersion&']);
  });

  test('nothing listening: one error naming every URL, in the order tried', async () => {
    const a = await deadPort();
    const b = await deadPort();
    const client = new SealDeskClient();
    await assert.rejects(client.connect({ ports: [a, b], schemes: ['https', 'http'], timeoutMs: 500 }), (e) => {
      assert.ok(e instanceof SealDeskError);
      assert.equal(e.method, 'connect');
      assert.equal(e.code, null);
      const urls = [`https://127.0.0.1:${a}/`, `https://127.0.0.1:${b}/`, `http://127.0.0.1:${a}/`, `http://127.0.0.1:${b}/`];
      assert.deepEqual(e.tried, urls);
      for (const url of urls) assert.ok(e.message.includes(url), `${url} in: ${e.message}`);
      return true;
    });
    assert.equal(client.baseUrl, null);
  });

  test('a port that accepts but never answers costs one time-out and is hung up on', async () => {
    const silent = await silentService();
    const live = await versionService();
    const client = new SealDeskClient();
    const t0 = Date.now();
    const found = await client.connect({ ports: [silent.port, live.port], schemes: ['http'], timeoutMs: 300 });
    const took = Date.now() - t0;
    assert.equal(found.baseUrl, `http://127.0.0.1:${live.port}/`);
    assert.ok(took >= 290 && took < 2000, `took ${took} ms`);
    // The service serves one connection at a time: a probe left open would
    // hold up the next request.
    for (let i = 0; i < 50 && silent.closed.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    assert.ok(silent.closed.length >= 1, 'the timed-out connection was closed');
  });

  // A plain service busy with the abandoned handshake answers late. The
  // plain attempt waits longer only where the HTTPS attempt timed out, not
  // where it failed at once.
  const lateAnswers = [
    ['HTTPS attempt timed out: the plain attempt waits longer', 'silent', true],
    ['HTTPS attempt refused at once: the plain attempt keeps the short time-out', 'hang up', false],
  ];
  for (const [name, onTls, found] of lateAnswers) {
    test(name, async () => {
      const sockets = new Set();
      const server = net.createServer((sock) => {
        sockets.add(sock);
        sock.on('error', () => {});
        sock.once('data', (d) => {
          if (d[0] === 0x16) { // a TLS handshake record
            if (onTls === 'hang up') sock.destroy();
            return;
          }
          const body = '{"version":"4.0.0","err":"0"}';
          setTimeout(() => sock.end(`HTTP/1.1 200 OK\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`), 600);
        });
      });
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      closers.push(() => { sockets.forEach((s) => s.destroy()); server.close(); });
      const { port } = server.address();
      const client = new SealDeskClient();
      const attempt = client.connect({ ports: [port], timeoutMs: 300, stalledPortTimeoutMs: 3000 });
      if (found) {
        assert.equal((await attempt).baseUrl, `http://127.0.0.1:${port}/`);
      } else {
        await assert.rejects(attempt, (e) => e instanceof SealDeskError && /http:\/\/[^ ]+ \(no answer within 300 ms\)/.test(e.message));
      }
    });
  }

  const notTheService = [
    ['an error answer', () => [200, '{"err":"-2036"}']],
    ['an answer without version', () => [200, '{"err":"0"}']],
    ['a web page', () => [200, '<html>hello</html>']],
    ['an HTTP error status', () => [500, '{"version":"4.0.0","err":"0"}']],
  ];
  for (const [name, answer] of notTheService) {
    test(`${name} does not count as the service`, async () => {
      const other = await service(answer);
      const live = await versionService();
      const client = new SealDeskClient();
      const found = await client.connect({ ports: [other.port, live.port], schemes: ['http'], timeoutMs: 1000 });
      assert.equal(found.baseUrl, `http://127.0.0.1:${live.port}/`);
      assert.equal(other.bodies.length, 1);
    });
  }

  test('options given to the client are the defaults of connect', async () => {
    const live = await versionService();
    const client = new SealDeskClient({ connect: { ports: [live.port], schemes: ['http'] } });
    assert.equal((await client.connect()).baseUrl, `http://127.0.0.1:${live.port}/`);
  });
});

describe('calls', () => {
  test('the first calls connect once, then go to the service found', async () => {
    const live = await service((body) => [200, body.includes('Tii_GetUUID') ? '{"UUID":"u-1","err":"0"}' : '{"version":"4.0.0","err":"0"}']);
    const client = new SealDeskClient({ connect: { ports: [live.port], schemes: ['http'] } });
    const [uuid1, uuid2] = await Promise.all([client.getUUID(), client.getUUID()]);
    assert.equal(uuid1, 'u-1');
    assert.equal(uuid2, 'u-1');
    assert.deepEqual(live.bodies.sort(), ['method=Tii_GetUUID&', 'method=Tii_GetUUID&', 'method=Tii_GetVersion&']);
  });

  test('a call made while connect() runs waits for that connect', async () => {
    const live = await service((body) => [200, body.includes('Tii_GetUUID') ? '{"UUID":"u-2","err":"0"}' : '{"version":"4.0.0","err":"0"}']);
    const client = new SealDeskClient(); // its own defaults would look at 8000 and 8001
    const connecting = client.connect({ ports: [live.port], schemes: ['http'] });
    assert.equal(await client.getUUID(), 'u-2');
    assert.equal((await connecting).baseUrl, `http://127.0.0.1:${live.port}/`);
    assert.deepEqual(live.bodies, ['method=Tii_GetVersion&', 'method=Tii_GetUUID&']);
  });

  test('a service that went away: SealDeskError without code, with the cause', async () => {
    const live = await versionService();
    const client = new SealDeskClient({ baseUrl: `http://127.0.0.1:${live.port}/` });
    assert.equal(await client.getVersion(), '4.0.0');
    live.server.closeAllConnections();
    await new Promise((r) => live.server.close(r));
    await assert.rejects(client.getVersion(), (e) => {
      assert.ok(e instanceof SealDeskError);
      assert.equal(e.method, 'Tii_GetVersion');
      assert.equal(e.code, null);
      assert.ok(e.cause instanceof Error);
      assert.match(e.message, new RegExp(`127\\.0\\.0\\.1:${live.port}`));
      return true;
    });
  });

  test('a call time-out applies when set', async () => {
    const silent = await silentService();
    const client = new SealDeskClient({ baseUrl: `http://127.0.0.1:${silent.port}/`, callTimeoutMs: 200 });
    await assert.rejects(client.getVersion(), (e) => e instanceof SealDeskError && e.code === null && /within 200 ms/.test(e.message));
  });

  test('an answer that cannot be read: SealDeskError without code', async () => {
    const odd = await service(() => [200, '{"version":"4.0.0"']);
    const client = new SealDeskClient({ baseUrl: `http://127.0.0.1:${odd.port}/` });
    await assert.rejects(client.getVersion(), (e) => e instanceof SealDeskError && e.code === null && /unreadable/.test(e.message));
  });
});
