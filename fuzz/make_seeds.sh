#!/usr/bin/env bash
# Remakes the seed inputs of fuzz_text, fuzz_cert and fuzz_registry in
# corpus/<target>/ (run from anywhere; needs the openssl command). Crash
# inputs kept there as regression seeds are named crash-* and are left alone.
# Certificates get fresh keys on every run, so the seed files change.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../tests/topl/fixtures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seed() {  # seed TARGET NAME: standard input becomes corpus/TARGET/NAME
  mkdir -p "$here/corpus/$1"
  cat > "$here/corpus/$1/$2"
}

# ---- text: base64 (both alphabets), UTF-8, UTF-16 ----------------------
printf 'QUJD' | seed text b64-plain
printf 'QQ==' | seed text b64-pad2
printf 'QUI=' | seed text b64-pad1
printf 'QUJD\r\nQUJD\n' | seed text b64-lines
printf 'QUJD---' | seed text b64-dashes
printf 'aGVsbG8gd29ybGQ~' | seed text urlb64-tilde
printf '%s' '-_-_' | seed text urlb64-alphabet
printf '%s' '中文证书 Ünïcödé 𝄞' | seed text utf8-mixed
printf '\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80' | seed text utf8-invalid
printf 'h\0i\0=\xd8\x34\xdd\x1e\xd8' | seed text utf16-surrogates

# ---- cert: selector byte (0 as is, 1 base64, 2 PEM, 3 as text) + bytes --
cert() {  # cert NAME PEMFILE: the certificate in all four forms
  openssl x509 -in "$2" -outform DER -out "$work/$1.der"
  for s in 0 1 2; do { printf "\\x0$s"; cat "$work/$1.der"; } | seed cert "$1-$s"; done
  { printf '\x03'; cat "$2"; } | seed cert "$1-3-pem"
  { printf '\x03'; base64 -w0 "$work/$1.der"; } | seed cert "$1-3-b64"
}
cert rsa "$fixtures/rsa.pem"
cert sm2 "$fixtures/sm2.pem"

openssl ecparam -name prime256v1 -genkey -noout -out "$work/ec.key" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/rsa.key" 2>/dev/null
# Multi-valued RDNs, values that need quotes, several values of one
# attribute, an e-mail address, a non-ASCII value.
openssl req -x509 -new -key "$work/rsa.key" -days 30 -utf8 -multivalue-rdn \
  -subj '/C=CN/ST=Bei, jing/O=Org "Q"+OU=Unit=1/OU=Two/CN= lead/CN=李四/emailAddress=a@b.c' \
  -addext 'keyUsage=critical,digitalSignature,nonRepudiation,decipherOnly' \
  -out "$work/dn.pem" 2>/dev/null
cert dn "$work/dn.pem"
# An EC key, no keyUsage, an end of validity in GeneralizedTime (after
# 2049), a long serial.
openssl req -x509 -new -key "$work/ec.key" -subj '/CN=ec/serialNumber=42' -set_serial 0x00ff0102030405060708090a0b0c0d0e0f \
  -days 20000 -out "$work/ec.pem" 2>/dev/null
cert ec "$work/ec.pem"

# ---- registry: selector byte (0 values.reg, 1 .reg import, 2 widened) ----
{
  printf '\x00'
  printf '"SKFImagePath"="/usr/lib/vendor/libskf.so"\n'
  printf '"Count"=dword:00000001\n'
  printf '"Blob"=hex:30,82,01,0a\n'
  printf '@="the key'"'"'s default value"\n'
  printf '"Esc\\"aped"="a\\\\b \\"q\\""\n'
  printf '"Expand"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00\n'
  printf '"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00\n'
  printf '"Long"=hex:01,02,03,\\\n  04,05\n'
  printf '; a comment\n'
  printf '"Bad"=dword:xyz\n'
  printf '"Other"=hex(b):01,00,00,00,00,00,00,00\n'
} | seed registry values-all-types
reg='Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\TARN_II\Cryptography\SKF\Provider\softskf]
"SKFImagePath"="/path/to/libsoftskf.so"

[HKLM\SOFTWARE\Wow6432Node\TARN_II\Server]
"ListenAddress"="127.0.0.1"
"Port"=dword:00001f40
@="x"

