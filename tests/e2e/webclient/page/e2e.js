// Runs the client against the real service and writes every step's outcome
// into #results as JSON: {"step": {"ok": true, "value": ...}} or
// {"step": {"ok": false, "type": "SealDeskError", "code": -2036, "error": "..."}}.
// The test harness reads the element and judges the values.
'use strict';

window.e2eResult = (async function () {
  const C = window.E2E_CONFIG;
  const S = window.SealDesk;
  const results = {};

  async function step(name, run) {
    const t0 = performance.now();
    try {
      results[name] = { ok: true, value: await run() };
    } catch (e) {
      results[name] = {
        ok: false,
        type: e && e.name,
        code: e && typeof e.code === 'number' ? e.code : null,
        reason: e && e.reason,
        error: String(e && e.message ? e.message : e),
      };
    }
    results[name].ms = Math.round(performance.now() - t0);
  }

  const allBytes = Uint8Array.from({ length: 255 }, (_, i) => i + 1); // every value but NUL

  await step('classicGlobal', async () => typeof S === 'object' && typeof S.connect === 'function');
  await step('connect', () => S.connect({ ports: C.ports, timeoutMs: C.timeoutMs }));
  // The service keeps its digest between pages: start from its default (SHA1).
  await step('init', () => S.init());
  await step('version', () => S.getVersion());
  await step('uuid', () => S.getUUID());

  await step('hashTextSha256', async () => (await S.createHashDataEx(C.text, 'SHA256')).hashDataHex);
  await step('hashTextSm3', async () => (await S.createHashDataEx(C.text, 'sm3')).hashDataHex);
  await step('hashBytesSha512', async () => (await S.createHashDataEx(allBytes, 4)).hashDataHex); // code 4: SHA512
  await step('hashBlobMd5', async () => (await S.createHashDataEx(new Blob([C.text], { type: 'text/plain' }), 'MD5')).hashDataHex);
  await step('hashNul', async () => (await S.createHashData(Uint8Array.from([0x61, 0, 0x62]))).hashDataHex);

  await step('subject', () => S.getCertSubject(C.certPem));
  await step('serial', () => S.getSerialNumber(C.certB64));
  await step('rdnCN', () => S.getCertSubjectInfo(C.certPem, 'CN'));
  await step('verifyRaw', () => S.verify(C.text, C.certPem, C.rawSigB64));
  await step('verifyRawTampered', () => S.verify(C.text + '!', C.certPem, C.rawSigB64));
  await step('p7VerifyAttached', () => S.p7Verify(C.text, C.p7AttachedB64));
  await step('p7VerifyDetached', () => S.p7Verify(C.text, C.p7DetachedB64, { detached: true }));
  await step('p7GetCert', async () => (await S.p7GetCert(C.p7AttachedB64)).certDataBase64);
  await step('p7GetOriData', async () => (await S.p7GetOriData(C.p7AttachedB64)).text);
  await step('unknownMethod', () => S.call('Tii_NoSuchMethod'));

  // Signing with the one certificate in the store (no dialog, no PIN).
  await step('setSignHash', () => S.setSignHash('SHA256'));
  await step('selectCert', async () => (await S.selectCertByDn('', '', 'ALL')).signCertBase64);
  await step('sign', async () => {
    const r = await S.sign(C.text, 'RSA');
    return { signData: r.signDataBase64, signCert: r.signCertBase64 };
  });
  await step('p7SignDetached', async () => (await S.p7Sign(C.text, { detached: true })).signDataBase64);
  await step('p7SignAttached', async () => (await S.p7Sign(C.text)).signDataBase64);
  if (results.sign.ok) {
    await step('verifyOwnSign', () => S.verify(C.text, results.sign.value.signCert, results.sign.value.signData));
  }
  if (results.p7SignDetached.ok) {
    await step('verifyOwnP7', () => S.p7Verify(C.text, results.p7SignDetached.value, { detached: true }));
  }

  // The same file imported as an ES module sets a fresh global.
  await step('module', async () => {
    const classic = window.SealDesk;
    delete window.SealDesk;
    try {
      await import('./sealdesk.js');
      const M = window.SealDesk;
      if (!M || M === classic) throw new Error('the module import set no new SealDesk');
      const client = new M.SealDeskClient({ baseUrl: S.baseUrl });
      return { version: await client.getVersion(), hash: (await client.createHashDataEx(C.text, 1)).hashDataHex };
    } finally {
      window.SealDesk = classic;
    }
  });

  document.getElementById('results').textContent = JSON.stringify(results);
  return results;
})();
