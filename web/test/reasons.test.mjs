// The `reason` of every SealDeskError, and the browser's Local Network
// Access permission as connect() reads it. The permission is a stand-in
// (navigator.permissions), the servers are real loopback servers.
import { describe, test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import SealDesk from '../sealdesk.js';
import { closers, deadPort, listen, service } from './loopback.mjs';

const { SealDeskClient, SealDeskError } = SealDesk;
const VERSION = [200, '{"version":"4.0.0","err":"0"}'];

// Hangs up on a TLS handshake at once (what a browser's refusal of the
// certificate looks like to the page) and answers plain HTTP with
// `status`; with `stallTls` it keeps the handshake waiting instead.
async function tlsRefusingPort(status, stallTls = false) {
  const server = net.createServer((sock) => {
    sock.on('error', () => {});
    closers.push(() => sock.destroy());
    sock.once('data', (d) => {
      if (d[0] === 0x16) {
        if (!stallTls) sock.destroy();
        return;
      }
      sock.end(`HTTP/1.1 ${status} Bad Request\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    });
  });
  return listen(server);
}

// Accepts connections and never answers, as a browser holding a request
// while it asks the user; calls onConnect for each connection.
async function holdingPort(onConnect = () => {}) {
  const server = net.createServer((sock) => {
    sock.on('error', () => {});
    sock.resume();
    closers.push(() => sock.destroy());
    onConnect(sock);
  });
  return listen(server);
}

// navigator.permissions with a PermissionStatus per known name.
class FakeStatus extends EventTarget {
  constructor(state) {
    super();
    this.state = state;
  }
  answer(state) {
    this.state = state;
    this.dispatchEvent(new Event('change'));
  }
}

function fakeNavigator(statuses, languages = ['en-US']) {
  const queried = [];
  const nav = {
    languages,
    language: languages[0],
    permissions: {
      async query({ name }) {
        queried.push(name);
        if (!(name in statuses)) throw new TypeError(`'${name}' is not a valid value for enumeration PermissionName.`);
        return statuses[name];
      },
    },
  };
  Object.defineProperty(globalThis, 'navigator', { value: nav, configurable: true, writable: true });
  return queried;
}

const hadNavigator = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
afterEach(() => {
  if (hadNavigator) Object.defineProperty(globalThis, 'navigator', hadNavigator);
  else delete globalThis.navigator;
});

async function rejection(promise) {
  const t0 = Date.now();
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof SealDeskError, String(e));
    return { e, ms: Date.now() - t0 };
  }
  assert.fail('resolved');
}

describe('connect: reasons without a permission to read', () => {
  test('nothing listening: not-running, with the text for the user and every URL', async () => {
    const port = await deadPort();
    const { e } = await rejection(new SealDeskClient().connect({ ports: [port], timeoutMs: 500 }));
    assert.equal(e.reason, 'not-running');
    assert.equal(e.code, null);
    assert.ok(e.message.startsWith(SealDesk.describeReason('not-running', 'en')), e.message);
    assert.ok(e.message.includes(`https://127.0.0.1:${port}/`) && e.message.includes(`http://127.0.0.1:${port}/`), e.message);
  });

  // "untrusted" only where something answered plain HTTP on a port whose
  // HTTPS attempt was refused at once.
  const cases = [
    ['HTTPS refused at once, plain answers with a status: untrusted', () => tlsRefusingPort(400), 'untrusted'],
    ['HTTPS stalls (a plain server), plain answers with a status: not-running', () => tlsRefusingPort(400, true), 'not-running'],
    ['HTTPS refused at once, plain answers something else: untrusted',
      async () => (await service(() => [200, '{"err":"-1"}'])).port, 'untrusted'],
  ];
  for (const [name, make, reason] of cases) {
    test(name, async () => {
      const port = await make();
      const { e } = await rejection(new SealDeskClient().connect({ ports: [port], timeoutMs: 400, stalledPortTimeoutMs: 400 }));
      assert.equal(e.reason, reason, e.message);
      assert.ok(e.message.startsWith(SealDesk.describeReason(reason, 'en')), e.message);
    });
  }
});

describe('connect: the browser\'s Local Network Access permission', () => {
  test('denied: rejects at once, no request sent, the text in the page\'s language', async () => {
    const languages = [[['zh-CN'], 'zh-CN'], [['zh-Hant-TW', 'en'], 'zh-TW'], [['zh-HK'], 'zh-TW'], [['de-DE', 'zh-CN'], 'en']];
    for (const [langs, lang] of languages) {
      const live = await service(() => VERSION);
      fakeNavigator({ 'loopback-network': new FakeStatus('denied') }, langs);
      const { e, ms } = await rejection(new SealDeskClient().connect({ ports: [live.port] }));
      assert.equal(e.reason, 'local-network-denied');
      assert.equal(e.method, 'connect');
      assert.ok(ms < 500, `took ${ms} ms`);
      assert.deepEqual(live.bodies, [], 'nothing sent');
      assert.equal(e.message, SealDesk.describeReason('local-network-denied', lang));
    }
    // Each text says where to allow it.
    for (const [lang, where] of [['en', 'address bar'], ['zh-CN', '地址栏'], ['zh-TW', '網址列']]) {
      assert.ok(SealDesk.describeReason('local-network-denied', lang).includes(where), lang);
    }
  });

  test('the older permission name counts where the newer one is unknown', async () => {
    const live = await service(() => VERSION);
    const queried = fakeNavigator({ 'local-network-access': new FakeStatus('denied') });
    const { e } = await rejection(new SealDeskClient().connect({ ports: [live.port] }));
    assert.equal(e.reason, 'local-network-denied');
    assert.deepEqual(queried, ['loopback-network', 'local-network-access']);

    // Neither known (Firefox, Safari): no permission, attempts as usual.
    fakeNavigator({});
    assert.equal((await new SealDeskClient().connect({ ports: [live.port], schemes: ['http'] })).version, '4.0.0');
  });

  test('prompt: the attempt waits for the user\'s answer, one request, no second question', async () => {
    // The answer comes after 1.2 s, far beyond the 300 ms time-out.
    const late = await service(() => VERSION, 1200);
    fakeNavigator({ 'loopback-network': new FakeStatus('prompt') });
    const client = new SealDeskClient();
    const found = await client.connect({ ports: [late.port], schemes: ['http'], timeoutMs: 300, permissionTimeoutMs: 20000 });
    assert.equal(found.version, '4.0.0');
    assert.deepEqual(late.bodies, ['method=Tii_GetVersion&']);

    // Granted, or a page from this computer (which the browser never asks
    // about, though the permission reads "prompt"): the usual time-out, so
    // the same slow service is given up.
    for (const [state, page] of [['granted', null], ['prompt', 'http://127.0.0.1:9000/'], ['prompt', 'file:///tmp/p.html']]) {
      fakeNavigator({ 'loopback-network': new FakeStatus(state) });
      if (page) globalThis.location = new URL(page);
      try {
        const { e } = await rejection(new SealDeskClient().connect({ ports: [late.port], schemes: ['http'], timeoutMs: 300 }));
        assert.equal(e.reason, 'not-running', `${state} ${page}`);
      } finally {
        delete globalThis.location;
      }
    }
  });

  test('prompt answered while an attempt waits: "denied" ends it at once, "granted" leaves the usual time-out', async () => {
    for (const [answer, reason, atLeast, below] of [['denied', 'local-network-denied', 250, 2000], ['granted', 'not-running', 500, 3000]]) {
      const status = new FakeStatus('prompt');
      const port = await holdingPort(() => setTimeout(() => status.answer(answer), 250));
      fakeNavigator({ 'loopback-network': status });
      const { e, ms } = await rejection(new SealDeskClient().connect({
        ports: [port], schemes: ['http'], timeoutMs: 300, permissionTimeoutMs: 30000,
      }));
      assert.equal(e.reason, reason, e.message);
      assert.ok(ms >= atLeast && ms < below, `${answer}: took ${ms} ms`);
    }
  });

  test('prompt turned to denied by the failed attempt (the browser could not ask): local-network-denied', async () => {
    const status = new FakeStatus('prompt');
    const port = await holdingPort((sock) => { status.state = 'denied'; sock.destroy(); });
    fakeNavigator({ 'loopback-network': status });
    const { e, ms } = await rejection(new SealDeskClient().connect({ ports: [port, await deadPort()], timeoutMs: 300 }));
    assert.equal(e.reason, 'local-network-denied');
    assert.equal(e.tried.length, 1, 'stops at the refusal');
    assert.ok(ms < 2000, `took ${ms} ms`);
  });
});

describe('reasons of calls', () => {
  test('err codes: -4010 refused, -4011 wrong-host, others api; unusable answers api; the service gone not-running', async () => {
    let answer = VERSION;
    const live = await service(() => answer);
    const client = new SealDeskClient();
    await client.connect({ ports: [live.port], schemes: ['http'] });
    const cases = [
      [[200, '{"err":"-4010"}'], 'refused', -4010],
      [[200, '{"err":"-4011"}'], 'wrong-host', -4011],
      [[200, '{"err":"-2036"}'], 'api', -2036],
      [[200, '{"err":"0"}'], 'api', null], // no version item
      [[200, 'not an answer'], 'api', null],
    ];
    for (const [a, reason, code] of cases) {
      answer = a;
      const { e } = await rejection(client.getVersion());
      assert.equal(e.reason, reason, a[1]);
      assert.equal(e.code, code, a[1]);
    }
    assert.equal(SealDesk.errorOfAnswer('Tii_Sign', { err: '-4010' }).reason, 'refused');
    for (const lang of ['en', 'zh-CN', 'zh-TW']) {
      assert.ok(SealDesk.describeReason('wrong-host', lang).includes('localhost'), lang);
    }

    const gone = new SealDeskClient({ baseUrl: `http://127.0.0.1:${await deadPort()}/` });
    assert.equal((await rejection(gone.getVersion())).e.reason, 'not-running');
  });
});

describe('targetAddressSpace', () => {
  test('named "loopback" for loopback hosts where fetch knows the option, left out elsewhere', async () => {
    const realFetch = globalThis.fetch;
    const inits = [];
    globalThis.fetch = async (url, init) => {
      inits.push([url, init.targetAddressSpace]);
      return new Response('{"version":"4.0.0","err":"0"}');
    };
    try {
      await new SealDeskClient().connect({ ports: [1], schemes: ['http'] });
      Object.defineProperty(Request.prototype, 'targetAddressSpace', { get() { return 'unknown'; }, configurable: true });
      try {
        for (const host of ['127.0.0.1', 'localhost', '::1', '192.168.1.5']) {
          await new SealDeskClient().connect({ host, ports: [1], schemes: ['http'] });
        }
      } finally {
        delete Request.prototype.targetAddressSpace;
      }
    } finally {
      globalThis.fetch = realFetch;
    }
    assert.deepEqual(inits, [
      ['http://127.0.0.1:1/', undefined],
      ['http://127.0.0.1:1/', 'loopback'],
      ['http://localhost:1/', 'loopback'],
      ['http://[::1]:1/', 'loopback'],
      ['http://192.168.1.5:1/', undefined],
    ]);
  });
});
