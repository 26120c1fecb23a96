/**
 * @file sealdesk.js — client for the sealdesk local signing service.
 *
 * The signing server `sealdesk_corvina` runs on the user's machine and
 * listens on 127.0.0.1, port 8000 (8001 when 8000 is taken), over HTTPS or
 * plain HTTP. A page sends one POST per API call; this file finds the
 * server, builds the request bodies, encodes and decodes the values and
 * turns failures into {@link SealDeskError} objects.
 *
 * Finding the server: HTTPS on every port first, plain HTTP only after.
 * Any program of another account on the machine may hold port 8000 or
 * 8001 before the server does (the server says so when it starts), and
 * over plain HTTP a page could not tell that program from the server. Over
 * HTTPS it cannot pass: the browser accepts only the certificate made for
 * this user under the user's own root, which is limited by name
 * constraints to localhost, 127.0.0.1 and ::1 and whose key never leaves
 * the user's folder. Keep this order.
 *
 * Pages of public web sites. Chromium asks the user before a page of a
 * public site may reach programs on this computer (Local Network Access:
 * the permission "loopback-network" in current versions,
 * "local-network-access" in earlier ones). Where the browser tells it through
 * navigator.permissions, connect() reads it first: "denied" rejects at
 * once; "prompt" lets each attempt wait for the user's answer
 * (permissionTimeoutMs) instead of the short time-out, so the browser asks
 * once and not once per port. Pages served from this computer itself
 * (127.0.0.1, localhost, file://) are never asked about. Requests name
 * their target (targetAddressSpace "loopback") where the browser supports
 * it.
 *
 * Loading. One file, no dependencies, three ways:
 *
 *     <script src="sealdesk.js"></script>          classic script (also from file://):
 *     <script> SealDesk.connect().then(...) </script>   one global, SealDesk
 *
 *     import './sealdesk.js';                      ES module (side-effect import);
 *     const { SealDesk } = globalThis;             the same global is set
 *
 *     const SealDesk = require('./sealdesk.js');   CommonJS (Node, bundlers)
 *
 * The file holds no `export` statement on purpose: that keyword is a syntax
 * error in a classic script, and pages opened from file:// can only load
 * classic scripts (module scripts need CORS, which file:// lacks).
 *
 * The API object. `SealDesk` is a ready {@link SealDeskClient} (connect,
 * call and one method per API method, below) with the codec helpers, the
 * classes and the error texts attached. `new SealDesk.SealDeskClient(opts)`
 * makes further, independent clients.
 *
 * Method names. Each API method `Tii_Xxx` is the client method named after
 * it in lower camel case: drop "Tii_" and the underscores, lower the first
 * letter. Tii_GetVersion → getVersion, Tii_P7_Sign → p7Sign,
 * Tii_Sign_Hash → signHash, Tii_SelectCertByDn → selectCertByDn,
 * Tii_CreatHash → creatHash (sic), Tii_ListCSP → listCSP,
 * Tii_GetUUID → getUUID, Tii_UnSetLog → unSetLog.
 *
 * Values on the wire. The body is `name=value&` pairs; the server does no
 * percent-decoding, so every value arrives exactly as sent. Data, texts,
 * certificates, signatures and file paths travel as URL-safe base64
 * (standard base64 with "-" for "+", "_" for "/", "~" for "="; texts are
 * UTF-8 encoded first). A few fields are plain text that the server reads
 * byte for byte (algType, isDetached, oidName, SN, rdnName, fileSize, and
 * provName of signHash/p7SignHash): these are sent unchanged as UTF-8,
 * never percent-encoded (the server would see "%20" instead of a blank).
 * Characters that cannot travel in a plain field are refused with a
 * RangeError instead of being altered: "&" ends a value, NUL ends the
 * server's copy of it.
 *
 * Data and NUL bytes. Data (oriData) travels as base64, and the service
 * signs, hashes and verifies every byte of it, NUL bytes included, so
 * binary data needs no special care.
 *
 * Answers. The server answers a flat object of string items ending with
 * "err", its values escaped for JSON; answers are read with JSON.parse.
 * When JSON.parse refuses the text (a service that wrote a value with a raw
 * double quote), a literal reader takes each value up to the quote that is
 * followed by `,"name":"` or by the closing brace. See parseAnswer.
 *
 * Errors. A call whose "err" is not "0" rejects with a SealDeskError whose
 * `code` is that number and `method` the API method ("Tii_Sign"). No answer
 * at all (service gone, time-out, unreadable answer) rejects with a
 * SealDeskError whose `code` is null and whose `cause` is the underlying
 * error. Wrong argument types are TypeErrors, unusable values RangeErrors,
 * thrown before anything is sent.
 *
 * Every SealDeskError has a `reason`, for the page to tell the user what
 * to do:
 *   "local-network-denied"  the browser does not let this site reach
 *                           programs on this computer; the message (in
 *                           the page's language: zh-CN, zh-TW or en) says
 *                           where to allow it;
 *   "not-running"           nothing answers: the service is not running
 *                           (or, over HTTPS, the browser does not trust it
 *                           and nothing tells the two apart);
 *   "untrusted"             HTTPS was refused at once on a port where plain
 *                           HTTP answered: the browser does not trust the
 *                           service's certificate (sealdesk_corvina
 *                           --trust-repair);
 *   "refused"               the user or an administrator refused this site
 *                           the certificates and files (err -4010);
 *   "wrong-host"            the service refused the page's address for it
 *                           (err -4011): the page named it by another name
 *                           than localhost, 127.0.0.1 or [::1] (a name
 *                           rebound to this computer), and nothing ran;
 *   "api"                   any other err code, or an unusable answer.
 */
