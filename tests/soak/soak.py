#!/usr/bin/env python3
"""Soak and fault test of the signing server (not part of the ctest run).

Starts build/bin/sealdesk_corvina on a free loopback port with a fresh
SEALDESK_HOME, sends it a fixed number of mixed requests from one client
(hashing data and files, verification, certificate information, PKCS#7
parsing, errors of every kind, requests the server must drop, clients that
close early or reset the connection while the answer is on its way) and
checks every answer byte for byte against what was worked out beforehand
with Python's hashlib and the openssl command. Resident memory and open
descriptors of the server are read from /proc at the start, after the
warm-up, half-way, at the end and every --sample-every requests.

    tests/soak/soak.py [--tls] [--server PATH] [--requests N] [--seed S]

Plain HTTP (--http) by default; --tls speaks HTTPS with the server's own
credential and adds connections that are no TLS at all or stop in the
handshake. Exit status 0 when every answer was right, the server kept its
descriptors and the peak resident memory of the second half after the
warm-up is less than 2 MiB above that of the first half; 1 otherwise; 2
when the test could not start. Bounded: --requests connections, each with
a 15 s socket time-out, and --time-limit seconds in all.
"""

import argparse
import base64
import errno
import hashlib
import os
import random
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))

RSS_GROWTH_LIMIT_KIB = 2048


# ---------------------------------------------------------------- encodings

def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def url(text: str) -> str:
    """Standard base64 text in the request service's URL-safe alphabet."""
    return text.replace("+", "-").replace("/", "_").replace("=", "~")


def u(data) -> str:
    if isinstance(data, str):
        data = data.encode()
    return url(b64(data))


def answer(err: str, *items) -> bytes:
    """The body the server writes: the items in order, then "err"."""
    parts = ['"%s":"%s"' % (name, value) for name, value in items]
    parts.append('"err":"%s"' % err)
    return ("{" + ",".join(parts) + "}").encode()


def post(body, content_length=None, method=b"POST") -> bytes:
    if isinstance(body, str):
        body = body.encode()
    length = len(body) if content_length is None else content_length
    head = (b"%s / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %s\r\n\r\n" % (method, str(length).encode()))
    return head + body


# Digests by the numeric code of "algType" and by name, computed by hashlib.
ALGS = [("0", "SHA1", "sha1"), ("1", "SHA256", "sha256"), ("2", "MD5", "md5"),
        ("3", "SHA384", "sha384"), ("4", "SHA512", "sha512"), ("5", "SM3", "sm3")]


def digest(name: str, data: bytes) -> bytes:
    if name == "sm3" and "sm3" not in hashlib.algorithms_available:
        return subprocess.run(["openssl", "dgst", "-sm3", "-binary"], input=data, check=True,
                              capture_output=True).stdout
    return hashlib.new(name, data).digest()


# ---------------------------------------------------------------- material

def sh(cmd: str, cwd: str) -> bytes:
    return subprocess.run(cmd, shell=True, cwd=cwd, check=True, capture_output=True).stdout