[HKEY_CURRENT_USER\SOFTWARE\TARN_II\Log]
"SignLogPath"="/tmp/logs/"
"Gone"=-
"Multi"=hex(7):61,00,00,00,\
  62,00,00,00,00,00

[-HKEY_CURRENT_USER\SOFTWARE\Old]
[HKEY_CLASSES_ROOT\x]
"Orphan"="v"
'
{ printf '\x01'; printf '%s' "$reg"; } | seed registry import-utf8
{ printf '\x01\xef\xbb\xbf'; printf '%s' "$reg"; } | seed registry import-utf8-bom
{ printf '\x01\xff\xfe'; printf '%s' "$reg" | iconv -f UTF-8 -t UTF-16LE; } | seed registry import-utf16
{ printf '\x02'; printf '%s' "$reg"; } | seed registry import-widened

# ---- p12: selector byte (odd: given a fresh MAC first) + PKCS#12 DER ------
p12() {  # p12 NAME KEY CERT [openssl pkcs12 option ...]
  local name=$1 key=$2 crt=$3
  shift 3
  openssl pkcs12 -export -inkey "$key" -in "$crt" -passout pass:975310 -out "$work/$name.p12" "$@"
  { printf '\x00'; cat "$work/$name.p12"; } | seed p12 "$name"
  { printf '\x01'; cat "$work/$name.p12"; } | seed p12 "$name-remac"
}
# One file as OpenSSL makes it by default (2048 iterations); the others with
# one iteration, so that each run tries more inputs.
p12 rsa "$fixtures/rsa.key" "$fixtures/rsa.pem" -certfile "$fixtures/ca.pem"
p12 sm2 "$fixtures/sm2.key" "$fixtures/sm2.pem" -iter 1
p12 ec "$work/ec.key" "$work/ec.pem" -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -name 'server' -iter 1
p12 rsa-nomac "$fixtures/rsa.key" "$fixtures/rsa.pem" -nomac -iter 1
p12 rsa-plain "$fixtures/rsa.key" "$fixtures/rsa.pem" -certpbe NONE -keypbe NONE -noiter

# ---- request: two flag bytes, piece lengths, the connection's bytes ------
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/r.key" 2>/dev/null
openssl req -x509 -new -key "$work/r.key" -sha256 -days 30 -subj '/C=CN/O=Seed/CN=Request' \
  -addext keyUsage=digitalSignature -out "$work/r.pem" 2>/dev/null
printf 'seed data' > "$work/data.txt"
openssl x509 -in "$work/r.pem" -outform DER -out "$work/r.der"
openssl dgst -sha256 -sign "$work/r.key" -out "$work/r.sig" "$work/data.txt"
openssl cms -sign -binary -nodetach -in "$work/data.txt" -signer "$work/r.pem" -inkey "$work/r.key" \
  -outform DER -out "$work/r.p7"
python3 - "$here/corpus/request" "$work" <<'PY'
import base64, os, struct, sys
out, work = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
rd = lambda n: open(os.path.join(work, n), "rb").read()
u = lambda b: base64.b64encode(b).decode().translate(str.maketrans("+/=", "-_~"))
cert, sig, p7, data = u(rd("r.der")), u(rd("r.sig")), u(rd("r.p7")), u(rd("data.txt"))

def post(body, extra=""):
    body = body.encode()
    return (b"POST / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Type: text/plain\r\n" + extra.encode() +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)

def seed(name, stream, cuts=(), end=0, a=0, b=0):
    flags = bytes([len(cuts) | (end << 4) | a, b])
    open(os.path.join(out, name), "wb").write(flags + b"".join(struct.pack("<H", c) for c in cuts) + stream)

bodies = {
    "version": "method=Tii_GetVersion&",
    "hash": "method=Tii_CreateHashDataEx&oriData=%s&algType=5&" % data,
    "setalg": "method=tii_setalgtype&algType=1&",
    "verify": "method=Tii_Verify&oriData=%s&certData=%s&signData=%s&" % (data, cert, sig),
    "p7verify": "method=Tii_P7_Verify&isDetached=0&oriData=%s&p7Data=%s&" % (data, p7),
    "subject": "method=Tii_GetCertSubject&certData=%s&" % cert,
    "serial": "method=Tii_GetSerialNumber&certData=%s&" % cert,
    "rdn": "method=Tii_GetCertSubjectInfo&certData=%s&rdnName=CN&" % cert,
    "p7cert": "method=Tii_P7_GetCert&p7Data=%s&" % p7,
    "p7data": "method=Tii_P7_GetOriData&p7Data=%s&" % p7,
    "lasterror": "method=Tii_GetLastError&",
    "listcsp": "method=Tii_ListCSP&",
    "duplicates": "method=Tii_GetUUID&method=Tii_Clean&=x&a=1&a=2&tail",
}
for name, body in bodies.items():
    seed("one-" + name, post(body))
