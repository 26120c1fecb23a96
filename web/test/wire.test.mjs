// Request bodies, digest names and codes, answer reading and the mapping of
// "err" to SealDeskError.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import SealDesk from '../sealdesk.js';

const { buildBody, parseAnswer, errorOfAnswer, digestCode, digestName, SealDeskError } = SealDesk;

describe('request body', () => {
  test('method first, then the fields in order, every pair ending with "&"', () => {
    assert.equal(buildBody('Tii_Sign', { algType: 'ALL', oriData: 'YWJj' }), 'method=Tii_Sign&algType=ALL&oriData=YWJj&');
    assert.equal(buildBody('Tii_GetVersion'), 'method=Tii_GetVersion&');
    assert.equal(buildBody('Tii_SelectCertByDn', { oidName: '', oidval: '' }), 'method=Tii_SelectCertByDn&oidName=&oidval=&');
  });

  // The server reads values byte for byte: nothing may be percent-encoded
  // or otherwise rewritten on the way.
  const unchanged = ['Microsoft Enhanced RSA and AES Cryptographic Provider', '100%', 'a+b', 'k=v=w', 'SHA256', '张三', 'a/b?c#d'];
  for (const value of unchanged) {
    test(`plain value ${JSON.stringify(value)} travels unchanged`, () => {
      assert.equal(buildBody('Tii_Sign_Hash', { provName: value }), `method=Tii_Sign_Hash&provName=${value}&`);
    });
  }

  const refused = [
    ['"&" in a value', { SN: '0A&method=Tii_Init' }, RangeError],
    ['NUL in a value', { rdnName: 'C\0N' }, RangeError],
    ['a field name with "="', { 'a=b': 'x' }, RangeError],
    ['an empty field name', { '': 'x' }, RangeError],
    ['a value that is not text', { SN: { toString: () => '0A' } }, TypeError],
  ];
  for (const [name, fields, type] of refused) {
    test(`refuses ${name}`, () => assert.throws(() => buildBody('Tii_SelectCertBySn', fields), type));
  }
  test('refuses "&" in the method name', () => assert.throws(() => buildBody('Tii_Init&x=1'), RangeError));
});

describe('digests by name and by code', () => {
  const table = [
    // given, code sent to code fields, name sent to name fields
    ['SHA1', '0', 'SHA1'],
    ['sha256', '1', 'SHA256'],
    ['SHA-256', '1', 'SHA256'],
    ['md5', '2', 'MD5'],
    ['SHA384', '3', 'SHA384'],
    ['Sha-512', '4', 'SHA512'],
    ['sm3', '5', 'SM3'],
    [0, '0', 'SHA1'],
    [5, '5', 'SM3'],
    ['4', '4', 'SHA512'],
  ];
  for (const [given, code, name] of table) {
    test(`${JSON.stringify(given)} → code ${code}, name ${name}`, () => {
      assert.equal(digestCode(given), code);
      assert.equal(digestName(given), name);
    });
  }
  // A name sent to a code field would be read as 0 (SHA1), and an unknown
  // name to a name field may fall back to the current digest: both are
  // refused before sending.
  for (const bad of ['SHA3', 'SHA-224', '', 6, -1, 1.5, '06', null]) {
    test(`refuses ${JSON.stringify(bad)}`, () => {
      assert.throws(() => digestCode(bad), RangeError);
      assert.throws(() => digestName(bad), RangeError);
    });
  }
});

describe('answers', () => {
  const read = [
    ['the version answer', '{"version":"4.0.0","err":"0"}', { version: '4.0.0', err: '0' }],
    ['only err', '{"err":"-2036"}', { err: '-2036' }],
    ['surrounding whitespace', ' \r\n{"err":"0"}\n', { err: '0' }],
    ['URL-safe base64 values', '{"hashData":"Zsfw9GLu7dnR8tRr3BDk4kFnxIdc8veiKX2gK49LqOA~","err":"0"}',
      { hashData: 'Zsfw9GLu7dnR8tRr3BDk4kFnxIdc8veiKX2gK49LqOA~', err: '0' }],
    // Values come escaped for JSON.
    ['an escaped quote', '{"filePath":"/tmp/say \\"hi\\".txt","err":"0"}', { filePath: '/tmp/say "hi".txt', err: '0' }],
    ['escaped backslashes and controls', '{"filePath":"C:\\\\new\\u0009x","err":"0"}', { filePath: 'C:\\new\tx', err: '0' }],
    // A service that wrote values raw: what JSON refuses is read literally.
    ['a value with a double quote', '{"filePath":"/tmp/say "hi".txt","err":"0"}', { filePath: '/tmp/say "hi".txt', err: '0' }],
    ['a value ending in a backslash', '{"filePath":"C:\\","err":"0"}', { filePath: 'C:\\', err: '0' }],
    ['a value with "," inside', '{"filePath":"a","b","err":"0"}', { filePath: 'a","b', err: '0' }],
    ['a value with a raw control character', '{"filePath":"a\tb","err":"0"}', { filePath: 'a\tb', err: '0' }],
    ['an empty value', '{"signCert":"","err":"0"}', { signCert: '', err: '0' }],
    ['non-ASCII text', '{"filePath":"/home/张三/a.txt","err":"0"}', { filePath: '/home/张三/a.txt', err: '0' }],
  ];
  for (const [name, text, items] of read) {
    test(`reads ${name}`, () => assert.deepEqual({ ...parseAnswer(text) }, items));
  }
  const unreadable = [
    ['an empty text', ''],
    ['an HTML page', '<html>error</html>'],
    ['a cut answer', '{"version":"4.0.0","er'],
    ['a value that never ends', '{"version":"4.0.0}'],
    ['a number value', '{"err":0}'],
    ['an array', '["err","0"]'],
    ['nested objects', '{"a":{"b":"c"},"err":"0"}'],
  ];
  for (const [name, text] of unreadable) {
    test(`refuses ${name}`, () => assert.throws(() => parseAnswer(text), SyntaxError));
  }
});

describe('"err" to SealDeskError', () => {
  test('"0" is success', () => assert.equal(errorOfAnswer('Tii_Sign', { err: '0' }), null));
  const failures = [
    ['-2036', -2036, /unknown method/],
    ['-1001', -1001, /missing or empty/],
    ['-151103', -151103, /^Tii_Sign failed with err -151103$/],
    ['5', 5, /err 5/],
  ];
  for (const [err, code, message] of failures) {
    test(`err ${err} gives code ${code}`, () => {
      const e = errorOfAnswer('Tii_Sign', { err });
      assert.ok(e instanceof SealDeskError && e instanceof Error);
      assert.equal(e.name, 'SealDeskError');
      assert.equal(e.code, code);
      assert.equal(e.method, 'Tii_Sign');
      assert.deepEqual(e.answer, { err });
      assert.match(e.message, message);
    });
  }
  for (const [name, answer] of [['no err item', { version: '4.0.0' }], ['a non-numeric err', { err: 'x' }], ['an empty err', { err: '' }]]) {
    test(`${name}: an error without code`, () => {
      const e = errorOfAnswer('Tii_GetVersion', answer);
      assert.ok(e instanceof SealDeskError);
      assert.equal(e.code, null);
    });
  }
});