class Material:
    """Certificates, signatures, PKCS#7 messages and files, made with the
    openssl command in the work folder."""

    def __init__(self, work: str, rng: random.Random):
        self.work = work
        w = lambda name, data: open(os.path.join(work, name), "wb").write(data)
        self.data = "soak test data \u4e2d\u6587 ".encode() * 7 + b"\xfb\xff"
        w("data.bin", self.data)

        sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key", work)
        sh("openssl req -x509 -new -utf8 -key rsa.key -sha256 -days 30 "
           "-subj '/C=CN/ST=Beijing/O=Soak Org/OU=QA/CN=Soak Signer' -set_serial 0x0A1B2C "
           "-addext keyUsage=digitalSignature -out rsa.pem", work)
        sh("openssl genpkey -algorithm SM2 -out sm2.key", work)
        sh("openssl req -x509 -new -utf8 -key sm2.key -sm3 -days 30 "
           "-subj '/C=CN/O=\u6d4b\u8bd5/CN=\u5f20\u4e09' -set_serial 5 "
           "-addext keyUsage=digitalSignature,nonRepudiation -out sm2.pem", work)
        # No keyUsage at all: not for signing.
        sh("openssl req -x509 -new -key rsa.key -sha256 -days 30 -subj '/CN=No Usage' -out nousage.pem", work)
        # Expired a year ago (openssl ca can set the dates).
        sh("mkdir -p ca && touch ca/index.txt && echo 01 > ca/serial", work)
        w("ca.cnf", b"[ca]\ndefault_ca=d\n[d]\ndir=ca\ndatabase=ca/index.txt\nserial=ca/serial\n"
                    b"new_certs_dir=ca\ndefault_md=sha256\npolicy=p\nx509_extensions=e\n"
                    b"[p]\ncommonName=supplied\n[e]\nkeyUsage=digitalSignature\n")
        sh("openssl req -new -key rsa.key -subj '/CN=Expired' -out expired.csr", work)
        sh("openssl ca -batch -config ca.cnf -selfsign -keyfile rsa.key -in expired.csr "
           "-startdate 20200101000000Z -enddate 20200201000000Z -notext -out expired.pem", work)

        der = lambda pem: sh("openssl x509 -in %s -outform DER" % pem, work)
        self.rsa_der, self.sm2_der = der("rsa.pem"), der("sm2.pem")
        self.nousage_der, self.expired_der = der("nousage.pem"), der("expired.pem")
        self.rsa_cert, self.sm2_cert = u(self.rsa_der), u(self.sm2_der)
        self.rsa_sn = sh("openssl x509 -in rsa.pem -noout -serial", work).decode().strip().split("=")[1]
        self.sm2_sn = sh("openssl x509 -in sm2.pem -noout -serial", work).decode().strip().split("=")[1]

        self.sig = {
            "rsa-sha1": sh("openssl dgst -sha1 -sign rsa.key data.bin", work),
            "rsa-sha256": sh("openssl dgst -sha256 -sign rsa.key data.bin", work),
            "sm2": sh("openssl dgst -sm3 -sign sm2.key -sigopt distid:1234567812345678 data.bin", work),
        }
        self.p7_attached = sh("openssl cms -sign -binary -nodetach -in data.bin -signer rsa.pem "
                              "-inkey rsa.key -outform DER", work)
        self.p7_detached = sh("openssl cms -sign -binary -in data.bin -signer rsa.pem "
                              "-inkey rsa.key -outform DER", work)
        # A message whose content makes an answer of about 1.4 MB: the
        # server is still sending when the client resets the connection.
        big = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(1 << 20)).encode()
        w("big.txt", big)
        self.big = big
        self.p7_big = sh("openssl cms -sign -binary -nodetach -in big.txt -signer rsa.pem "
                         "-inkey rsa.key -outform DER", work)

        # Files to hash: several sizes, a non-ASCII name, an empty file, a
        # folder and a missing path.
        self.files = {}
        for name, size in (("one.bin", 1), ("small.bin", 1000), ("64k.bin", 65536),
                           ("\u6570\u636e.bin", 4096), ("1m.bin", 1 << 20)):
            content = bytes(rng.getrandbits(8) for _ in range(size))
            w(name, content)
            self.files[os.path.join(work, name)] = content
        w("empty.bin", b"")
        os.mkdir(os.path.join(work, "folder"))
        self.bad_paths = [os.path.join(work, "empty.bin"), os.path.join(work, "folder"),
                          os.path.join(work, "missing.bin")]


# ---------------------------------------------------------------- cases

class Case:
    """One connection: the bytes sent, and what must come back.

    kind "answer": an HTTP 200 answer whose body equals `body`;
    kind "closed": the server closes without a byte;
    kind "reset":  the client resets the connection once the answer starts;
    kind "early":  the client sends part of a request, or all of it, and
                   closes without reading (nothing to check but the server's
                   health afterwards)."""

    def __init__(self, group, request, kind="answer", body=None, after=None, raw=False):
        self.group, self.request, self.kind, self.body, self.after = group, request, kind, body, after
        self.raw = raw  # plain TCP even when the run speaks TLS
        self.needs_eof = True  # "closed": the server decides only when the client stops sending


class Model:
    """What the server keeps between requests: the digest algorithm of
    Tii_CreateHashData (SHA-1 at start)."""

    def __init__(self):
        self.alg = "sha1"


