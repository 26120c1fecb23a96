// The demo page: each card calls the client and shows its result or error.
(function () {
  'use strict';

  const S = window.SealDesk;
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  let lastSignature = null; // {format, data, signDataBase64, signCertBase64}

  // --- Showing results ---------------------------------------------------

  function show(id, rows, kind) {
    const out = $(id);
    out.className = kind || 'good';
    out.replaceChildren();
    for (const [label, value, opts] of rows) {
      const row = document.createElement('div');
      row.className = 'result-row';
      const name = document.createElement('span');
      name.className = 'label';
      name.textContent = label;
      row.append(name);
      const val = document.createElement(opts && opts.block ? 'pre' : 'span');
      val.className = 'value';
      val.textContent = value;
      row.append(val);
      out.append(row);
    }
  }

  function showError(id, e) {
    if (e && e.name === 'SealDeskError' && e.code !== null) {
      // The service answered with a code.
      const rows = [['Error', 'err ' + e.code], ['Method', e.method], ['Reason', e.reason]];
      if (S.describeError(e.code)) rows.splice(1, 0, ['Meaning', S.describeError(e.code)]);
      show(id, rows, 'bad');
    } else if (e && e.name === 'SealDeskError' && S.describeReason(e.reason)) {
      // What the user can do about it, then the details.
      show(id, [['What to do', S.describeReason(e.reason)], ['Reason', e.reason], ['Details', e.message]], 'bad');
    } else {
      show(id, [['Error', (e && e.message) || String(e)]], 'bad');
    }
  }

  function busy(id, text) {
    show(id, [['', text || 'Working…']], 'busy');
  }

  // Runs an action for a card: shows progress, then the result or the error.
  function action(outputId, run) {
    return async function (ev) {
      if (ev) ev.preventDefault();
      busy(outputId);
      try {
        await run();
      } catch (e) {
        showError(outputId, e);
      }
    };
  }

  // --- Service ---------------------------------------------------------

  function setStatus(kind, text, detail) {
    $('status').className = 'badge ' + kind;
    $('status').textContent = text;
    $('status-detail').textContent = detail || '';
  }

  function connectOptions() {
    const ports = $('ports').value.split(/[\s,]+/).filter(Boolean).map(Number);
    if (!ports.length || ports.some((p) => !Number.isInteger(p) || p < 1 || p > 65535)) {
      throw new RangeError('ports: whole numbers from 1 to 65535, separated by commas');
    }
    return { ports: ports, schemes: $('schemes').value.split(',') };
  }

  const connect = action('service-result', async function () {
    setStatus('pending', 'Connecting…');
    try {
      const found = await S.connect(connectOptions());
      const uuid = await S.getUUID();
      setStatus('good', 'Connected', found.baseUrl);
      show('service-result', [['URL', found.baseUrl], ['Version', found.version], ['Identifier', uuid]]);
    } catch (e) {
      const state = STATES[e && e.reason] || 'Not found';
      setStatus('bad', state, e && e.reason ? S.describeReason(e.reason) : '');
      throw e;
    }
  });

  // The status badge for each reason connect() gives.
  const STATES = {
    'local-network-denied': 'Blocked by the browser',
    'not-running': 'Not found',
    'untrusted': 'Certificate not trusted',
  };

  // --- Certificate -----------------------------------------------------

  async function describeCert(b64) {
    const rows = [];
    try {
      rows.push(['Subject', await S.getCertSubject(b64)]);
      rows.push(['Serial', await S.getSerialNumber(b64)]);
    } catch (e) {
      rows.push(['Details', 'not readable: ' + e.message]);
    }
    return rows;
  }

  const selectCert = action('certificate-result', async function () {
    const by = $('select-by').value;
    const value = $('select-value').value.trim();
    const alg = $('select-alg').value;
    let r;
    if (by === 'any') r = await S.selectCertByDn('', '', alg);
    else if (by === 'SN') r = await S.selectCertBySn(value, alg);
    else r = await S.selectCertByDn(by, value, alg);
    const rows = await describeCert(r.signCertBase64);
    rows.push(['Certificate', S.toPem(r.signCert), { block: true }]);
    show('certificate-result', rows);
  });

  // --- Sign ------------------------------------------------------------

  function source(prefix) {
    const useFile = document.querySelector('input[name="' + prefix + '-source"]:checked').value === 'file';
    if (!useFile) return { data: $(prefix + '-text').value, label: 'text' };
    const file = $(prefix + '-file').files[0];
    if (!file) throw new RangeError('choose a file first');
    return { data: file, label: file.name + ' (' + file.size + ' bytes)' };
  }

  const sign = action('sign-result', async function () {
    const src = source('sign');
    const format = $('sign-format').value;
    const alg = $('sign-alg').value;
    await S.setSignHash($('sign-digest').value);
    let r;
    if (format === 'raw') r = await S.sign(src.data, alg);
    else r = await S.p7Sign(src.data, { detached: format === 'p7-detached', algType: alg });
    lastSignature = { format: format, data: src.data, signDataBase64: r.signDataBase64, signCertBase64: r.signCertBase64 };
    const rows = [['Signed', src.label], ['Format', $('sign-format').selectedOptions[0].textContent + ', ' + $('sign-digest').value]];
    rows.push(...(await describeCert(r.signCertBase64)).map((row) => ['Signer ' + row[0].toLowerCase(), row[1]]));
    rows.push(['Signature', r.signDataBase64, { block: true }]);
    show('sign-result', rows);
  });

  // --- Verify ----------------------------------------------------------

  function useLastSignature() {
    if (!lastSignature) {
      show('verify-result', [['', 'Sign something first.']], 'busy');
      return;
    }
    $('verify-format').value = lastSignature.format;
    $('verify-signature').value = lastSignature.signDataBase64;
    $('verify-cert').value = lastSignature.format === 'raw' ? lastSignature.signCertBase64 : '';
    $('verify-data').value = typeof lastSignature.data === 'string' ? lastSignature.data : '';
    if (typeof lastSignature.data !== 'string') {
      show('verify-result', [['', 'The last signature was over a file: verify it with the same file\'s text, or sign text.']], 'busy');
    } else {
      $('verify-result').replaceChildren();
      $('verify-result').className = '';
    }
  }

  const verify = action('verify-result', async function () {
    const format = $('verify-format').value;
    const data = $('verify-data').value;
    const sig = $('verify-signature').value;
    if (format === 'raw') await S.verify(data, $('verify-cert').value, sig);
    else await S.p7Verify(data, sig, { detached: format === 'p7-detached' });
    const rows = [['Result', 'Valid signature']];
    if (format !== 'raw') rows.push(...(await describeCert((await S.p7GetCert(sig)).certDataBase64)).map((row) => ['Signer ' + row[0].toLowerCase(), row[1]]));
    show('verify-result', rows);
  });

  // --- Hash ------------------------------------------------------------

  const hash = action('hash-result', async function () {
    const src = source('hash');
    const digest = $('hash-digest').value;
    const r = await S.createHashDataEx(src.data, digest);
    show('hash-result', [['Input', src.label], ['Digest', digest], ['Hex', r.hashDataHex, { block: true }], ['Base64', r.hashDataBase64, { block: true }]]);
  });

  // --- Wiring ----------------------------------------------------------

  for (const select of document.querySelectorAll('select.digests')) {
    for (const name of S.DIGEST_NAMES) select.add(new Option(name));
    select.value = 'SHA256';
  }
  for (const prefix of ['sign', 'hash']) {
    for (const radio of document.querySelectorAll('input[name="' + prefix + '-source"]')) {
      radio.addEventListener('change', function () {
        const file = this.value === 'file' && this.checked;
        $(prefix + '-file').hidden = !file;
        $(prefix + '-text').hidden = file;
      });
    }
  }
  $('connect-form').addEventListener('submit', connect);
  $('select-form').addEventListener('submit', selectCert);
  $('sign-form').addEventListener('submit', sign);
  $('verify-form').addEventListener('submit', verify);
  $('verify-last').addEventListener('click', useLastSignature);
  $('hash-form').addEventListener('submit', hash);

  // Page options, for links and scripted screenshots.
  if (params.get('ports')) $('ports').value = params.get('ports');
  if (params.get('schemes')) {
    $('schemes').value = params.get('schemes');
    if (!$('schemes').value) $('schemes').value = 'https,http'; // not one of the choices
  }
  if (params.get('text')) $('sign-text').value = $('hash-text').value = params.get('text');

  (async function () {
    await connect();
    const run = { hash: hash, sign: sign }[params.get('run')];
    if (run && S.baseUrl) await run();
  })();
})();
