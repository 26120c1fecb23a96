// Base64 (both alphabets), UTF-8, hexadecimal and PEM helpers of the
// client, checked against Node's Buffer as an independent implementation.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import SealDesk from '../sealdesk.js';

const { base64Encode, base64Decode, urlB64Encode, urlB64Decode, urlB64DecodeText, toHex, fromHex, toPem } = SealDesk;

const nodeUrlB64 = (buf) => Buffer.from(buf).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=/g, '~');

describe('base64 round trips', () => {
  const allBytes = Uint8Array.from({ length: 256 }, (_, i) => i);
  const cases = [
    ['empty', new Uint8Array(0)],
    ['every byte value', allBytes],
    ['every byte value, reversed', allBytes.slice().reverse()],
    ['bytes that give + and / in base64', Uint8Array.from([0xfb, 0xff, 0xbf, 0xfe])],
    ...[1, 2, 3, 4, 5, 6, 7].map((n) => [`${n} bytes (padding ${(3 - (n % 3)) % 3})`, randomBytes(n)]),
    ['64 KiB of random bytes', randomBytes(65536)],
  ];
  for (const [name, bytes] of cases) {
    test(name, () => {
      const std = base64Encode(bytes);
      assert.equal(std, Buffer.from(bytes).toString('base64'));
      assert.equal(urlB64Encode(bytes), nodeUrlB64(bytes));
      assert.match(urlB64Encode(bytes), /^[A-Za-z0-9_-]*~{0,2}$/);
      assert.deepEqual(base64Decode(std), Uint8Array.from(bytes));
      assert.deepEqual(urlB64Decode(urlB64Encode(bytes)), Uint8Array.from(bytes));
    });
  }

  test('ArrayBuffer and typed-array views encode the bytes they cover', () => {
    const buf = Uint8Array.from([9, 1, 2, 3, 9]).buffer;
    assert.equal(urlB64Encode(buf), nodeUrlB64([9, 1, 2, 3, 9]));
    assert.equal(urlB64Encode(new Uint8Array(buf, 1, 3)), nodeUrlB64([1, 2, 3]));
    assert.equal(urlB64Encode(new DataView(buf, 1, 3)), nodeUrlB64([1, 2, 3]));
    assert.equal(urlB64Encode(new Uint16Array([0x0201])), nodeUrlB64([1, 2])); // little-endian memory
  });
});

describe('text is UTF-8 encoded before base64', () => {
  const texts = ['abc', 'é', '张三', 'C=CN, O=测试机构, CN=张三', '😀 emoji outside the BMP', 'line\nbreak\ttab', 'ÿ'];
  for (const text of texts) {
    test(JSON.stringify(text), () => {
      assert.equal(urlB64Encode(text), nodeUrlB64(Buffer.from(text, 'utf8')));
      assert.equal(urlB64DecodeText(urlB64Encode(text)), text);
    });
  }
  test('a Latin-1 character is two bytes, not one', () => {
    assert.deepEqual(urlB64Decode(urlB64Encode('é')), Uint8Array.from([0xc3, 0xa9]));
  });
});

describe('decoding accepts both alphabets and refuses anything else', () => {
  const bytes = Uint8Array.from([0xfb, 0xff, 0xbf, 0xfe, 0x01]); // "+/+/-AQ==" family
  const accepted = [
    ['standard', '+/+//gE='],
    ['URL-safe', '-_-__gE~'],
    ['mixed', '+_-//gE~'],
    ['unpadded', '-_-__gE'],
  ];
  for (const [name, text] of accepted) {
    test(`accepts ${name}: ${text}`, () => assert.deepEqual(base64Decode(text), bytes));
  }
  const refused = [
    ['a blank', 'YW Jj'],
    ['a line break', 'YWJj\nYWJj'],
    ['a non-alphabet character', 'YW*j'],
    ['a non-ASCII character', 'YWJé'],
    ['padding in the middle', 'YQ==YWJj'],
    ['three padding characters', 'Y==='],
    ['padding on a length that is not a multiple of 4', 'YWJ~~'],
    ['a single character left over', 'YWJjY'],
  ];
  for (const [name, text] of refused) {
    test(`refuses ${name}`, () => assert.throws(() => base64Decode(text), SyntaxError));
  }
  test('refuses non-strings', () => assert.throws(() => base64Decode(42), TypeError));
});

describe('hexadecimal and PEM', () => {
  test('hex round trip of every byte value', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    assert.equal(toHex(all), Buffer.from(all).toString('hex'));
    assert.deepEqual(fromHex(toHex(all).toUpperCase()), all);
  });
  for (const bad of ['abc', '0g', '0x12', '12 34']) {
    test(`fromHex refuses ${JSON.stringify(bad)}`, () => assert.throws(() => fromHex(bad), SyntaxError));
  }
  test('PEM: label, 64-character lines, base64 of the DER', () => {
    const der = randomBytes(200);
    const pem = toPem(der, 'PKCS7');
    const lines = pem.trimEnd().split('\n');
    assert.equal(lines[0], '-----BEGIN PKCS7-----');
    assert.equal(lines.at(-1), '-----END PKCS7-----');
    assert.ok(lines.slice(1, -2).every((l) => l.length === 64));
    assert.equal(lines.slice(1, -1).join(''), der.toString('base64'));
  });
});
