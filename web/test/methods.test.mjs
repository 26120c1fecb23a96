// Every API method of the client against a stand-in service on a loopback
// port: the fields it sends (names, encodings) and how it decodes the
// answer. Expected wire values are computed with Buffer, not with the
// client's own codec.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import SealDesk from '../sealdesk.js';

const { SealDeskClient, SealDeskError, METHODS } = SealDesk;

const u = (x) => Buffer.from(x).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=/g, '~');
const std = (x) => Buffer.from(x).toString('base64');

// Stand-in service: records each request's pairs and answers what the
// test queued for it (default: only err "0").
let server;
let client;
let requests = [];
let nextAnswer = null;

function answerText(items) {
  return '{' + Object.entries({ ...items, err: items.err ?? '0' }).map(([k, v]) => `"${k}":"${v}"`).join(',') + '}';
}

before(async () => {
  server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      requests.push(body);
      res.writeHead(200, { 'Content-Type': 'text/html;charset=UTF-8', 'Access-Control-Allow-Origin': '*' });
      res.end(answerText(nextAnswer || {}));
      nextAnswer = null;
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  client = new SealDeskClient({ baseUrl: `http://127.0.0.1:${server.address().port}/` });
});
after(() => server.close());

// The pairs of a body, checking the framing on the way: each pair is
// name=value&, nothing after the last "&".
function pairs(body) {
  assert.ok(body.endsWith('&'), `body ends with "&": ${body}`);
  const out = {};
  for (const pair of body.slice(0, -1).split('&')) {
    const eq = pair.indexOf('=');
    assert.ok(eq > 0, `pair has a name: ${pair}`);
    const name = pair.slice(0, eq);
    assert.ok(!(name in out), `field ${name} sent once`);
    out[name] = pair.slice(eq + 1);
  }
  return out;
}

async function exchange(run, answer) {
  requests = [];
  nextAnswer = answer || null;
  const result = await run(client);
  assert.equal(requests.length, 1, 'one request per call');
  return { fields: pairs(requests[0]), result };
}

const cert = Uint8Array.from([0x30, 0x82, 0x01, 0x0a, 0xfb, 0xff, 0x00, 0x7f]);
const sig = Uint8Array.from([0xfa, 0xfb, 0xfc, 0x3e, 0x3f]);
const p7 = Uint8Array.from([0x30, 0x80, 0x06, 0x09, 0x2a, 0x86, 0x48]);
const digest = Uint8Array.from({ length: 32 }, (_, i) => i * 8);
const pem = (der, label) => `-----BEGIN ${label}-----\n${std(der)}\n-----END ${label}-----\n`;

const signed = { answer: { signData: u(sig), signCert: u(cert) },
  result: { signData: sig, signDataBase64: std(sig), signCert: cert, signCertBase64: std(cert) } };
const selected = { answer: { signCert: u(cert) }, result: { signCert: cert, signCertBase64: std(cert) } };
const hashed = { answer: { hashData: u(digest) },
  result: { hashData: digest, hashDataBase64: std(digest), hashDataHex: Buffer.from(digest).toString('hex') } };