# The same requests arriving in pieces, the close coming with the last one.
for name in ("hash", "verify", "p7verify"):
    s = post(bodies[name])
    seed("pieces-" + name, s, cuts=(5, 40, 1, 200), end=3)
# A chunked body (plain and TLS flavour), preflights, an idle peer, a
# failing one, slow and absent readers, a chatty one, the single-connection
# path, the size limit.
chunked = (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n"
           b"e\r\nmethod=Tii_Get\r\n8\r\nVersion&\r\n0\r\n\r\n")
seed("chunked", chunked, cuts=(60,))
seed("chunked-tls", chunked, cuts=(60, 20), b=0x01, end=1)
seed("chunked-tls-nolength", chunked.replace(b"Content-Length: 0\r\n", b""), b=0x01, end=1)
options = b"OPTIONS / HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Method: POST\r\n\r\n"
seed("options", options, end=1)
seed("options-tls", options, cuts=(3,), b=0x05, end=1)
seed("silent", post(bodies["version"])[:-5], end=1)
seed("failing", post(bodies["version"])[:30], end=2)
seed("slow-reader", post(bodies["listcsp"]), a=0x40, b=0x10)
seed("never-reads", post(bodies["hash"]), b=0x08)
seed("single", post(bodies["verify"]), cuts=(100,), b=0x02)
seed("single-slow-reader", post(bodies["subject"]), a=0x40, b=0x02)
seed("too-long", post("method=Tii_GetVersion&", "X-Pad: y\r\n")[:-22], a=0x80)
seed("bad-length", b"POST / HTTP/1.1\r\nContent-Length: 12345678901234567\r\n\r\n")
# Requests from web pages: a site, and Origin values the site check must
# take apart (repeated, a default port, bytes no origin holds).
seed("origin-site", post(bodies["hash"], "Origin: https://Shop.Example:443\r\n"))
seed("origin-hostile", post(bodies["version"], "origin:\t https://a.example\x01\xff \r\nOrigin: null\r\n"), cuts=(30,))
PY

# ---- p7: a SignerInfo with 48,000 empty signed attributes (selector 0) --
# A reader that walks the attributes from the first one for each of them
# needs about a billion steps for it: the run's per-input time limit
# (scripts/fuzz.sh, -timeout) reports that as a timeout.
openssl x509 -in "$fixtures/rsa.pem" -outform DER -out "$work/attrs-cert.der"
serial=$(openssl x509 -in "$fixtures/rsa.pem" -noout -serial | cut -d= -f2)
python3 - "$work/attrs-cert.der" "$serial" 48000 <<'PY' | seed p7 many-signed-attributes
import sys
cert, serial, count = open(sys.argv[1], "rb").read(), bytes.fromhex(sys.argv[2]), int(sys.argv[3])
if serial[0] & 0x80: serial = b"\0" + serial
def der(tag, content):
    n = len(content)
    head = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + head + content
sha256 = der(0x30, bytes.fromhex("0609608648016503040201") + b"\x05\x00")
rsa = der(0x30, bytes.fromhex("06092a864886f70d010101") + b"\x05\x00")
attrs = bytes.fromhex("3007060355040331 00".replace(" ", "")) * count
signer = der(0x30, der(2, b"\x01") + der(0x30, der(0x30, b"") + der(2, serial)) + sha256 + der(0xA0, attrs)
             + rsa + der(4, b"\x5a" * 256))
content = der(0x30, bytes.fromhex("06092a864886f70d010701") + der(0xA0, der(4, b"hello")))
sd = der(0x30, der(2, b"\x01") + der(0x31, sha256) + content + der(0xA0, cert) + der(0x31, signer))
sys.stdout.buffer.write(b"\x00" + der(0x30, bytes.fromhex("06092a864886f70d010702") + der(0xA0, sd)))
PY
