#!/usr/bin/env python3
"""The server's own CPU time per signing call against one raw signature, and
the certificate-reading rate against the cheapest call's.

usage: sign_call.py [--rounds N] [--calls N] LABEL=BINDIR ...

BINDIR holds sealdesk_corvina and sealdesk_cert. For an RSA-2048 key and
then an SM2 key, every LABEL gets a fresh SEALDESK_HOME (HOME inside it)
whose software store holds that one key (imported with its own
sealdesk_cert import-pfx, as a user would), and its server runs with
--http --no-gui on a free loopback port. Then the servers take turns, ROUNDS
times, so that a change in the machine's load falls on every one of them
alike:

  - CALLS Tii_Sign calls (a new connection each; one certificate, so no
    dialog): the server's CPU time (utime + stime of /proc/<pid>/stat, all
    its threads) divided by the calls;
  - Tii_GetVersion and Tii_GetCertSubject (the imported certificate):
    the same CPU time per call, and the calls per second a client gets
    from them, in TURNS alternating windows of WINDOW seconds each.

The median round counts. `openssl speed` gives the CPU time of one raw
signature with the same kind of key (user time, as speed counts it).
Every server's first signature is checked with openssl against its
certificate. Client sockets close with a reset, so that thousands of
connections leave no TIME_WAIT behind.
"""
import argparse
import base64
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

WINDOW = 0.25
TURNS = 4
TICK = os.sysconf('SC_CLK_TCK')
LINGER_RESET = struct.pack('ii', 1, 0)


def sh(cmd, cwd=None, env=None):
    return subprocess.run(cmd, shell=True, check=True, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True).stdout


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def url_b64(raw):
    return base64.b64encode(raw).decode().replace('+', '-').replace('/', '_').replace('=', '~')


def from_url_b64(text):
    return base64.b64decode(text.replace('-', '+').replace('_', '/').replace('~', '='))


def make_key(kind, folder):
    """A self-signed certificate and its key as PKCS#12 (password pw)."""
    if kind == 'rsa':
        sh('openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem', cwd=folder)
        sh('openssl req -x509 -new -key k.pem -sha256 -subj "/CN=Bench RSA/O=sealdesk" -days 30 '
           '-addext keyUsage=critical,digitalSignature,nonRepudiation -out c.pem', cwd=folder)
    else:
        sh('openssl genpkey -algorithm SM2 -out k.pem', cwd=folder)
        sh('openssl req -x509 -new -key k.pem -sm3 -sigopt distid:1234567812345678 '
           '-subj "/CN=Bench SM2/O=sealdesk" -days 30 '
           '-addext keyUsage=critical,digitalSignature,nonRepudiation -out c.pem', cwd=folder)
    sh('openssl pkcs12 -export -inkey k.pem -in c.pem -out k.p12 -passout pass:pw', cwd=folder)
    sh('openssl x509 -in c.pem -pubkey -noout > pub.pem', cwd=folder)
    return os.path.join(folder, 'k.p12')