// [label, call, method, fields sent besides "method", answer items, resolved value]
const cases = [
  ['init', (c) => c.init(), 'Tii_Init', {}],
  ['initEx with a digest', (c) => c.initEx('sha-256'), 'Tii_InitEx', { algType: 'SHA256' }],
  ['initEx without', (c) => c.initEx(), 'Tii_InitEx', {}],
  ['clean', (c) => c.clean(), 'Tii_Clean', {}],
  ['selectCertByDn: any certificate', (c) => c.selectCertByDn(), 'Tii_SelectCertByDn',
    { oidName: '', oidval: '', algType: 'ALL' }, selected.answer, selected.result],
  ['selectCertByDn: a whole DN', (c) => c.selectCertByDn('DN', 'C=CN, O=测试, CN=张三', 'RSA'), 'Tii_SelectCertByDn',
    { oidName: 'DN', oidval: u('C=CN, O=测试, CN=张三'), algType: 'RSA' }, selected.answer, selected.result],
  ['selectCertByRdn', (c) => c.selectCertByRdn('CN,OU', 'Alice,R&D'), 'Tii_SelectCertByRdn',
    { oidName: 'CN,OU', oidval: u('Alice,R&D'), algType: 'ALL' }, selected.answer, selected.result],
  ['selectCertBySn', (c) => c.selectCertBySn('0a1B', 'SM2'), 'Tii_SelectCertBySn',
    { SN: '0a1B', algType: 'SM2' }, selected.answer, selected.result],
  ['selectCertByCspProvider', (c) => c.selectCertByCspProvider('SealDesk SM2 Software CSP'), 'Tii_SelectCertByCspProvider',
    { provName: u('SealDesk SM2 Software CSP') }, selected.answer, selected.result],
  ['setAlgType by name', (c) => c.setAlgType('SM3'), 'Tii_SetAlgType', { algType: '5' }],
  ['setAlgType by code', (c) => c.setAlgType(1), 'Tii_SetAlgType', { algType: '1' }],
  ['setSignHash by code', (c) => c.setSignHash(4), 'Tii_SetSignHash', { algType: 'SHA512' }],
  ['creatHash', (c) => c.creatHash('/tmp/a b&c/文件.pdf'), 'Tii_CreatHash',
    { filePath: u('/tmp/a b&c/文件.pdf') }, hashed.answer, hashed.result],
  ['creatHashEx', (c) => c.creatHashEx('/tmp/x', 'md5'), 'Tii_CreatHashEx',
    { filePath: u('/tmp/x'), algType: 'MD5' }, hashed.answer, hashed.result],
  ['createHashData of bytes', (c) => c.createHashData(Uint8Array.from([1, 2, 0xfb, 0xff])), 'Tii_CreateHashData',
    { oriData: u([1, 2, 0xfb, 0xff]) }, hashed.answer, hashed.result],
  ['createHashDataEx of text', (c) => c.createHashDataEx('abc 中', 'SHA512'), 'Tii_CreateHashDataEx',
    { oriData: u('abc 中'), algType: '4' }, hashed.answer, hashed.result],
  ['createHashDataEx of a Blob', (c) => c.createHashDataEx(new Blob(['from a ', 'file']), 5), 'Tii_CreateHashDataEx',
    { oriData: u('from a file'), algType: '5' }, hashed.answer, hashed.result],
  ['sign', (c) => c.sign('hello', 'SM2'), 'Tii_Sign', { algType: 'SM2', oriData: u('hello') }, signed.answer, signed.result],
  // The service signs and hashes every decoded byte: a NUL travels as it is.
  ['sign of data with a NUL byte', (c) => c.sign(Uint8Array.from([0x61, 0, 0x62])), 'Tii_Sign',
    { algType: 'ALL', oriData: u([0x61, 0, 0x62]) }, signed.answer, signed.result],
  ['createHashData of text with a NUL character', (c) => c.createHashData('a\0'), 'Tii_CreateHashData',
    { oriData: u('a\0') }, hashed.answer, hashed.result],
  ['sign of an ArrayBuffer', (c) => c.sign(Uint8Array.from([7, 8, 9]).buffer), 'Tii_Sign',
    { algType: 'ALL', oriData: u([7, 8, 9]) }, signed.answer, signed.result],
  ['p7Sign detached', (c) => c.p7Sign('hi', { detached: true }), 'Tii_P7_Sign',
    { isDetached: '1', oriData: u('hi'), algType: 'ALL' }, signed.answer, signed.result],
  ['p7Sign attached', (c) => c.p7Sign('hi', { algType: 'RSA' }), 'Tii_P7_Sign',
    { isDetached: '0', oriData: u('hi'), algType: 'RSA' }, signed.answer, signed.result],
  ['verify with base64 and bytes', (c) => c.verify('data', std(cert), sig), 'Tii_Verify',
    { oriData: u('data'), certData: u(cert), signData: u(sig) }, {}, true],
  ['verify with PEM and URL-safe base64', (c) => c.verify('data', pem(cert, 'CERTIFICATE'), u(sig)), 'Tii_Verify',
    { oriData: u('data'), certData: u(cert), signData: u(sig) }, {}, true],
  ['p7Verify detached', (c) => c.p7Verify('data', pem(p7, 'PKCS7'), { detached: true }), 'Tii_P7_Verify',
    { isDetached: '1', oriData: u('data'), p7Data: u(p7) }, {}, true],
  ['p7Verify attached from a DER Blob', (c) => c.p7Verify('data', new Blob([p7])), 'Tii_P7_Verify',
    { isDetached: '0', oriData: u('data'), p7Data: u(p7) }, {}, true],
  ['fileSign', (c) => c.fileSign('/f'), 'Tii_FileSign', { filePath: u('/f') }, signed.answer, signed.result],
  ['fileHashSign', (c) => c.fileHashSign('/f'), 'Tii_FileHashSign', { filePath: u('/f') }, signed.answer, signed.result],
  ['fileHashSignEx with a digest', (c) => c.fileHashSignEx('/f', 'sha256'), 'Tii_FileHashSignEx',
    { filePath: u('/f'), algType: 'SHA256' }, signed.answer, signed.result],
  ['fileHashSignEx without', (c) => c.fileHashSignEx('/f'), 'Tii_FileHashSignEx', { filePath: u('/f') }, signed.answer, signed.result],
  ['p7FileSign detached', (c) => c.p7FileSign('/f', { detached: true }), 'Tii_P7_FileSign',
    { filePath: u('/f'), isDetached: '1' }, signed.answer, signed.result],
  ['p7FileHashSign', (c) => c.p7FileHashSign('/f'), 'Tii_P7_FileHashSign', { filePath: u('/f') }, signed.answer, signed.result],
  ['p7FileHashSignEx', (c) => c.p7FileHashSignEx('/f', 2), 'Tii_P7_FileHashSignEx',
    { filePath: u('/f'), algType: 'MD5' }, signed.answer, signed.result],
  // The digest travels base64-encoded twice.
  ['signHash with serial and provider', (c) => c.signHash(digest, 'SHA256', { sn: '05', provName: 'My CSP 1' }), 'Tii_Sign_Hash',
    { oriData: u(std(digest)), algType: '1', SN: '05', provName: 'My CSP 1' }, signed.answer, signed.result],
  ['p7SignHash of base64 text', (c) => c.p7SignHash(u(digest), 'sm3'), 'Tii_P7_Sign_Hash',
    { oriData: u(std(digest)), algType: '5' }, signed.answer, signed.result],
  ['getCertSubject', (c) => c.getCertSubject(cert), 'Tii_GetCertSubject', { certData: u(cert) },
    { certDn: u('C=CN, S=Beijing, CN=张三') }, 'C=CN, S=Beijing, CN=张三'],
  ['getSerialNumber', (c) => c.getSerialNumber(cert), 'Tii_GetSerialNumber', { certData: u(cert) }, { certSn: u('0123AB') }, '0123AB'],
  ['getCertSubjectInfo', (c) => c.getCertSubjectInfo(cert, 'CN'), 'Tii_GetCertSubjectInfo',
    { certData: u(cert), rdnName: 'CN' }, { certRdn: u('张三') }, '张三'],
  ['p7GetCert', (c) => c.p7GetCert(p7), 'Tii_P7_GetCert', { p7Data: u(p7) },
    { certData: u(cert) }, { certData: cert, certDataBase64: std(cert) }],
  ['p7GetOriData', (c) => c.p7GetOriData(p7), 'Tii_P7_GetOriData', { p7Data: u(p7) },
    { p7oriData: u('content 内容') }, { p7oriData: new Uint8Array(Buffer.from('content 内容')), p7oriDataBase64: std('content 内容'), text: 'content 内容' }],
  ['p7GetB64OriData without content', (c) => c.p7GetB64OriData(p7), 'Tii_P7_GetB64OriData', { p7Data: u(p7) },
    {}, { p7B64oriData: new Uint8Array(0), text: '' }],
  ['getLastError', (c) => c.getLastError(), 'Tii_GetLastError', {}, { errCode: '-1011' }, -1011],
  // "err" here is the last error of earlier calls, not this call's outcome.
  ['getCspLastError', (c) => c.getCspLastError(), 'Tii_GetCspLastError', {}, { cspErrcode: '2', err: '-1011' },
    { cspErrcode: 2, lastError: -1011 }],
  ['setLog', (c) => c.setLog('/var/log/sd&1.txt', 10), 'Tii_SetLog', { filePath: u('/var/log/sd&1.txt'), fileSize: '10' }],
  ['unSetLog', (c) => c.unSetLog(), 'Tii_UnSetLog', {}],
  ['listCSP', (c) => c.listCSP(), 'Tii_ListCSP', {}, { cspList: u('Provider A$Provider B$') }, ['Provider A', 'Provider B']],
  ['listCSP, none installed', (c) => c.listCSP(), 'Tii_ListCSP', {}, { cspList: '' }, []],
  ['getServerValidDate', (c) => c.getServerValidDate(), 'Tii_GetServerValidDate', {},
    { validFrom: '2016-5-3 8:0:0', validTo: '2036-5-3 8:0:0' }, { validFrom: '2016-5-3 8:0:0', validTo: '2036-5-3 8:0:0' }],
  ['getUUID', (c) => c.getUUID(), 'Tii_GetUUID', {}, { UUID: '35EF7549-2477-46ec-9770-A50C9D94FC8C' }, '35EF7549-2477-46ec-9770-A50C9D94FC8C'],
  ['getVersion', (c) => c.getVersion(), 'Tii_GetVersion', {}, { version: '4.0.0' }, '4.0.0'],
  ['getFilePath', (c) => c.getFilePath(), 'Tii_GetFilePath', {}, { filePath: 'C:/data/a b.txt' }, 'C:/data/a b.txt'],
];

