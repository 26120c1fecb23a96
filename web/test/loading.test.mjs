// The one file loads as a classic script (one global), as an ES module
// (the same global) and through require (exports, no global).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync, mkdtempSync, copyFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL, fileURLToPath } from 'node:url';
import vm from 'node:vm';

const file = fileURLToPath(new URL('../sealdesk.js', import.meta.url));
const source = readFileSync(file, 'utf8');

test('classic script in a page: exactly one new global, SealDesk', () => {
  const page = { TextEncoder, TextDecoder, setTimeout, clearTimeout };
  page.window = page;
  vm.createContext(page);
  const before = new Set(Object.keys(page));
  new vm.Script(source, { filename: 'sealdesk.js' }).runInContext(page);
  assert.deepEqual(Object.keys(page).filter((k) => !before.has(k)), ['SealDesk']);
  assert.equal(page.SealDesk.urlB64Encode('abc'), 'YWJj');
  assert.equal(typeof page.SealDesk.connect, 'function');
  assert.equal(typeof page.SealDesk.SealDeskClient, 'function');
});

test('ES module: the import sets the same global', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'sealdesk-esm-'));
  try {
    copyFileSync(file, join(dir, 'sealdesk.mjs')); // .mjs: loaded as a module whatever package.json says
    delete globalThis.SealDesk;
    const ns = await import(pathToFileURL(join(dir, 'sealdesk.mjs')).href);
    assert.deepEqual(Object.keys(ns), []);
    assert.equal(typeof globalThis.SealDesk.sign, 'function');
    assert.equal(globalThis.SealDesk.urlB64Encode(new Uint8Array([0xfb, 0xff])), '-_8~');
  } finally {
    delete globalThis.SealDesk;
    rmSync(dir, { recursive: true, force: true });
  }
});

test('require: the API as exports, no global', () => {
  const require = createRequire(import.meta.url);
  const api = require('../sealdesk.js');
  assert.equal(typeof api.getVersion, 'function');
  assert.equal(globalThis.SealDesk, undefined);
});

test("the default client's methods work taken off the object", async () => {
  const require = createRequire(import.meta.url);
  const { connect, SealDeskError } = require('../sealdesk.js');
  // Port 9 on loopback: nothing listens there; what matters is that the
  // method runs with its client (a TypeError would say it lost `this`).
  await assert.rejects(connect({ ports: [9], schemes: ['http'], timeoutMs: 300 }), SealDeskError);
});