class Server:
    def __init__(self, label, bindir, p12):
        self.label = label
        self.dir = tempfile.mkdtemp(prefix='sealdesk-signbench-')
        home = os.path.join(self.dir, 'sealdesk')
        env = {k: v for k, v in os.environ.items() if not k.startswith('XDG_')}
        env.update({'SEALDESK_HOME': home, 'HOME': os.path.join(home, 'home')})
        env.pop('SEALDESK_UI_SCRIPT', None)
        os.makedirs(env['HOME'])
        sh('"%s/sealdesk_cert" import-pfx "%s" --password pw' % (bindir, p12), env=env)
        self.port = free_port()
        self.out = os.path.join(self.dir, 'out')
        self.proc = subprocess.Popen([os.path.join(bindir, 'sealdesk_corvina'), '--port', str(self.port),
                                      '--http', '--no-gui'], env=env, stdout=open(self.out, 'w'),
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        end = time.monotonic() + 60
        while time.monotonic() < end and self.proc.poll() is None:
            if 'listening on http://' in open(self.out).read():
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError('%s did not start' % label)

    def cpu(self):
        """utime + stime of every thread, in seconds."""
        with open('/proc/%d/stat' % self.proc.pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def call(self, body):
        request = b'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s' % (len(body), body)
        s = socket.create_connection(('127.0.0.1', self.port), 10)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
        s.sendall(request)
        chunks = []
        while True:
            got = s.recv(65536)
            if not got:
                break
            chunks.append(got)
        s.close()
        answer = b''.join(chunks)
        return answer[answer.find(b'\r\n\r\n') + 4:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def field(answer, name):
    m = re.search(rb'"%s":"([^"]*)"' % name.encode(), answer)
    return m.group(1).decode() if m else None


DATA = b'invoice 2026-0001: 1,234.56 EUR'


def sign_body(kind):
    return b'method=Tii_Sign&algType=%s&oriData=%s&' % (b'RSA' if kind == 'rsa' else b'SM2',
                                                         url_b64(DATA).encode())


VERSION = b'method=Tii_GetVersion&'


def check_signature(kind, server, folder):
    """The first signature verifies with the certificate's key."""
    answer = server.call(sign_body(kind))
    if field(answer, 'err') != '0':
        raise RuntimeError('%s: Tii_Sign answered %r' % (server.label, answer[:200]))
    with open(os.path.join(folder, 'sig'), 'wb') as f:
        f.write(from_url_b64(field(answer, 'signData')))
    with open(os.path.join(folder, 'data'), 'wb') as f:
        f.write(DATA)
    opts = '-sha1' if kind == 'rsa' else '-sm3 -sigopt distid:1234567812345678'
    sh('openssl dgst %s -verify pub.pem -signature sig data' % opts, cwd=folder)
    return field(answer, 'signCert')


def cpu_per_call(server, body, calls):
    before = server.cpu()
    for _ in range(calls):
        answer = server.call(body)
        if not answer.endswith(b'"err":"0"}'):
            raise RuntimeError('%s: %r' % (server.label, answer[:200]))
    return (server.cpu() - before) / calls


def rate(server, body):
    n, end = 0, time.monotonic() + WINDOW
    while time.monotonic() < end:
        server.call(body)
        n += 1
    return n / WINDOW


def openssl_sign_seconds(kind):
    """CPU seconds of one signature by openssl speed: 1 / its sign/s column
    (the seconds column of SM2 has too few digits)."""
    out = sh('openssl speed -seconds 3 %s 2>/dev/null' % ('rsa2048' if kind == 'rsa' else 'sm2'))
    pattern = (r'^rsa 2048 bits\s+[0-9.]+s\s+[0-9.]+s\s+([0-9.]+)' if kind == 'rsa'
               else r'SM2 \(CurveSM2\)\s+[0-9.]+s\s+[0-9.]+s\s+([0-9.]+)')
    m = re.search(pattern, out, re.M)
    if not m:
        raise RuntimeError('no figure in openssl speed output:\n' + out)
    return 1 / float(m.group(1))


def ms(seconds):
    return '%.3f ms' % (seconds * 1000)


def run(kind, targets, rounds, calls):
    folder = tempfile.mkdtemp(prefix='sealdesk-signbench-key-')
    servers = []
    try:
        p12 = make_key(kind, folder)
        for label, bindir in targets:
            servers.append(Server(label, bindir, p12))
        cert = None
        for s in servers:
            cert = check_signature(kind, s, folder)
        subject = b'method=Tii_GetCertSubject&certData=' + cert.encode() + b'&'
        sign_call = sign_body(kind)
        for s in servers:  # warm-up: first calls, first allocations
            cpu_per_call(s, sign_call, 20)
            cpu_per_call(s, subject, 20)
        sign, version, certs, vrate, crate = ({s.label: [] for s in servers} for _ in range(5))
        raw = []
        for _ in range(rounds):
            raw.append(openssl_sign_seconds(kind))
            for s in servers:
                sign[s.label].append(cpu_per_call(s, sign_call, calls))
                version[s.label].append(cpu_per_call(s, VERSION, calls * 4))
                certs[s.label].append(cpu_per_call(s, subject, calls * 4))
                for _ in range(TURNS):  # short windows in turns: both see the same load
                    vrate[s.label].append(rate(s, VERSION))
                    crate[s.label].append(rate(s, subject))
        one = statistics.median(raw)
        print('%s key: one signature by openssl speed %s (median of %d runs: %s)' %
              ('RSA-2048' if kind == 'rsa' else 'SM2', ms(one), rounds, ', '.join(ms(x) for x in raw)))
        for s in servers:
            med = statistics.median(sign[s.label])
            print('  %-8s Tii_Sign %s of server CPU per call = %.2fx the signature  (rounds: %s)' %
                  (s.label, ms(med), med / one, ', '.join(ms(x) for x in sign[s.label])))
        for s in servers:
            v, c = statistics.median(version[s.label]), statistics.median(certs[s.label])
            vr, cr = statistics.median(vrate[s.label]), statistics.median(crate[s.label])
            print('  %-8s Tii_GetVersion %s, Tii_GetCertSubject %s of server CPU per call; '
                  'client rate %.0f/s vs %.0f/s = %.2fx' % (s.label, ms(v), ms(c), cr, vr, cr / vr))
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--rounds', type=int, default=5)
    ap.add_argument('--calls', type=int, default=400)
    ap.add_argument('--keys', default='rsa,sm2')
    ap.add_argument('targets', nargs='+', metavar='LABEL=BINDIR')
    a = ap.parse_args()
    targets = [t.split('=', 1) for t in a.targets]
    for kind in a.keys.split(','):
        run(kind, targets, a.rounds, a.calls)
    print('(%d cores; CPU times from /proc/<pid>/stat in %d Hz ticks, median of the rounds)' %
          (os.cpu_count(), TICK))


if __name__ == '__main__':
    sys.exit(main())