def build_cases(m: Material, rng: random.Random, model: Model, tls: bool):
    """A list of (weight, maker) pairs; a maker returns a Case (some depend
    on the model at the time they are made)."""
    d = m.data
    cases = []

    def add(weight, maker):
        cases.append((weight, maker))

    # Hashing data: every algorithm by code and by name, several sizes, a
    # value with a NUL (the server hashes up to it).
    def hash_data():
        code, name, alg = rng.choice(ALGS)
        size = rng.choice([1, 3, 100, 1000, 20000])
        data = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789 \xc3\xa9") for _ in range(size))
        value = u(data)
        if rng.random() < 0.5:
            req = "method=Tii_CreateHashDataEx&oriData=%s&algType=%s&" % (value, code)
        else:
            req = "method=tii_createhashdataex&algType=%s&oriData=%s&" % (code, value)
        return Case("hash data", post(req), body=answer("0", ("hashData", u(digest(alg, data)))))
    add(20, hash_data)

    def hash_nul():  # hashed whole, NUL included
        return Case("hash data", post("method=Tii_CreateHashDataEx&oriData=%s&algType=5&" % u(b"abc\0def")),
                    body=answer("0", ("hashData", u(digest("sm3", b"abc\0def")))))
    add(1, hash_nul)

    big = bytes(rng.getrandbits(8) for _ in range(512 * 1024))
    def hash_big():
        return Case("hash data", post("method=Tii_CreateHashDataEx&oriData=%s&algType=1&" % u(big)),
                    body=answer("0", ("hashData", u(digest("sha256", big)))))
    add(1, hash_big)

    # The digest set by Tii_SetAlgType / Tii_SetSignHash / Tii_Init serves
    # Tii_CreateHashData later on.
    def set_alg():
        code, name, alg = rng.choice(ALGS)
        r = rng.random()
        if r < 0.4:
            req, new = "method=Tii_SetAlgType&algType=%s&" % code, alg
        elif r < 0.8:
            req, new = "method=Tii_SetSignHash&algType=%s&" % name.lower(), alg
        else:
            req, new = "method=Tii_Init&", "sha1"
        def after():
            model.alg = new
        return Case("digest setting", post(req), body=answer("0"), after=after)
    add(3, set_alg)

    def set_alg_bad():
        req = rng.choice(["method=Tii_SetAlgType&algType=7&", "method=Tii_SetSignHash&algType=SHA-256&"])
        return Case("errors", post(req), body=answer("-2035"))
    add(1, set_alg_bad)

    def hash_with_setting():
        data = bytes(rng.getrandbits(8) for _ in range(rng.choice([5, 500])))
        return Case("hash data", post("method=Tii_CreateHashData&oriData=%s&" % u(data)),
                    body=answer("0", ("hashData", u(digest(model.alg, data)))))
    add(5, hash_with_setting)

    # Hashing files, by name and by code.
    def hash_file():
        path, content = rng.choice(list(m.files.items()))
        code, name, alg = rng.choice(ALGS)
        if rng.random() < 0.5:
            req = "method=Tii_CreatHashEx&filePath=%s&algType=%s&" % (u(path), name)
        else:
            req = "method=Tii_CreatHashEx&filePath=%s&algType=%s&" % (u(path), name.lower())
        return Case("hash file", post(req), body=answer("0", ("hashData", u(digest(alg, content)))))
    add(10, hash_file)

    def hash_file_bad():
        path = rng.choice(m.bad_paths)
        return Case("errors", post("method=Tii_CreatHashEx&filePath=%s&algType=SHA256&" % u(path)),
                    body=answer("-1013"))
    add(2, hash_file_bad)

    # Raw signatures: good ones, other data, a cut signature, certificates
    # that are expired, not for signing or no certificate at all.
    def verify():
        which = rng.choice(list(m.sig))
        cert = m.sm2_cert if which == "sm2" else m.rsa_cert
        sig = m.sig[which]
        r = rng.random()
        data, err = d, "0"
        if which != "sm2":
            if r < 0.15:
                data, err = d + b"!", "-150302"
            elif r < 0.25:
                sig, err = sig[:-1], "-150044"
        req = "method=Tii_Verify&oriData=%s&certData=%s&signData=%s&" % (u(data), cert, u(sig))
        return Case("verify", post(req), body=answer(err))
    add(12, verify)

    def verify_cert_bad():
        r = rng.random()
        sig = m.sig["rsa-sha256"]
        if r < 0.3:
            cert, err = u(m.expired_der), "-3612"
        elif r < 0.6:
            cert, err = u(m.nousage_der), "-3613"
        else:
            cert, err = u(m.rsa_der[: len(m.rsa_der) // 2]), "-3614"
        req = "method=Tii_Verify&oriData=%s&certData=%s&signData=%s&" % (u(d), cert, u(sig))
        return Case("verify", post(req), body=answer(err))
    add(3, verify_cert_bad)

    # Certificate information.
    rsa_dn = "C=CN, S=Beijing, O=Soak Org, OU=QA, CN=Soak Signer"
    sm2_dn = "C=CN, O=\u6d4b\u8bd5, CN=\u5f20\u4e09"
    def cert_info():
        sm2 = rng.random() < 0.4
        cert = m.sm2_cert if sm2 else m.rsa_cert
        r = rng.random()
        if r < 0.3:
            return Case("certificate information", post("method=Tii_GetCertSubject&certData=%s&" % cert),
                        body=answer("0", ("certDn", u(sm2_dn if sm2 else rsa_dn))))
        if r < 0.6:
            return Case("certificate information", post("method=Tii_GetSerialNumber&certData=%s&" % cert),
                        body=answer("0", ("certSn", u(m.sm2_sn if sm2 else m.rsa_sn))))
        rdns = ({"C": "CN", "O": "\u6d4b\u8bd5", "CN": "\u5f20\u4e09"} if sm2 else
                {"C": "CN", "S": "Beijing", "O": "Soak Org", "OU": "QA", "CN": "Soak Signer"})
        key = rng.choice(list(rdns) + ["L"])
        req = "method=Tii_GetCertSubjectInfo&certData=%s&rdnName=%s&" % (cert, key)
        if key == "L":
            return Case("certificate information", post(req), body=answer("-2008"))
        return Case("certificate information", post(req), body=answer("0", ("certRdn", u(rdns[key]))))
    add(15, cert_info)

    # PKCS#7: verification in both modes, content, signer certificate.
    def p7():
        att, det = u(m.p7_attached), u(m.p7_detached)
        r = rng.random()
        if r < 0.2:
            return Case("pkcs7", post("method=Tii_P7_Verify&isDetached=0&oriData=%s&p7Data=%s&" % (u(d), att)),
                        body=answer("0"))
        if r < 0.35:
            return Case("pkcs7", post("method=Tii_P7_Verify&isDetached=1&oriData=%s&p7Data=%s&" % (u(d), det)),
                        body=answer("0"))
        if r < 0.45:
            return Case("pkcs7", post("method=Tii_P7_Verify&isDetached=1&oriData=%s&p7Data=%s&" % (u(d), att)),
                        body=answer("-151203"))
        if r < 0.55:
            return Case("pkcs7", post("method=Tii_P7_Verify&isDetached=0&oriData=%s&p7Data=%s&" % (u(b"other"), att)),
                        body=answer("-151202"))
        if r < 0.7:
            return Case("pkcs7", post("method=Tii_P7_GetOriData&p7Data=%s&" % att),
                        body=answer("0", ("p7oriData", u(d))))
        if r < 0.8:
            return Case("pkcs7", post("method=Tii_P7_GetB64OriData&p7Data=%s&" % att),
                        body=answer("0", ("p7B64oriData", u(d))))
        return Case("pkcs7", post("method=Tii_P7_GetCert&p7Data=%s&" % rng.choice([att, det])),
                    body=answer("0", ("certData", u(m.rsa_der))))
    add(10, p7)

    # Method errors: every code the keyless methods give for bad input.
    junk = u(bytes(rng.getrandbits(8) for _ in range(600)))
    cut_p7 = u(m.p7_attached[: len(m.p7_attached) // 2])
    errors = [
        ("method=Tii_Nothing&", "-2036"),
        ("oriData=YWJj&", "-2036"),
        ("method=Tii_CreateHashDataEx&oriData=%s&" % u(b"abc"), "-1001"),
        ("method=Tii_CreateHashDataEx&oriData=%s&algType=9&" % u(b"abc"), "-2035"),
        ("method=Tii_CreateHashData&oriData=YW*j&", "-1011"),
        ("method=Tii_Verify&oriData=%s&certData=%s&" % (u(d), m.rsa_cert), "-1001"),
        ("method=Tii_Verify&oriData=%s&certData=%s&signData=M%%%%&" % (u(d), m.rsa_cert), "-1011"),
        ("method=Tii_GetCertSubject&certData=%s&" % junk, "-1016"),
        ("method=Tii_GetSerialNumber&certData=&", "-1001"),
        ("method=Tii_GetCertSubjectInfo&certData=%s&" % m.rsa_cert, "-1001"),
        ("method=Tii_P7_GetCert&p7Data=%s&" % cut_p7, "-2004"),
        ("method=Tii_P7_GetOriData&p7Data=%s&" % junk, "-2003"),
        ("method=Tii_P7_Verify&isDetached=0&oriData=%s&" % u(d), "-1001"),
    ]
    def method_error():
        req, err = rng.choice(errors)
        return Case("errors", post(req), body=answer(err))
    add(10, method_error)

    def fixed():
        if rng.random() < 0.5:
            return Case("fixed answers", post("method=Tii_GetVersion&"), body=answer("0", ("version", "4.0.0")))
        csp = ("Microsoft Base Cryptographic Provider v1.0$Microsoft Enhanced Cryptographic Provider v1.0$"
               "Microsoft Enhanced RSA and AES Cryptographic Provider$")
        return Case("fixed answers", post("method=Tii_ListCSP&"), body=answer("0", ("cspList", u(csp))))
    add(2, fixed)

    # A browser's preflight is answered at once, without a body to parse.
    def preflight():
        req = (b"OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://example.com\r\n"
               b"Access-Control-Request-Method: POST\r\nAccess-Control-Request-Private-Network: true\r\n\r\n")
        return Case("fixed answers", req, body=answer("0"))
    add(1, preflight)

    # Requests the server must drop without an answer: at once, or (True)
    # once the client has said it sends no more.
    dropped = [
        (post("method=Tii_GetVersion&", method=b"GET"), False),
        (post("method=Tii_GetVersion&", content_length="abc"), False),
        (post("method=Tii_GetVersion&", content_length="-1"), False),
        (post("method=Tii_GetVersion&", content_length=""), False),
        (post("method=Tii_GetVersion&", content_length="1234567890123456"), False),
        (post("method=Tii_GetVersion&", content_length=4 * 1024 * 1024 + 1), False),
        (post("method=Tii_GetVersion&", content_length=1000), True),  # body never completes
        (post("method=Tii_GetVersion&").replace(b"Content-Length: ", b"content-length: "), True),
        (b"POST / HTTP/1.1\r\nContent-Length: 5\r\n", True),  # no blank line
        (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(32), True),  # a TLS hello as the request
    ]
    def drop():
        req, needs_eof = rng.choice(dropped)
        case = Case("dropped requests", req, kind="closed")
        case.needs_eof = needs_eof
        return case
    add(5, drop)

    if tls:
        # Not TLS at all, or a handshake that stops half-way.
        hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(32)
        def no_tls():
            req = rng.choice([post("method=Tii_GetVersion&"), hello, hello[:5]])
            return Case("dropped requests", req, kind="closed", raw=True)
        add(2, no_tls)

    # Clients that go away: half a request, a whole request without reading
    # the answer, a reset while a 1.4 MB answer is being sent.
    def early():
        req = post("method=Tii_CreateHashDataEx&oriData=%s&algType=1&" % u(d))
        if rng.random() < 0.5:
            req = req[: rng.randrange(1, len(req))]
        return Case("clients closing early", req, kind="early")
    add(3, early)

    def reset():
        return Case("resets mid-answer", post("method=Tii_P7_GetOriData&p7Data=%s&" % u(m.p7_big)), kind="reset")
    add(1, reset)
    return cases


# ---------------------------------------------------------------- client

def read_all(sock) -> bytes:
    chunks = []
    while True:
        try:
            b = sock.recv(65536)
        except ssl.SSLEOFError:
            b = b""  # the TCP connection ended without a TLS goodbye
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def check_answer(raw: bytes, body: bytes):
    """None when `raw` is an HTTP 200 answer carrying exactly `body`; else
    what is wrong."""
    head, sep, got = raw.partition(b"\r\n\r\n")
    if not sep:
        return "no complete answer (%d bytes)" % len(raw)
    lines = head.split(b"\r\n")
    if lines[0] != b"HTTP/1.1 200 OK":
        return "status line %r" % lines[0]
    length = [l for l in lines[1:] if l.lower().startswith(b"content-length:")]
    if len(length) != 1 or int(length[0].split(b":", 1)[1]) != len(got):
        return "Content-Length %r for a body of %d bytes" % (length, len(got))
    if got != body:
        return "body %r, expected %r" % (got[:200], body[:200])
    return None


def run_case(port: int, case: Case, tls_context=None):
    """Runs one connection; returns None when it went as expected, else
    what went wrong."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=15)
    try:
        if tls_context and not case.raw:
            sock = tls_context.wrap_socket(sock, server_hostname="127.0.0.1")
        if case.kind == "answer":
            sock.sendall(case.request)
            return check_answer(read_all(sock), case.body)
        if case.kind == "closed":
            try:
                sock.sendall(case.request)
                if isinstance(sock, ssl.SSLSocket):
                    if not case.needs_eof:
                        got = read_all(sock)
                        return None if not got else "answered %r" % got[:80]
                    # The TLS goodbye says no more is coming; an answer
                    # arriving instead breaks it.
                    try:
                        sock = sock.unwrap()
                    except ssl.SSLError as e:
                        return "no clean goodbye after the request (%s)" % e
                    got = read_all(sock)
                else:
                    sock.shutdown(socket.SHUT_WR)
                    got = read_all(sock)
            except (ConnectionResetError, BrokenPipeError, ssl.SSLEOFError):
                return None  # closed with our bytes unread: a reset
            except OSError as e:
                if e.errno == errno.ENOTCONN:
                    return None  # reset before we were done sending
                raise
            if case.raw:
                # The server's side of a failed handshake is TLS records, never HTTP.
                return None if not got.startswith(b"HTTP/") else "answered %r" % got[:80]
            return None if not got else "answered %r" % got[:80]
        if case.kind == "early":
            sock.sendall(case.request)
            return None
        if case.kind == "reset":
            sock.sendall(case.request)
            first = sock.recv(4096)
            if not first.startswith(b"HTTP/1.1 200 OK"):
                return "answer began %r" % first[:40]
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return None
        raise ValueError(case.kind)
    finally:
        sock.close()


# ---------------------------------------------------------------- server

def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


LINGER_S = 2.0  # an answered connection waits this long at most for its peer to close


def server_figures(pid: int, baseline_fds=None):
    """RSS (KiB) and open descriptors of the server at rest: connections
    that still wait for their peers after the last answer are given the
    server's linger time to go first."""
    if baseline_fds is not None:
        until = time.monotonic() + LINGER_S + 1.0
        while time.monotonic() < until and len(os.listdir("/proc/%d/fd" % pid)) != baseline_fds:
            time.sleep(0.05)
    rss = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, fds


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--server", default=os.path.join(SOURCE, "build", "bin", "sealdesk_corvina"))
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=21)
    ap.add_argument("--time-limit", type=float, default=900.0)
    ap.add_argument("--sample-every", type=int, default=1000,
                    help="read memory and descriptors every N requests (0: only at the fixed points)")
    ap.add_argument("--tls", action="store_true",
                    help="speak HTTPS (the server's own credential, trusted through its root-ca.pem)")
    args = ap.parse_args()
    if not os.access(args.server, os.X_OK):
        print("soak: no server at %s (build it: cmake --build build --target sealdesk_corvina)" % args.server,
              file=sys.stderr)
        return 2

    rng = random.Random(args.seed)
    home = tempfile.mkdtemp(prefix="sealdesk-soak-")
    server = None
    try:
        work = os.path.join(home, "work")
        os.mkdir(work)
        print("soak: making certificates, signatures and files in %s" % work, flush=True)
        material = Material(work, rng)
        model = Model()
        cases = build_cases(material, rng, model, args.tls)
        weights = [w for w, _ in cases]

        port = free_port()
        env = dict(os.environ, SEALDESK_HOME=home, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        command = [args.server, "--port", str(port)] + ([] if args.tls else ["--http"])
        server = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = server.stdout.readline().decode()
        want = "listening on %s://" % ("https" if args.tls else "http")
        if want not in line:
            print("soak: the server did not start as wanted: %r" % line, file=sys.stderr)
            return 2
        tls_context = None
        if args.tls:
            tls_context = ssl.create_default_context(cafile=os.path.join(home, "user", "tls", "root-ca.pem"))

        figures = [("start", 0) + server_figures(server.pid)]
        wrong, counts, failures = 0, {}, []
        deadline = time.monotonic() + args.time_limit
        started = time.monotonic()
        done = 0
        for i in range(1, args.requests + 1):
            if time.monotonic() > deadline:
                print("soak: time limit reached after %d requests" % done, file=sys.stderr)
                break
            case = rng.choices(cases, weights)[0][1]()
            try:
                problem = run_case(port, case, tls_context)
            except OSError as e:
                problem = "%s: %s" % (type(e).__name__, e)
            if server.poll() is not None:
                print("soak: the server ended (status %s) at request %d (%s)" % (server.returncode, i, case.group),
                      file=sys.stderr)
                return 1
            if problem is None and case.after:
                case.after()
            counts[case.group] = counts.get(case.group, 0) + 1
            if problem:
                wrong += 1
                if len(failures) < 10:
                    failures.append("request %d (%s): %s" % (i, case.group, problem))
            done = i
            if i == args.warmup:
                paused = time.monotonic()
                figures.append(("after warm-up", i) + server_figures(server.pid, figures[0][3]))
                started += time.monotonic() - paused
            if args.sample_every and i % args.sample_every == 0 and i not in (args.warmup, args.requests // 2):
                paused = time.monotonic()
                figures.append(("sample", i) + server_figures(server.pid, figures[0][3]))
                started += time.monotonic() - paused
            if i == args.requests // 2:
                paused = time.monotonic()
                figures.append(("half-way", i) + server_figures(server.pid, figures[0][3]))
                started += time.monotonic() - paused
        elapsed = time.monotonic() - started
        figures.append(("end", done) + server_figures(server.pid, figures[0][3]))

        print("soak: %d requests in %.1f s, %.0f requests/s, %d wrong" % (done, elapsed, done / elapsed, wrong))
        for group in sorted(counts):
            print("  %-26s %6d" % (group, counts[group]))
        print("  %-15s %9s %8s %12s" % ("point", "requests", "RSS KiB", "descriptors"))
        for name, n, rss, fds in figures:
            if name != "sample":
                print("  %-15s %9d %8d %12d" % (name, n, rss, fds))
        for f in failures:
            print("  WRONG " + f)

        # Resident memory goes up and down by a few MiB as large requests
        # and answers come and go, so growth is taken between the peaks of
        # the two halves after the warm-up, not between two single readings.
        half = args.requests // 2
        first = [f[2] for f in figures if args.warmup <= f[1] <= half]
        second = [f[2] for f in figures if f[1] > half]
        growth = max(second) - max(first) if first and second else 0
        after = [f[2] for f in figures if f[1] >= args.warmup]
        fds_same = len({f[3] for f in figures}) == 1
        print("soak: RSS after warm-up between %d and %d KiB (%d readings); growth %d KiB between the peaks "
              "of the halves (limit %d); descriptors %s" %
              (min(after), max(after), len(after), growth, RSS_GROWTH_LIMIT_KIB,
               "unchanged" if fds_same else "CHANGED"))
        ok = wrong == 0 and fds_same and growth < RSS_GROWTH_LIMIT_KIB and done == args.requests
        print("soak: %s" % ("PASS" if ok else "FAIL"))
        return 0 if ok else 1
    finally:
        if server and server.poll() is None:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