(function (root, factory) {
  'use strict';
  const api = factory();
  const commonJs = typeof module === 'object' && module && module.exports;
  if (commonJs) module.exports = api;
  if (!commonJs || typeof window !== 'undefined') root.SealDesk = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const DEFAULT_HOST = '127.0.0.1';
  const DEFAULT_PORTS = [8000, 8001];
  const DEFAULT_SCHEMES = ['https', 'http'];
  const DEFAULT_TIMEOUT_MS = 1500;
  // See connect(): a plain attempt on a port whose HTTPS attempt timed out.
  const DEFAULT_STALLED_PORT_TIMEOUT_MS = 12000;
  // See connect(): an attempt while the browser may be asking the user.
  const DEFAULT_PERMISSION_TIMEOUT_MS = 120000;
  // Names of the browser's permission for pages reaching loopback
  // addresses, newest first; the first one the browser knows counts.
  const LOOPBACK_PERMISSIONS = ['loopback-network', 'local-network-access'];
  // The server closes requests above 4 MiB (head and body) without an
  // answer; keep room for the browser's request head.
  const MAX_BODY_BYTES = 4194304 - 16384;

  // ---------------------------------------------------------------------
  // Base64, URL-safe base64, UTF-8, hexadecimal

  const B64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const B64_VALUES = (function () {
    const t = new Int16Array(128).fill(-1);
    for (let i = 0; i < 64; i++) t[B64_ALPHABET.charCodeAt(i)] = i;
    t['-'.charCodeAt(0)] = 62; // URL-safe spellings of "+" and "/"
    t['_'.charCodeAt(0)] = 63;
    return t;
  })();

  const utf8Encoder = new TextEncoder();
  const utf8Decoder = new TextDecoder('utf-8');

  /**
   * Standard base64 ("+", "/", "=" padding, no line breaks) of bytes.
   * @param {Uint8Array} bytes
   * @returns {string}
   */
  function base64Encode(bytes) {
    bytes = viewBytes(bytes, 'bytes');
    let out = '';
    let i = 0;
    for (; i + 2 < bytes.length; i += 3) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out += B64_ALPHABET[n >> 18] + B64_ALPHABET[(n >> 12) & 63] +
        B64_ALPHABET[(n >> 6) & 63] + B64_ALPHABET[n & 63];
    }
    const rest = bytes.length - i;
    if (rest === 1) {
      const n = bytes[i] << 16;
      out += B64_ALPHABET[n >> 18] + B64_ALPHABET[(n >> 12) & 63] + '==';
    } else if (rest === 2) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
      out += B64_ALPHABET[n >> 18] + B64_ALPHABET[(n >> 12) & 63] + B64_ALPHABET[(n >> 6) & 63] + '=';
    }
    return out;
  }

  /**
   * Decodes base64 in either alphabet: standard ("+", "/", "=") or URL-safe
   * ("-", "_", "~"), also mixed, with or without padding. Whitespace and
   * any other character are refused.
   * @param {string} text
   * @returns {Uint8Array}
   * @throws {SyntaxError} when the text is not base64
   */
  function base64Decode(text) {
    if (typeof text !== 'string') throw new TypeError('base64 text must be a string');
    let end = text.length;
    let pad = 0;
    while (end > 0 && (text[end - 1] === '=' || text[end - 1] === '~')) {
      end--;
      pad++;
    }
    if (pad > 2 || (pad > 0 && text.length % 4 !== 0) || end % 4 === 1) {
      throw new SyntaxError('not base64: bad length or padding');
    }
    const out = new Uint8Array(Math.floor((end * 3) / 4));
    let acc = 0;
    let bits = 0;
    let o = 0;
    for (let i = 0; i < end; i++) {
      const c = text.charCodeAt(i);
      const v = c < 128 ? B64_VALUES[c] : -1;
      if (v < 0) throw new SyntaxError('not base64: character ' + JSON.stringify(text[i]) + ' at ' + i);
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[o++] = (acc >> bits) & 0xff;
      }
    }
    return out;
  }

  /**
   * URL-safe base64 of bytes, or of a string's UTF-8 bytes.
   * @param {Uint8Array|ArrayBuffer|ArrayBufferView|string} input
   * @returns {string}
   */
  function urlB64Encode(input) {
    const bytes = typeof input === 'string' ? utf8Encoder.encode(input) : viewBytes(input, 'input');
    return toUrlAlphabet(base64Encode(bytes));
  }

  /**
   * Bytes of URL-safe (or standard) base64 text.
   * @param {string} text
   * @returns {Uint8Array}
   */
  function urlB64Decode(text) {
    return base64Decode(text);
  }

  /** Standard base64 text rewritten in the URL-safe alphabet. */
  function toUrlAlphabet(b64) {
    return b64.replace(/\+/g, '-').replace(/\//g, '_').replace(/=/g, '~');
  }

  /**
   * Text of URL-safe base64 that holds UTF-8.
   * @param {string} text
   * @returns {string}
   */
  function urlB64DecodeText(text) {
    return utf8Decoder.decode(base64Decode(text));
  }

  /**
   * Lower-case hexadecimal of bytes.
   * @param {Uint8Array} bytes
   * @returns {string}
   */
  function toHex(bytes) {
    bytes = viewBytes(bytes, 'bytes');
    let s = '';
    for (let i = 0; i < bytes.length; i++) s += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return s;
  }

  /**
   * Bytes of hexadecimal text (either case, even length, no separators).
   * @param {string} hex
   * @returns {Uint8Array}
   */
  function fromHex(hex) {
    if (typeof hex !== 'string' || hex.length % 2 !== 0 || /[^0-9a-fA-F]/.test(hex)) {
      throw new SyntaxError('not hexadecimal text of whole bytes');
    }
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
    return out;
  }

  /**
   * PEM text of DER bytes ("CERTIFICATE", "PKCS7", ...), 64 characters a line.
   * @param {Uint8Array} der
   * @param {string} [label="CERTIFICATE"]
   * @returns {string}
   */
  function toPem(der, label) {
    label = label || 'CERTIFICATE';
    const b64 = base64Encode(der);
    let body = '';
    for (let i = 0; i < b64.length; i += 64) body += b64.slice(i, i + 64) + '\n';
    return '-----BEGIN ' + label + '-----\n' + body + '-----END ' + label + '-----\n';
  }

  // ---------------------------------------------------------------------
  // JavaScript values to bytes

  function isBlob(v) {
    return typeof Blob !== 'undefined' && v instanceof Blob;
  }

  // A Uint8Array over the same memory; no copy.
  function viewBytes(v, what) {
    if (v instanceof Uint8Array) return v;
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    throw new TypeError(what + ' must be a Uint8Array, an ArrayBuffer or a typed array view');
  }

  /**
   * Bytes of data given as text (UTF-8), bytes, or a File/Blob (read whole).
   * @param {string|Uint8Array|ArrayBuffer|ArrayBufferView|Blob} v
   * @param {string} what name used in error messages
   * @returns {Promise<Uint8Array>}
   */
  async function dataBytes(v, what) {
    if (typeof v === 'string') return utf8Encoder.encode(v);
    if (isBlob(v)) return new Uint8Array(await v.arrayBuffer());
    if (v instanceof ArrayBuffer || ArrayBuffer.isView(v)) return viewBytes(v, what);
    throw new TypeError(what + ' must be a string, a Uint8Array, an ArrayBuffer or a Blob/File');
  }

  /**
   * DER bytes of a certificate, signature or PKCS#7 message given as bytes,
   * a Blob/File (DER or PEM inside), PEM text or base64 text (either
   * alphabet; line breaks and blanks in the text are ignored).
   * @returns {Promise<Uint8Array>}
   */
  async function derBytes(v, what) {
    if (isBlob(v)) {
      const bytes = new Uint8Array(await v.arrayBuffer());
      const head = utf8Decoder.decode(bytes.subarray(0, 11));
      return head === '-----BEGIN ' ? derBytes(utf8Decoder.decode(bytes), what) : bytes;
    }
    if (typeof v === 'string') {
      const pem = /-----BEGIN [^-]+-----([\s\S]*?)-----END [^-]+-----/.exec(v);
      const text = (pem ? pem[1] : v).replace(/\s+/g, '');
      if (text === '') throw new RangeError(what + ' is empty');
      try {
        return base64Decode(text);
      } catch (e) {
        throw new SyntaxError(what + ' is neither PEM nor base64: ' + e.message);
      }
    }
    if (v instanceof ArrayBuffer || ArrayBuffer.isView(v)) return viewBytes(v, what);
    throw new TypeError(what + ' must be bytes, a Blob/File, PEM text or base64 text');
  }

  // ---------------------------------------------------------------------
  // Request bodies

  /**
   * A plain-text field value as the server will read it (bytes unchanged):
   * refuses "&", which would end the value, and NUL, which would end the
   * server's copy of it.
   * @param {string} name field name, for the message
   * @param {string|number} value
   * @returns {string}
   */
  function plainValue(name, value) {
    if (typeof value === 'number' && Number.isFinite(value)) value = String(value);
    if (typeof value !== 'string') throw new TypeError(name + ' must be a string');
    const bad = /[&\0]/.exec(value);
    if (bad) {
      throw new RangeError(name + ' cannot carry ' + (bad[0] === '&' ? '"&"' : 'a NUL character') +
        ' (at ' + bad.index + '): the service reads the value byte for byte and it would end there');
    }
    return value;
  }

  /**
   * URL-safe base64 of a text's UTF-8 bytes, for fields that carry text in
   * that form (file paths, RDN values, provider names). Any character can
   * travel this way except NUL, at which the server's copy would end.
   * @param {string} name field name, for the message
   * @param {string} value
   * @returns {string}
   */
  function encodedText(name, value) {
    if (typeof value !== 'string') throw new TypeError(name + ' must be a string');
    const at = value.indexOf('\0');
    if (at >= 0) throw new RangeError(name + ' cannot carry a NUL character (at ' + at + '): the service would cut the text there');
    return urlB64Encode(value);
  }

  /**
   * The request body: "method=<method>&" followed by one "name=value&" per
   * field, in the given order. Values must already be in their wire form
   * (URL-safe base64 or plain text); they are checked, never altered.
   * @param {string} method API method name, e.g. "Tii_Sign"
   * @param {Object<string,string>} [fields]
   * @returns {string}
   */
  function buildBody(method, fields) {
    let body = 'method=' + plainValue('method', method) + '&';
    if (fields) {
      for (const name of Object.keys(fields)) {
        if (!/^[A-Za-z0-9_]+$/.test(name)) throw new RangeError('bad field name ' + JSON.stringify(name));
        body += name + '=' + plainValue(name, fields[name]) + '&';
      }
    }
    return body;
  }

  // ---------------------------------------------------------------------
  // Digest algorithms

  // Names the server knows, in the order of their numeric codes 0 to 5.
  const DIGEST_NAMES = ['SHA1', 'SHA256', 'MD5', 'SHA384', 'SHA512', 'SM3'];

  function digestIndex(alg) {
    if (typeof alg === 'number') {
      if (Number.isInteger(alg) && alg >= 0 && alg < DIGEST_NAMES.length) return alg;
    } else if (typeof alg === 'string') {
      if (/^[0-5]$/.test(alg)) return Number(alg);
      const i = DIGEST_NAMES.indexOf(alg.toUpperCase().replace(/-/g, ''));
      if (i >= 0) return i;
    }
    throw new RangeError('unknown digest ' + JSON.stringify(alg) + '; known: ' + DIGEST_NAMES.join(', ') + ' or codes 0 to 5');
  }

  /**
   * The numeric code (0 SHA1, 1 SHA256, 2 MD5, 3 SHA384, 4 SHA512, 5 SM3)
   * of a digest given by name ("sha256", "SHA-256") or code. Fields that
   * take a code would read a name as 0 (SHA1), hence the mapping.
   * @param {string|number} alg
   * @returns {string}
   */
  function digestCode(alg) {
    return String(digestIndex(alg));
  }

  /**
   * The name ("SHA256") of a digest given by name or code. Some methods
   * fall back to the current digest on an unknown name; refusing unknown
   * names here keeps that from happening unnoticed.
   * @param {string|number} alg
   * @returns {string}
   */
  function digestName(alg) {
    return DIGEST_NAMES[digestIndex(alg)];
  }

  // ---------------------------------------------------------------------
  // Answers

  const NEXT_ITEM = /"[A-Za-z0-9_]+":"/y;

  /**
   * Reads an answer: a flat object of string items. The service escapes
   * its values for JSON, so JSON.parse reads it when it yields an object of
   * strings. An answer JSON.parse refuses (a service that wrote a value
   * with a raw quote or control character) goes to a literal reader:
   * `{"name":"value",...}`, where each value ends at the first double quote
   * that is followed either by `,"name":"` or by the final `}`; so a value
   * may hold quotes and backslashes, only not the sequence `","name":"`.
   * @param {string} text
   * @returns {Object<string,string>}
   * @throws {SyntaxError} when the text is not such an object
   */
  function parseAnswer(text) {
    if (typeof text !== 'string') throw new TypeError('answer must be a string');
    const t = text.trim();
    let o;
    try {
      o = JSON.parse(t);
    } catch (e) {
      o = undefined;
    }
    if (o && typeof o === 'object' && !Array.isArray(o) &&
        Object.keys(o).every(function (k) { return typeof o[k] === 'string'; })) {
      return o;
    }
    return readLiteralAnswer(t);
  }

  function readLiteralAnswer(t) {
    const items = {};
    if (t.length < 2 || t[0] !== '{' || t[t.length - 1] !== '}') {
      throw new SyntaxError('answer is not an object: ' + JSON.stringify(t.slice(0, 60)));
    }
    if (t === '{}') return items;
    let i = 1;
    for (;;) {
      const nameEnd = t.indexOf('":"', i + 1);
      if (t[i] !== '"' || nameEnd < 0 || !/^[A-Za-z0-9_]+$/.test(t.slice(i + 1, nameEnd))) {
        throw new SyntaxError('answer has no item name at ' + i);
      }
      const name = t.slice(i + 1, nameEnd);
      const start = nameEnd + 3;
      let q = start;
      let next = -2;
      for (; (q = t.indexOf('"', q)) >= 0; q++) {
        if (q === t.length - 2) {
          next = -1;
          break;
        }
        NEXT_ITEM.lastIndex = q + 2;
        if (t[q + 1] === ',' && NEXT_ITEM.test(t)) {
          next = q + 2;
          break;
        }
      }
      if (next === -2) throw new SyntaxError('answer item ' + name + ' has no end');
      if (!Object.prototype.hasOwnProperty.call(items, name)) {
        Object.defineProperty(items, name, { value: t.slice(start, q), enumerable: true, writable: true, configurable: true });
      }
      if (next === -1) return items;
      i = next;
    }
  }

  // ---------------------------------------------------------------------
  // Errors

  /** Meanings of the service's own result codes. */
  const ERROR_TEXTS = {
    '-1001': 'a required field is missing or empty',
    '-1003': 'too many certificates',
    '-1005': 'certificate selection was cancelled',
    '-1008': 'text conversion failed',
    '-1010': 'URL-safe base64 encoding failed',
    '-1011': 'URL-safe base64 decoding failed',
    '-1013': 'the file cannot be read or is empty',
    '-1054': 'the server credential cannot be loaded',
    '-1055': 'oidName is not one of DN, CN, OU, O, U, C',
    '-1056': 'file selection was cancelled',
    '-2034': 'the certificate does not have the requested key algorithm',
    '-2035': 'unknown digest algorithm',
    '-2036': 'unknown method (not supported by this server)',
    '-3004': 'RDN names and values differ in number',
    '-3011': 'no matching signing certificate',
    '-3013': 'the server certificate validity cannot be read',
    '-3030': 'the digest does not suit the certificate key',
    '-3612': 'the signer certificate is not valid now',
    '-3613': 'the signer certificate key usage does not allow signing',
    '-4010': 'this site may not use the certificates or read files (the user denied it, or an administrator blocked it)',
    '-4011': 'the service was addressed by a name that is not its own (use localhost, 127.0.0.1 or [::1])',
  };

  /**
   * Texts for the user, by reason and language. The page's language picks
   * one (see messageLanguage); connect() puts it into the error's message.
   */
  const REASON_TEXTS = {
    'local-network-denied': {
      'en': 'This browser does not let this site reach programs on this computer, so it cannot reach the signing ' +
        'service. Allow it: click the icon at the left of the address bar, set "Apps on device" (or "Local network ' +
        'access") to Allow, and reload the page. The same setting is under Settings > Privacy and security > Site settings.',
      'zh-CN': '浏览器不允许此网站访问本机上的程序，因此无法连接签名服务。请允许：点击地址栏左侧的图标，将“本设备上的应用”' +
        '（或“本地网络访问”）设为“允许”，然后重新加载页面。也可在“设置 > 隐私和安全 > 网站设置”中更改。',
      'zh-TW': '瀏覽器不允許此網站存取這台電腦上的程式，因此無法連線簽章服務。請允許：按一下網址列左側的圖示，將「這部裝置上的應用程式」' +
        '（或「區域網路存取」）設為「允許」，然後重新載入頁面。也可在「設定 > 隱私權和安全性 > 網站設定」中變更。',
    },
    'not-running': {
      'en': 'The signing service does not answer: start sealdesk_corvina. If it is running, the browser may not trust ' +
        'its certificate: run sealdesk_corvina --trust-repair.',
      'zh-CN': '签名服务没有响应：请启动 sealdesk_corvina。如果它已在运行，浏览器可能不信任它的证书：请运行 sealdesk_corvina --trust-repair。',
      'zh-TW': '簽章服務沒有回應：請啟動 sealdesk_corvina。如果它已在執行，瀏覽器可能不信任它的憑證：請執行 sealdesk_corvina --trust-repair。',
    },
    'wrong-host': {
      'en': 'The signing service refused this request: it was addressed by a name that is not the service\'s own. ' +
        'Connect to it as localhost or 127.0.0.1.',
      'zh-CN': '签名服务拒绝了此请求：请求使用的名称不是签名服务自己的名称。请通过 localhost 或 127.0.0.1 连接。',
      'zh-TW': '簽章服務拒絕了此請求：請求使用的名稱不是簽章服務自己的名稱。請透過 localhost 或 127.0.0.1 連線。',
    },
    'untrusted': {
      'en': 'The browser does not trust the signing service\'s certificate: run sealdesk_corvina --trust-repair, then ' +
        'restart the browser.',
      'zh-CN': '浏览器不信任签名服务的证书：请运行 sealdesk_corvina --trust-repair，然后重新启动浏览器。',
      'zh-TW': '瀏覽器不信任簽章服務的憑證：請執行 sealdesk_corvina --trust-repair，然後重新啟動瀏覽器。',
    },
  };

  /**
   * The language of the texts for the user: "zh-TW" for traditional
   * Chinese (zh-TW, zh-HK, zh-MO, zh-Hant), "zh-CN" for other Chinese,
   * else "en". Without an argument, the browser's first language.
   * @param {string} [lang] a language tag such as "zh-Hant-TW"
   * @returns {"en"|"zh-CN"|"zh-TW"}
   */
  function messageLanguage(lang) {
    if (lang === undefined && typeof navigator !== 'undefined' && navigator) {
      lang = (navigator.languages && navigator.languages[0]) || navigator.language;
    }
    const tag = typeof lang === 'string' ? lang.toLowerCase() : '';
    if (!/^zh(-|$)/.test(tag)) return 'en';
    return /-(tw|hk|mo|hant)(-|$)/.test(tag) ? 'zh-TW' : 'zh-CN';
  }

  /**
   * The text for the user about a reason ("local-network-denied", ...), in
   * the given language or the browser's; "" when there is none.
   * @param {string} reason
   * @param {string} [lang]
   * @returns {string}
   */
  function describeReason(reason, lang) {
    const texts = REASON_TEXTS[reason];
    return texts ? texts[messageLanguage(lang)] : '';
  }

  /** The reason of an answer's err code. */
  function reasonOfCode(code) {
    if (code === -4010) return 'refused';
    return code === -4011 ? 'wrong-host' : 'api';
  }

  /**
   * A failed API call.
   * - `reason`: what went wrong, for the user (see the file's header):
   *   "local-network-denied", "not-running", "untrusted", "refused", "api";
   * - `code`: the number from the answer's "err" item (for example -2036),
   *   or null when no usable answer came (network error, time-out,
   *   unreadable answer, a missing result item);
   * - `method`: the API method ("Tii_Sign"), or "connect";
   * - `answer`: the parsed answer, when there was one;
   * - `cause`: the underlying error, when there was one;
   * - `tried`: for connect, every URL tried.
   */
  class SealDeskError extends Error {
    /**
     * @param {string} message
     * @param {{reason?: string, method?: string, code?: number|null, answer?: object|null, cause?: *, tried?: string[]}} [info]
     */
    constructor(message, info) {
      info = info || {};
      super(message);
      this.name = 'SealDeskError';
      this.method = info.method || null;
      this.code = typeof info.code === 'number' ? info.code : null;
      this.reason = info.reason || (this.code !== null ? reasonOfCode(this.code) : 'api');
      this.answer = info.answer || null;
      if (info.cause !== undefined) this.cause = info.cause;
      if (info.tried) this.tried = info.tried;
    }
  }

  /**
   * Text for a result code ("unknown method ..."), or "" when none is known.
   * @param {number} code
   * @returns {string}
   */
  function describeError(code) {
    return ERROR_TEXTS[String(code)] || '';
  }

  /**
   * The SealDeskError for an answer whose "err" is not "0", or null when it
   * is "0".
   * @param {string} method
   * @param {Object<string,string>} answer
   * @returns {SealDeskError|null}
   */
  function errorOfAnswer(method, answer) {
    const err = answer.err;
    if (err === '0') return null;
    if (err === undefined || !/^-?\d+$/.test(err)) {
      return new SealDeskError(method + ': answer has no valid "err" item', { method: method, answer: answer });
    }
    const code = Number(err);
    const text = describeError(code);
    return new SealDeskError(method + ' failed with err ' + code + (text ? ' (' + text + ')' : ''),
      { method: method, code: code, answer: answer, reason: reasonOfCode(code) });
  }

  // ---------------------------------------------------------------------
  // Transport

  function hostForUrl(host) {
    return host.indexOf(':') >= 0 && host[0] !== '[' ? '[' + host + ']' : host;
  }

  function isLoopbackHost(host) {
    return /^(127\.\d+\.\d+\.\d+|localhost|\[?::1\]?)$/i.test(host);
  }

  // Whether fetch takes the targetAddressSpace option (Chromium's Local
  // Network Access); elsewhere it is left out.
  function fetchNamesTargets() {
    return typeof Request !== 'undefined' && 'targetAddressSpace' in Request.prototype;
  }

  /**
   * The browser's permission for this page to reach loopback addresses, as
   * a live PermissionStatus ("granted", "prompt", "denied"), or null where
   * the browser has no such permission or does not tell it.
   * @returns {Promise<PermissionStatus|null>}
   */
  async function loopbackPermission() {
    const perms = typeof navigator !== 'undefined' && navigator ? navigator.permissions : null;
    if (!perms || typeof perms.query !== 'function') return null;
    for (const name of LOOPBACK_PERMISSIONS) {
      try {
        const status = await perms.query({ name: name });
        if (status && typeof status.state === 'string') return status;
      } catch (e) {
        // A name this browser does not know: try the next.
      }
    }
    return null;
  }

  // Whether the page itself comes from this computer (a loopback address
  // or a file): the browser then lets it reach loopback without asking,
  // while the permission still reads "prompt".
  function pageOnThisComputer() {
    if (typeof location === 'undefined' || !location) return false;
    return location.protocol === 'file:' || isLoopbackHost(location.hostname || '');
  }

  function isDenied(permission) {
    return !!permission && permission.state === 'denied';
  }

  /**
   * One POST; resolves to the answer text. Rejects on network failure,
   * time-out (timeoutMs > 0) and HTTP statuses other than 2xx; the error
   * has `timedOut` on a time-out, `status` when an HTTP answer came, and
   * `localNetworkDenied` when the browser's permission turned "denied"
   * meanwhile.
   * @param {string} url
   * @param {string} body
   * @param {number} timeoutMs 0: none
   * @param {{permission?: PermissionStatus|null, answeredTimeoutMs?: number}} [watch]
   *   while the browser asks the user: the user's answer ends the wait at
   *   once ("denied") or leaves answeredTimeoutMs for the answer ("granted")
   */
  async function postText(url, body, timeoutMs, watch) {
    const permission = watch && watch.permission;
    const ctrl = (timeoutMs > 0 || permission) && typeof AbortController !== 'undefined' ? new AbortController() : null;
    let waitMs = timeoutMs;
    let timer = ctrl && timeoutMs > 0 ? setTimeout(function () { ctrl.abort(); }, timeoutMs) : null;
    let denied = false;
    function onPermissionChange() {
      if (permission.state === 'denied') {
        denied = true;
        ctrl.abort();
      } else if (permission.state === 'granted' && watch.answeredTimeoutMs > 0) {
        clearTimeout(timer);
        waitMs = watch.answeredTimeoutMs;
        timer = setTimeout(function () { ctrl.abort(); }, waitMs);
      }
    }
    const watching = ctrl && permission && typeof permission.addEventListener === 'function';
    if (watching) permission.addEventListener('change', onPermissionChange);
    try {
      // A string body is sent as text/plain: a CORS "simple" request, so the
      // browser needs no preflight (the plain-HTTP server answers none).
      const init = {
        method: 'POST',
        body: body,
        credentials: 'omit',
        referrerPolicy: 'no-referrer',
        signal: ctrl ? ctrl.signal : undefined,
      };
      if (fetchNamesTargets() && isLoopbackHost(new URL(url).hostname)) init.targetAddressSpace = 'loopback';
      const res = await fetch(url, init);
      const text = await res.text();
      if (!res.ok) {
        const e = new Error('HTTP status ' + res.status);
        e.status = res.status;
        throw e;
      }
      return text;
    } catch (e) {
      if (denied || (e && e.name !== 'AbortError' && !e.status && isDenied(permission))) {
        const d = new Error('the browser does not let this site reach programs on this computer');
        d.localNetworkDenied = true;
        throw d;
      }
      if (ctrl && ctrl.signal.aborted) {
        const t = new Error('no answer within ' + waitMs + ' ms');
        t.timedOut = true;
        throw t;
      }
      throw e;
    } finally {
      if (timer) clearTimeout(timer);
      if (watching) permission.removeEventListener('change', onPermissionChange);
    }
  }

  // ---------------------------------------------------------------------
  // Result decoding

  function need(method, answer, name) {
    const v = answer[name];
    if (v === undefined || v === '') {
      throw new SealDeskError(method + ' answered without ' + name +
        (name === 'signData' ? ' (no signature was made, e.g. the PIN entry was cancelled)' : ''),
        { method: method, answer: answer });
    }
    return v;
  }

  // A binary item as bytes and standard base64.
  function binaryItem(method, answer, name) {
    const wire = need(method, answer, name);
    let bytes;
    try {
      bytes = base64Decode(wire);
    } catch (e) {
      throw new SealDeskError(method + ': item ' + name + ' is not base64', { method: method, answer: answer, cause: e });
    }
    const out = {};
    out[name] = bytes;
    out[name + 'Base64'] = base64Encode(bytes); // canonical, whatever padding the wire had
    return out;
  }

  function textItem(method, answer, name) {
    const wire = answer[name];
    if (wire === undefined) throw new SealDeskError(method + ' answered without ' + name, { method: method, answer: answer });
    try {
      return urlB64DecodeText(wire);
    } catch (e) {
      throw new SealDeskError(method + ': item ' + name + ' is not base64', { method: method, answer: answer, cause: e });
    }
  }

  function numberItem(method, answer, name) {
    const v = answer[name];
    if (v === undefined || !/^-?\d+$/.test(v)) {
      throw new SealDeskError(method + ' answered without a numeric ' + name, { method: method, answer: answer });
    }
    return Number(v);
  }

  function signResult(method, answer) {
    return Object.assign(binaryItem(method, answer, 'signData'), binaryItem(method, answer, 'signCert'));
  }

  function hashResult(method, answer) {
    const r = binaryItem(method, answer, 'hashData');
    r.hashDataHex = toHex(r.hashData);
    return r;
  }

  function contentResult(method, answer, name) {
    const wire = answer[name];
    if (wire === undefined || wire === '') return { [name]: new Uint8Array(0), text: '' }; // no content: no item
    const r = binaryItem(method, answer, name);
    r.text = utf8Decoder.decode(r[name]);
    return r;
  }

  // ---------------------------------------------------------------------
  // The client

  /**
   * @typedef {Object} ConnectOptions
   * @property {number[]} [ports=[8000, 8001]] ports to try, in order
   * @property {string[]} [schemes=["https", "http"]] schemes to try, in
   *   order; every port of the first scheme comes before the next scheme
   * @property {string} [host="127.0.0.1"]
   * @property {number} [timeoutMs=1500] time-out of each attempt
   * @property {number} [stalledPortTimeoutMs=12000] time-out of a plain
   *   HTTP attempt on a port whose HTTPS attempt timed out (see connect)
   * @property {number} [permissionTimeoutMs=120000] time-out of an attempt
   *   while the browser may be asking the user whether this site may reach
   *   programs on this computer (see connect)
   * @property {string} [lang] language of the texts for the user ("zh-CN",
   *   "zh-TW", "en", or any tag); default: the browser's
   */

  /**
   * @typedef {string|Uint8Array|ArrayBuffer|ArrayBufferView|Blob} Data
   * Data to sign, hash or verify: a string (sent as its UTF-8 bytes),
   * bytes, or a File/Blob (read whole).
   */

  /**
   * @typedef {string|Uint8Array|ArrayBuffer|ArrayBufferView|Blob} Der
   * A certificate, signature or PKCS#7 message: DER bytes, a File/Blob
   * (DER or PEM), PEM text, or base64 text in either alphabet.
   */

  /**
   * @typedef {Object} SignResult
   * @property {Uint8Array} signData the signature (raw, or DER PKCS#7 SignedData)
   * @property {string} signDataBase64 the same in standard base64
   * @property {Uint8Array} signCert the signer's certificate (DER)
   * @property {string} signCertBase64 the same in standard base64
   */

  /**
   * @typedef {Object} HashResult
   * @property {Uint8Array} hashData the digest
   * @property {string} hashDataBase64 the same in standard base64
   * @property {string} hashDataHex the same in lower-case hexadecimal
   */

  /**
   * @typedef {Object} CertResult
   * @property {Uint8Array} signCert the selected certificate (DER)
   * @property {string} signCertBase64 the same in standard base64
   */

  /** A client of one signing service. */
  class SealDeskClient {
    /**
     * @param {Object} [options]
     * @param {string} [options.baseUrl] the service's URL
     *   ("http://127.0.0.1:8000/"); without it the first call connects
     * @param {ConnectOptions} [options.connect] defaults for connect()
     * @param {number} [options.callTimeoutMs=0] time-out of API calls
     *   (0: none; signing may wait for the user's PIN)
     */
    constructor(options) {
      options = options || {};
      /** URL of the service once connected, else null. @type {string|null} */
      this.baseUrl = options.baseUrl || null;
      /** Version the service reported when connecting. @type {string|null} */
      this.version = null;
      this.connectOptions = options.connect || {};
      this.callTimeoutMs = options.callTimeoutMs || 0;
      this._connecting = null;
      this._permission = null; // see loopbackPermission, read by connect()
    }

    /**
     * Finds the service: asks Tii_GetVersion at every scheme and port in
     * turn (HTTPS on 8000 and 8001, then plain HTTP, by default), each with
     * a short time-out, and keeps the first URL that answers.
     *
     * An HTTPS attempt that times out (rather than failing at once) means
     * something listens on that port without completing a TLS handshake:
     * most likely the service in plain-HTTP mode. A service that reads one
     * connection at a time stays busy with the abandoned handshake until
     * its idle time-out (5 s), because browsers keep a handshake going
     * after the request is aborted. The plain attempt on such a port
     * therefore waits up to stalledPortTimeoutMs instead of timeoutMs.
     *
     * The browser's permission for pages to reach loopback addresses (see
     * the file's header), where it tells it and the page does not come
     * from this computer itself: "denied" rejects at once, without a
     * request; "prompt" gives each attempt permissionTimeoutMs,
     * since the browser holds the request while it asks the user, and
     * aborting it would only ask again for the next port. The user's
     * answer ends that wait: "denied" rejects at once, "granted" leaves the
     * attempt its usual time-out. An attempt that fails while the
     * permission reads "denied" ends the search with that reason.
     * @param {ConnectOptions} [options]
     * @returns {Promise<{baseUrl: string, version: string}>}
     * @throws {SealDeskError} method "connect", code null, with a `reason`
     *   ("local-network-denied", "untrusted" or "not-running"), naming every
     *   URL tried and why it failed (also in `tried`)
     */
    connect(options) {
      const self = this;
      const attempt = this._discover(options);
      this._connecting = attempt;
      // Calls made meanwhile wait for this attempt (see _base).
      attempt.then(done, done);
      function done() {
        if (self._connecting === attempt) self._connecting = null;
      }
      return attempt;
    }

    async _discover(options) {
      const o = Object.assign({}, this.connectOptions, options || {});
      const ports = o.ports || DEFAULT_PORTS;
      const schemes = o.schemes || DEFAULT_SCHEMES;
      const host = o.host || DEFAULT_HOST;
      const timeoutMs = o.timeoutMs > 0 ? o.timeoutMs : DEFAULT_TIMEOUT_MS;
      const stalledTimeoutMs = Math.max(timeoutMs, o.stalledPortTimeoutMs > 0 ? o.stalledPortTimeoutMs : DEFAULT_STALLED_PORT_TIMEOUT_MS);
      const askingTimeoutMs = Math.max(timeoutMs, o.permissionTimeoutMs > 0 ? o.permissionTimeoutMs : DEFAULT_PERMISSION_TIMEOUT_MS);
      const stalledPorts = new Set();
      const refusedTls = new Set(); // ports whose HTTPS attempt failed at once
      const tried = [];
      const failures = [];
      let reason = 'not-running';
      this.baseUrl = null;
      this.version = null;
      const permission = await loopbackPermission();
      const gated = !!permission && !pageOnThisComputer();
      this._permission = permission;
      const denied = function () {
        return new SealDeskError(describeReason('local-network-denied', o.lang) +
          (failures.length ? ' (tried ' + failures.join(', ') + ')' : ''),
          { method: 'connect', reason: 'local-network-denied', tried: tried });
      };
      if (gated && isDenied(permission)) throw denied();
      for (const scheme of schemes) {
        for (const port of ports) {
          const url = scheme + '://' + hostForUrl(host) + ':' + port + '/';
          tried.push(url);
          let wait = scheme === 'http' && stalledPorts.has(port) ? stalledTimeoutMs : timeoutMs;
          const asking = gated && permission.state === 'prompt';
          const watch = { permission: permission, answeredTimeoutMs: asking ? wait : 0 };
          if (asking) wait = Math.max(wait, askingTimeoutMs);
          try {
            const answer = parseAnswer(await postText(url, buildBody('Tii_GetVersion'), wait, watch));
            if (answer.err === '0' && answer.version) {
              this.baseUrl = url;
              this.version = answer.version;
              return { baseUrl: url, version: answer.version };
            }
            failures.push(url + ' (unexpected answer)');
            if (scheme === 'http' && refusedTls.has(port)) reason = 'untrusted';
          } catch (e) {
            failures.push(url + ' (' + (e && e.message ? e.message : String(e)) + ')');
            if (e && e.localNetworkDenied) throw denied();
            if (scheme === 'https' && e && e.timedOut) stalledPorts.add(port);
            if (scheme === 'https' && e && !e.timedOut && !e.status) refusedTls.add(port);
            // Something answered plain HTTP where HTTPS failed at once: a
            // server is there and the browser refused its certificate.
            if (scheme === 'http' && e && e.status && refusedTls.has(port)) reason = 'untrusted';
          }
        }
      }
      throw new SealDeskError(describeReason(reason, o.lang) + ' Signing service not found; tried ' + failures.join(', '),
        { method: 'connect', reason: reason, tried: tried });
    }

    // The service's URL: the one found, the one being looked for, or the
    // result of a new connect() with the client's options.
    async _base() {
      if (this._connecting) return (await this._connecting).baseUrl;
      if (this.baseUrl) return this.baseUrl;
      return (await this.connect()).baseUrl;
    }

    /**
     * Calls an API method with fields already in wire form and returns the
     * answer's items (strings). Connects first when not connected.
     * @param {string} method e.g. "Tii_GetVersion"
     * @param {Object<string,string>} [fields]
     * @param {{acceptError?: boolean}} [opts] acceptError: resolve even when
     *   "err" is not "0" (the caller reads it)
     * @returns {Promise<Object<string,string>>}
     * @throws {SealDeskError}
     */
    async call(method, fields, opts) {
      const body = buildBody(method, fields);
      // Plain values may hold non-ASCII text: count UTF-8 bytes when it matters.
      if (body.length > MAX_BODY_BYTES || (body.length * 3 > MAX_BODY_BYTES && utf8Encoder.encode(body).length > MAX_BODY_BYTES)) {
        throw new RangeError(method + ': request of ' + body.length + ' bytes exceeds what the service accepts (4 MiB)');
      }
      const url = await this._base();
      let text;
      try {
        text = await postText(url, body, this.callTimeoutMs, { permission: this._permission });
      } catch (e) {
        const denied = !!(e && e.localNetworkDenied);
        throw new SealDeskError((denied ? describeReason('local-network-denied', this.connectOptions.lang) + ' ' : '') +
          method + ': no answer from ' + url + ' (' + (e && e.message ? e.message : String(e)) + ')',
          { method: method, cause: e, reason: denied ? 'local-network-denied' : 'not-running' });
      }
      let answer;
      try {
        answer = parseAnswer(text);
      } catch (e) {
        throw new SealDeskError(method + ': unreadable answer: ' + e.message, { method: method, cause: e });
      }
      if (!(opts && opts.acceptError)) {
        const err = errorOfAnswer(method, answer);
        if (err) throw err;
      }
      return answer;
    }

    // --- State, version, errors -------------------------------------

    /**
     * Tii_Init: clears the selection and results; digest back to SHA1.
     * @returns {Promise<void>}
     */
    async init() {
      await this.call('Tii_Init');
    }

    /**
     * Tii_InitEx: clears the selection and results and sets the digest.
     * @param {string|number} [digest="SHA1"] digest name or code 0 to 5
     * @returns {Promise<void>}
     */
    async initEx(digest) {
      await this.call('Tii_InitEx', digest === undefined ? {} : { algType: digestName(digest) });
    }

    /**
     * Tii_Clean: clears the selection and results; the digest stays.
     * @returns {Promise<void>}
     */
    async clean() {
      await this.call('Tii_Clean');
    }

    /**
     * Tii_SetAlgType: the digest of later hashing and signing calls.
     * @param {string|number} digest code 0 to 5 or a name ("SHA256"),
     *   sent as its code
     * @returns {Promise<void>}
     */
    async setAlgType(digest) {
      await this.call('Tii_SetAlgType', { algType: digestCode(digest) });
    }

    /**
     * Tii_SetSignHash: the digest of later hashing and signing calls.
     * @param {string|number} digest name ("sm3", "SHA-256") or code, sent
     *   as its name
     * @returns {Promise<void>}
     */
    async setSignHash(digest) {
      await this.call('Tii_SetSignHash', { algType: digestName(digest) });
    }

    /**
     * Tii_GetVersion.
     * @returns {Promise<string>} e.g. "4.0.0"
     */
    async getVersion() {
      return need('Tii_GetVersion', await this.call('Tii_GetVersion'), 'version');
    }

    /**
     * Tii_GetUUID: the service's fixed identifier.
     * @returns {Promise<string>}
     */
    async getUUID() {
      return need('Tii_GetUUID', await this.call('Tii_GetUUID'), 'UUID');
    }

    /**
     * Tii_GetLastError: the code of the latest failing call (the service
     * then resets it to 0).
     * @returns {Promise<number>}
     */
    async getLastError() {
      return numberItem('Tii_GetLastError', await this.call('Tii_GetLastError'), 'errCode');
    }

    /**
     * Tii_GetCspLastError: the server thread's system error code. Its
     * answer's "err" carries the last error left by earlier calls, so this
     * method resolves instead of rejecting on it.
     * @returns {Promise<{cspErrcode: number, lastError: number}>}
     */
    async getCspLastError() {
      const a = await this.call('Tii_GetCspLastError', {}, { acceptError: true });
      if (a.cspErrcode === undefined) {
        throw errorOfAnswer('Tii_GetCspLastError', a) ||
          new SealDeskError('Tii_GetCspLastError answered without cspErrcode', { method: 'Tii_GetCspLastError', answer: a });
      }
      return { cspErrcode: numberItem('Tii_GetCspLastError', a, 'cspErrcode'), lastError: Number(a.err) };
    }

    /**
     * Tii_GetServerValidDate: validity of the service's TLS certificate.
     * @returns {Promise<{validFrom: string, validTo: string}>} local times
     *   such as "2016-5-3 8:0:0"
     */
    async getServerValidDate() {
      const a = await this.call('Tii_GetServerValidDate');
      return { validFrom: need('Tii_GetServerValidDate', a, 'validFrom'), validTo: need('Tii_GetServerValidDate', a, 'validTo') };
    }

    /**
     * Tii_ListCSP: the installed cryptographic service providers.
     * @returns {Promise<string[]>}
     */
    async listCSP() {
      const text = textItem('Tii_ListCSP', await this.call('Tii_ListCSP'), 'cspList');
      const names = text.split('$');
      names.pop(); // every name is followed by "$"
      return names;
    }

    /**
     * Tii_SetLog: turns the service's log on.
     * @param {string} filePath log file path (sent as URL-safe base64 of UTF-8)
     * @param {number} sizeMb maximum size in megabytes, 1 to 2047
     * @returns {Promise<void>}
     */
    async setLog(filePath, sizeMb) {
      if (!Number.isInteger(sizeMb) || sizeMb < 1 || sizeMb > 2047) throw new RangeError('sizeMb must be an integer from 1 to 2047');
      await this.call('Tii_SetLog', { filePath: encodedText('filePath', filePath), fileSize: String(sizeMb) });
    }

    /**
     * Tii_UnSetLog: turns the service's log off.
     * @returns {Promise<void>}
     */
    async unSetLog() {
      await this.call('Tii_UnSetLog');
    }

    /**
     * Tii_GetFilePath: lets the user pick a local file in the service's
     * file dialog.
     * @returns {Promise<string>} the path ("/" as separator)
     * @throws {SealDeskError} code -1056 when the user cancels
     */
    async getFilePath() {
      return need('Tii_GetFilePath', await this.call('Tii_GetFilePath'), 'filePath');
    }

    // --- Certificate selection ----------------------------------------

    /**
     * Tii_SelectCertByDn: selects the certificate for the next signature.
     * With oidName "DN" the value is the whole subject DN in the service's
     * text form ("C=CN, S=Beijing, O=Org, CN=Alice"); with "CN", "OU", "O",
     * "C" (or any part of "DN CN OU O U C") an RDN of that name must
     * contain the value. Both empty: any signing certificate. Several
     * matches open the service's selection dialog.
     * @param {string} [oidName=""] plain text
     * @param {string} [oidval=""] sent as URL-safe base64 of UTF-8
     * @param {string} [algType="ALL"] key algorithm: "ALL", "RSA", "SM2"
     * @returns {Promise<CertResult>}
     */
    async selectCertByDn(oidName, oidval, algType) {
      const a = await this.call('Tii_SelectCertByDn', {
        oidName: plainValue('oidName', oidName || ''),
        oidval: encodedText('oidval', oidval || ''),
        algType: plainValue('algType', algType || 'ALL'),
      });
      return binaryItem('Tii_SelectCertByDn', a, 'signCert');
    }

    /**
     * Tii_SelectCertByRdn: selects by RDN lists: oidName "CN,OU" and oidval
     * "Alice,Sales" require both RDNs to contain their value.
     * @param {string} oidName comma-separated RDN names, plain text
     * @param {string} oidval comma-separated values, sent as URL-safe base64
     * @param {string} [algType="ALL"]
     * @returns {Promise<CertResult>}
     */
    async selectCertByRdn(oidName, oidval, algType) {
      const a = await this.call('Tii_SelectCertByRdn', {
        oidName: plainValue('oidName', oidName),
        oidval: encodedText('oidval', oidval),
        algType: plainValue('algType', algType || 'ALL'),
      });
      return binaryItem('Tii_SelectCertByRdn', a, 'signCert');
    }

    /**
     * Tii_SelectCertBySn: selects the certificate with this serial number.
     * @param {string} sn hexadecimal serial, either case, plain text
     * @param {string} [algType="ALL"]
     * @returns {Promise<CertResult>}
     */
    async selectCertBySn(sn, algType) {
      const a = await this.call('Tii_SelectCertBySn', {
        SN: plainValue('SN', sn),
        algType: plainValue('algType', algType || 'ALL'),
      });
      return binaryItem('Tii_SelectCertBySn', a, 'signCert');
    }

    /**
     * Tii_SelectCertByCspProvider: selects among the certificates whose keys
     * live in the providers matching the name.
     * @param {string} provName provider name (sent as URL-safe base64 of UTF-8)
     * @returns {Promise<CertResult>}
     */
    async selectCertByCspProvider(provName) {
      const a = await this.call('Tii_SelectCertByCspProvider', { provName: encodedText('provName', provName) });
      return binaryItem('Tii_SelectCertByCspProvider', a, 'signCert');
    }

    // --- Hashing -------------------------------------------------------

    /**
     * Tii_CreateHashData: digest of data with the current digest (SHA1
     * unless set otherwise).
     * @param {Data} data
     * @returns {Promise<HashResult>}
     */
    async createHashData(data) {
      const bytes = await dataBytes(data, 'data');
      return hashResult('Tii_CreateHashData', await this.call('Tii_CreateHashData', { oriData: urlB64Encode(bytes) }));
    }

    /**
     * Tii_CreateHashDataEx: digest of data with the given digest.
     * @param {Data} data
     * @param {string|number} digest name ("SHA256", "sm3") or code 0 to 5,
     *   sent as its code
     * @returns {Promise<HashResult>}
     */
    async createHashDataEx(data, digest) {
      const code = digestCode(digest);
      const bytes = await dataBytes(data, 'data');
      return hashResult('Tii_CreateHashDataEx', await this.call('Tii_CreateHashDataEx', { oriData: urlB64Encode(bytes), algType: code }));
    }

    /**
     * Tii_CreatHash: digest of a local file with the current digest. The
     * service uses the decoded path bytes as they are.
     * @param {string} filePath path on the service's machine (sent as
     *   URL-safe base64 of UTF-8)
     * @returns {Promise<HashResult>}
     */
    async creatHash(filePath) {
      return hashResult('Tii_CreatHash', await this.call('Tii_CreatHash', { filePath: encodedText('filePath', filePath) }));
    }

    /**
     * Tii_CreatHashEx: digest of a local file with the given digest.
     * @param {string} filePath
     * @param {string|number} digest name or code, sent as its name
     * @returns {Promise<HashResult>}
     */
    async creatHashEx(filePath, digest) {
      return hashResult('Tii_CreatHashEx', await this.call('Tii_CreatHashEx', {
        filePath: encodedText('filePath', filePath),
        algType: digestName(digest),
      }));
    }

    // --- Signing ---------------------------------------------------------

    /**
     * Tii_Sign: raw signature (RSA PKCS#1 v1.5 or SM2) of data with the
     * selected certificate, or with the only/chosen one when none is
     * selected. The current digest applies.
     * @param {Data} data
     * @param {string} [algType="ALL"] key algorithm the certificate must
     *   have: "ALL", "RSA", "SM2"
     * @returns {Promise<SignResult>}
     */
    async sign(data, algType) {
      const bytes = await dataBytes(data, 'data');
      return signResult('Tii_Sign', await this.call('Tii_Sign', {
        algType: plainValue('algType', algType || 'ALL'),
        oriData: urlB64Encode(bytes),
      }));
    }

    /**
     * Tii_P7_Sign: PKCS#7 SignedData of data, with the content inside
     * (attached) or not (detached).
     * @param {Data} data
     * @param {{detached?: boolean, algType?: string}} [options]
     * @returns {Promise<SignResult>} signData is the DER message
     */
    async p7Sign(data, options) {
      options = options || {};
      const bytes = await dataBytes(data, 'data');
      return signResult('Tii_P7_Sign', await this.call('Tii_P7_Sign', {
        isDetached: options.detached ? '1' : '0',
        oriData: urlB64Encode(bytes),
        algType: plainValue('algType', options.algType || 'ALL'),
      }));
    }

    /**
     * Tii_FileSign: raw signature of a local file's bytes (the whole file,
     * NUL bytes included).
     * @param {string} filePath path on the service's machine
     * @returns {Promise<SignResult>}
     */
    async fileSign(filePath) {
      return signResult('Tii_FileSign', await this.call('Tii_FileSign', { filePath: encodedText('filePath', filePath) }));
    }

    /**
     * Tii_FileHashSign: raw signature over the digest bytes of a local file
     * (current digest).
     * @param {string} filePath
     * @returns {Promise<SignResult>}
     */
    async fileHashSign(filePath) {
      return signResult('Tii_FileHashSign', await this.call('Tii_FileHashSign', { filePath: encodedText('filePath', filePath) }));
    }

    /**
     * Tii_FileHashSignEx: as fileHashSign with the given digest.
     * @param {string} filePath
     * @param {string|number} [digest] name or code, sent as its name;
     *   omitted: the current digest
     * @returns {Promise<SignResult>}
     */
    async fileHashSignEx(filePath, digest) {
      const fields = { filePath: encodedText('filePath', filePath) };
      if (digest !== undefined) fields.algType = digestName(digest);
      return signResult('Tii_FileHashSignEx', await this.call('Tii_FileHashSignEx', fields));
    }

    /**
     * Tii_P7_FileSign: PKCS#7 SignedData of a local file's bytes.
     * @param {string} filePath
     * @param {{detached?: boolean}} [options]
     * @returns {Promise<SignResult>}
     */
    async p7FileSign(filePath, options) {
      return signResult('Tii_P7_FileSign', await this.call('Tii_P7_FileSign', {
        filePath: encodedText('filePath', filePath),
        isDetached: options && options.detached ? '1' : '0',
      }));
    }

    /**
     * Tii_P7_FileHashSign: attached PKCS#7 SignedData whose content is the
     * digest bytes of a local file (current digest).
     * @param {string} filePath
     * @returns {Promise<SignResult>}
     */
    async p7FileHashSign(filePath) {
      return signResult('Tii_P7_FileHashSign', await this.call('Tii_P7_FileHashSign', { filePath: encodedText('filePath', filePath) }));
    }

    /**
     * Tii_P7_FileHashSignEx: as p7FileHashSign with the given digest.
     * @param {string} filePath
     * @param {string|number} [digest] name or code, sent as its name
     * @returns {Promise<SignResult>}
     */
    async p7FileHashSignEx(filePath, digest) {
      const fields = { filePath: encodedText('filePath', filePath) };
      if (digest !== undefined) fields.algType = digestName(digest);
      return signResult('Tii_P7_FileHashSignEx', await this.call('Tii_P7_FileHashSignEx', fields));
    }

    /**
     * Tii_Sign_Hash: raw signature of a digest computed by the page. Any
     * earlier selection is dropped; `sn` and `provName` pick the
     * certificate instead (else the only/chosen one).
     * @param {Uint8Array|ArrayBuffer|ArrayBufferView|string} digest the
     *   digest bytes, or their base64 text (either alphabet)
     * @param {string|number} alg the digest's algorithm, name or code
     *   (sent as its code)
     * @param {{sn?: string, provName?: string}} [options] serial number
     *   (hexadecimal) and provider name, both plain text
     * @returns {Promise<SignResult>}
     */
    async signHash(digest, alg, options) {
      return signResult('Tii_Sign_Hash', await this.call('Tii_Sign_Hash', signHashFields(digest, alg, options)));
    }

    /**
     * Tii_P7_Sign_Hash: detached PKCS#7 SignedData over a digest computed
     * by the page. Arguments as signHash.
     * @param {Uint8Array|ArrayBuffer|ArrayBufferView|string} digest
     * @param {string|number} alg
     * @param {{sn?: string, provName?: string}} [options]
     * @returns {Promise<SignResult>}
     */
    async p7SignHash(digest, alg, options) {
      return signResult('Tii_P7_Sign_Hash', await this.call('Tii_P7_Sign_Hash', signHashFields(digest, alg, options)));
    }

    // --- Verification --------------------------------------------------

    /**
     * Tii_Verify: checks a raw signature of data with the signer's
     * certificate (which must be valid now and allow signing).
     * @param {Data} data
     * @param {Der} cert signer certificate
     * @param {Der} signature
     * @returns {Promise<true>}
     * @throws {SealDeskError} with the service's code when it does not verify
     */
    async verify(data, cert, signature) {
      const bytes = await dataBytes(data, 'data');
      await this.call('Tii_Verify', {
        oriData: urlB64Encode(bytes),
        certData: urlB64Encode(await derBytes(cert, 'cert')),
        signData: urlB64Encode(await derBytes(signature, 'signature')),
      });
      return true;
    }

    /**
     * Tii_P7_Verify: checks PKCS#7 SignedData. Detached: over `data`;
     * attached: the content inside the message, which `data` must equal.
     * @param {Data} data
     * @param {Der} p7 the message
     * @param {{detached?: boolean}} [options]
     * @returns {Promise<true>}
     * @throws {SealDeskError} with the service's code when it does not verify
     */
    async p7Verify(data, p7, options) {
      const bytes = await dataBytes(data, 'data');
      await this.call('Tii_P7_Verify', {
        isDetached: options && options.detached ? '1' : '0',
        oriData: urlB64Encode(bytes),
        p7Data: urlB64Encode(await derBytes(p7, 'p7')),
      });
      return true;
    }

    // --- Certificate and PKCS#7 information ---------------------------

    /**
     * Tii_GetCertSubject: the subject DN as text ("C=CN, S=Beijing, CN=Alice").
     * @param {Der} cert
     * @returns {Promise<string>}
     */
    async getCertSubject(cert) {
      const a = await this.call('Tii_GetCertSubject', { certData: urlB64Encode(await derBytes(cert, 'cert')) });
      return textItem('Tii_GetCertSubject', a, 'certDn');
    }

    /**
     * Tii_GetSerialNumber: the serial number as capital hexadecimal text.
     * @param {Der} cert
     * @returns {Promise<string>}
     */
    async getSerialNumber(cert) {
      const a = await this.call('Tii_GetSerialNumber', { certData: urlB64Encode(await derBytes(cert, 'cert')) });
      return textItem('Tii_GetSerialNumber', a, 'certSn');
    }

    /**
     * Tii_GetCertSubjectInfo: the value(s) of one subject RDN.
     * @param {Der} cert
     * @param {string} rdnName e.g. "CN", "O", "E"; plain text
     * @returns {Promise<string>}
     */
    async getCertSubjectInfo(cert, rdnName) {
      const a = await this.call('Tii_GetCertSubjectInfo', {
        certData: urlB64Encode(await derBytes(cert, 'cert')),
        rdnName: plainValue('rdnName', rdnName),
      });
      return textItem('Tii_GetCertSubjectInfo', a, 'certRdn');
    }

    /**
     * Tii_P7_GetCert: the signer certificate of a PKCS#7 message.
     * @param {Der} p7
     * @returns {Promise<{certData: Uint8Array, certDataBase64: string}>}
     */
    async p7GetCert(p7) {
      const a = await this.call('Tii_P7_GetCert', { p7Data: urlB64Encode(await derBytes(p7, 'p7')) });
      return binaryItem('Tii_P7_GetCert', a, 'certData');
    }

    /**
     * Tii_P7_GetOriData: the content of an attached PKCS#7 message (up to
     * its first NUL byte); empty when there is none.
     * @param {Der} p7
     * @returns {Promise<{p7oriData: Uint8Array, p7oriDataBase64?: string, text: string}>}
     */
    async p7GetOriData(p7) {
      const a = await this.call('Tii_P7_GetOriData', { p7Data: urlB64Encode(await derBytes(p7, 'p7')) });
      return contentResult('Tii_P7_GetOriData', a, 'p7oriData');
    }

    /**
     * Tii_P7_GetB64OriData: the same content as p7GetOriData, under the
     * item p7B64oriData.
     * @param {Der} p7
     * @returns {Promise<{p7B64oriData: Uint8Array, p7B64oriDataBase64?: string, text: string}>}
     */
    async p7GetB64OriData(p7) {
      const a = await this.call('Tii_P7_GetB64OriData', { p7Data: urlB64Encode(await derBytes(p7, 'p7')) });
      return contentResult('Tii_P7_GetB64OriData', a, 'p7B64oriData');
    }
  }

  // oriData of the digest-signing methods is the URL-safe base64 of the
  // standard base64 text of the digest: encoded twice.
  function signHashFields(digest, alg, options) {
    options = options || {};
    const code = digestCode(alg);
    let bytes;
    if (typeof digest === 'string') {
      bytes = base64Decode(digest.trim());
    } else {
      bytes = viewBytes(digest, 'digest');
    }
    if (bytes.length === 0) throw new RangeError('digest is empty');
    const fields = { oriData: urlB64Encode(base64Encode(bytes)), algType: code };
    if (options.sn !== undefined && options.sn !== '') fields.SN = plainValue('SN', options.sn);
    if (options.provName !== undefined && options.provName !== '') fields.provName = plainValue('provName', options.provName);
    return fields;
  }

  /** Every API method and its client method name. */
  const METHODS = {
    Tii_Init: 'init', Tii_InitEx: 'initEx', Tii_Clean: 'clean',
    Tii_SelectCertByDn: 'selectCertByDn', Tii_SelectCertBySn: 'selectCertBySn',
    Tii_SelectCertByRdn: 'selectCertByRdn', Tii_SelectCertByCspProvider: 'selectCertByCspProvider',
    Tii_SetAlgType: 'setAlgType', Tii_SetSignHash: 'setSignHash',
    Tii_CreatHash: 'creatHash', Tii_CreatHashEx: 'creatHashEx',
    Tii_CreateHashData: 'createHashData', Tii_CreateHashDataEx: 'createHashDataEx',
    Tii_Sign: 'sign', Tii_P7_Sign: 'p7Sign', Tii_Verify: 'verify', Tii_P7_Verify: 'p7Verify',
    Tii_FileSign: 'fileSign', Tii_FileHashSign: 'fileHashSign', Tii_FileHashSignEx: 'fileHashSignEx',
    Tii_P7_FileSign: 'p7FileSign', Tii_P7_FileHashSign: 'p7FileHashSign', Tii_P7_FileHashSignEx: 'p7FileHashSignEx',
    Tii_Sign_Hash: 'signHash', Tii_P7_Sign_Hash: 'p7SignHash',
    Tii_GetCertSubject: 'getCertSubject', Tii_GetSerialNumber: 'getSerialNumber',
    Tii_GetCertSubjectInfo: 'getCertSubjectInfo', Tii_P7_GetCert: 'p7GetCert',
    Tii_P7_GetOriData: 'p7GetOriData', Tii_P7_GetB64OriData: 'p7GetB64OriData',
    Tii_GetLastError: 'getLastError', Tii_GetCspLastError: 'getCspLastError',
    Tii_SetLog: 'setLog', Tii_UnSetLog: 'unSetLog', Tii_ListCSP: 'listCSP',
    Tii_GetServerValidDate: 'getServerValidDate', Tii_GetUUID: 'getUUID',
    Tii_GetVersion: 'getVersion', Tii_GetFilePath: 'getFilePath',
  };

  const api = new SealDeskClient();
  Object.assign(api, {
    SealDeskClient: SealDeskClient,
    SealDeskError: SealDeskError,
    METHODS: METHODS,
    DIGEST_NAMES: DIGEST_NAMES.slice(),
    ERROR_TEXTS: ERROR_TEXTS,
    REASON_TEXTS: REASON_TEXTS,
    describeReason: describeReason,
    messageLanguage: messageLanguage,
    base64Encode: base64Encode,
    base64Decode: base64Decode,
    urlB64Encode: urlB64Encode,
    urlB64Decode: urlB64Decode,
    urlB64DecodeText: urlB64DecodeText,
    toHex: toHex,
    fromHex: fromHex,
    toPem: toPem,
    buildBody: buildBody,
    parseAnswer: parseAnswer,
    errorOfAnswer: errorOfAnswer,
    describeError: describeError,
    digestCode: digestCode,
    digestName: digestName,
  });
  // The default client's methods work detached too: const { sign } = SealDesk.
  for (const name of Object.getOwnPropertyNames(SealDeskClient.prototype)) {
    if (name !== 'constructor' && typeof api[name] === 'function') api[name] = api[name].bind(api);
  }
  return api;
});