describe('each method sends its fields and decodes its answer', () => {
  for (const [label, run, method, fields, answer, expected] of cases) {
    test(label, async () => {
      const { fields: sent, result } = await exchange(run, answer);
      assert.deepEqual(sent, { method, ...fields });
      assert.deepEqual(result, expected);
    });
  }

  test('the table covers all 40 API methods, each a client method named after it', () => {
    const covered = new Set(cases.map((c) => c[2]));
    assert.equal(Object.keys(METHODS).length, 40);
    for (const [method, name] of Object.entries(METHODS)) {
      assert.ok(covered.has(method), `${method} is exercised`);
      assert.equal(typeof client[name], 'function', `${name} exists`);
      assert.equal(name, method.slice(4).replace(/_/g, '').replace(/^./, (c) => c.toLowerCase()));
    }
  });
});

describe('failures', () => {
  const rejected = [
    ['err -2036', (c) => c.sign('x'), { err: '-2036' }, 'Tii_Sign', -2036],
    ['err -1005 from a selection', (c) => c.selectCertByDn(), { err: '-1005' }, 'Tii_SelectCertByDn', -1005],
    ['a failed verification', (c) => c.verify('d', cert, sig), { err: '-3612' }, 'Tii_Verify', -3612],
    // A signing call that made no signature (e.g. PIN entry cancelled)
    // may still answer err "0".
    ['err "0" without signData', (c) => c.p7Sign('x'), { signCert: '' }, 'Tii_P7_Sign', null],
    ['err "0" without hashData', (c) => c.createHashData('x'), {}, 'Tii_CreateHashData', null],
    ['an item that is not base64', (c) => c.getCertSubject(cert), { certDn: 'a b' }, 'Tii_GetCertSubject', null],
    ['getCspLastError without its item', (c) => c.getCspLastError(), { err: '-2036' }, 'Tii_GetCspLastError', -2036],
  ];
  for (const [label, run, answer, method, code] of rejected) {
    test(`${label} rejects with code ${code}`, async () => {
      nextAnswer = answer;
      await assert.rejects(run(client), (e) => {
        assert.ok(e instanceof SealDeskError, String(e));
        assert.equal(e.method, method);
        assert.equal(e.code, code);
        return true;
      });
    });
  }

  // Refused before anything is sent.
  const refused = [
    ['a NUL in a file path', (c) => c.fileSign('/tmp/a\0b'), RangeError, /NUL/],
    ['"&" in a serial number', (c) => c.selectCertBySn('0A&algType=RSA'), RangeError, /"&"/],
    ['"&" in a provider name for signHash', (c) => c.signHash(digest, 1, { provName: 'A&B' }), RangeError, /"&"/],
    ['an unknown digest', (c) => c.createHashDataEx('x', 'SHA3-256'), RangeError, /unknown digest/],
    ['an empty digest', (c) => c.signHash(new Uint8Array(0), 1), RangeError, /empty/],
    ['a log size out of range', (c) => c.setLog('/x', 4096), RangeError, /2047/],
    ['a number as data', (c) => c.sign(42), TypeError, /data/],
    ['a certificate that is neither PEM nor base64', (c) => c.getCertSubject('not a cert!'), SyntaxError, /cert/],
    ['an empty certificate', (c) => c.getCertSubject('  '), RangeError, /empty/],
    ['a request above 4 MiB', (c) => c.createHashData(new Uint8Array(3 * 1024 * 1024).fill(0x61)), RangeError, /4 MiB/],
  ];
  for (const [label, run, type, message] of refused) {
    test(`refuses ${label}`, async () => {
      requests = [];
      await assert.rejects(run(client), (e) => e instanceof type && message.test(e.message));
      assert.equal(requests.length, 0, 'nothing sent');
    });
  }
});
