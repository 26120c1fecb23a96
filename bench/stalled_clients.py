#!/usr/bin/env python3
"""Latency of a normal request while other clients stall, and the
sequential request rate, for one or more sealdesk_corvina binaries.

usage: stalled_clients.py LABEL=BINARY[,--http] ...

Each LABEL=BINARY is started afresh for every measurement, on a free
loopback port with a temporary SEALDESK_HOME (HOME inside it). ",--http"
passes that switch (plain HTTP from a binary that serves HTTPS by default);
the scheme is whatever the server says it listens on.

For 0, 10 and 50 stalled clients (connected and silent; or half a request
sent, over TLS after the handshake) it times Tii_GetVersion on a fresh
connection, 5 times, each given up after CAP seconds; then, with nobody
stalled, it counts sequential requests (fresh connection each; over TLS the
session of the previous one is resumed, as browsers do): all binaries run
side by side and take turns, ROUNDS windows of RATE seconds each, so that a
change in the machine's load (another program, the processor's idle
states) falls on every one of them alike; the median window counts.
"""
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

CAP = 15.0
RATE = 1.0
ROUNDS = 7
SAMPLES = 5
REQUEST = b'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 22\r\n\r\nmethod=Tii_GetVersion&'
ANSWER_BODY = b'{"version":"4.0.0","err":"0"}'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, extra):
        self.dir = tempfile.mkdtemp(prefix='sealdesk-stallbench-')
        home = os.path.join(self.dir, 'sealdesk')
        env = {k: v for k, v in os.environ.items() if not k.startswith('XDG_')}
        env.update({'SEALDESK_HOME': home, 'HOME': os.path.join(home, 'home')})
        os.makedirs(env['HOME'])
        self.port = free_port()
        self.out = os.path.join(self.dir, 'out')
        self.proc = subprocess.Popen([binary, '--port', str(self.port), *extra], env=env,
                                     stdout=open(self.out, 'w'), stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        end = time.monotonic() + 20
        self.scheme = None
        while time.monotonic() < end and self.proc.poll() is None:
            m = re.search(r'listening on (https?)://', open(self.out).read())
            if m:
                self.scheme = m.group(1)
                break
            time.sleep(0.05)
        if not self.scheme:
            self.stop()
            raise RuntimeError('%s did not start' % binary)
        self.ctx = None
        if self.scheme == 'https':
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            self.ctx.load_verify_locations(os.path.join(home, 'user', 'tls', 'root-ca.pem'))
        self.session = None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def connect(self, timeout):
        s = socket.create_connection(('127.0.0.1', self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def ask(self, timeout=CAP):
        """One Tii_GetVersion on a fresh connection; its time in seconds, or
        None when it was not answered within `timeout`."""
        t0 = time.monotonic()
        try:
            s = self.connect(timeout)
            if self.ctx:
                s = self.ctx.wrap_socket(s, server_hostname='localhost', session=self.session)
            s.settimeout(max(0.001, timeout - (time.monotonic() - t0)))
            s.sendall(REQUEST)
            got = b''
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            if self.ctx:
                self.session = s.session
            s.close()
        except (OSError, ssl.SSLError):
            return None
        return time.monotonic() - t0 if got.endswith(ANSWER_BODY) else None

    def stall(self, kind):
        """A client that connects and stops: silent, or after half a request."""
        s = self.connect(0.5)
        if kind == 'half':
            if self.ctx:
                s = self.ctx.wrap_socket(s, server_hostname='localhost')
            s.sendall(REQUEST[:40])
        return s


def latency(server, kind, n):
    stalled, refused = [], 0
    for _ in range(n):
        try:
            stalled.append(server.stall(kind))
        except (OSError, ssl.SSLError):
            refused += 1
    time.sleep(0.3)
    times = []
    for _ in range(SAMPLES):
        t = server.ask()
        if t is None:
            break
        times.append(t)
    for s in stalled:
        s.close()
    if len(times) < SAMPLES:
        text = '> %.0f s' % CAP
    else:
        text = '%.2f ms' % (statistics.median(times) * 1000)
    if refused:
        text += ' (%d of %d stalled could not connect)' % (refused, n)
    return text


def rate(server):
    """Sequential requests per second over one window of RATE seconds."""
    count, t0 = 0, time.monotonic()
    while time.monotonic() - t0 < RATE:
        if server.ask() is None:
            return 0.0
        count += 1
    return count / (time.monotonic() - t0)


def rates_taking_turns(named):
    """The median of ROUNDS windows for each (name, server), in turns."""
    for _, server in named:
        server.ask()  # warm: the first TLS session
    windows = {name: [] for name, _ in named}
    for _ in range(ROUNDS):
        for name, server in named:
            windows[name].append(rate(server))
    return {name: statistics.median(w) for name, w in windows.items()}


def main():
    targets = []
    for arg in sys.argv[1:]:
        label, _, rest = arg.partition('=')
        binary, *extra = rest.split(',')
        targets.append((label, binary, extra))
    if not targets:
        print(__doc__.split('\n\n')[1], file=sys.stderr)
        return 2
    rows = []
    rates = {}
    for label, binary, extra in targets:
        probe = Server(binary, extra)
        scheme = probe.scheme
        probe.stop()
        name = '%s %s' % (label, scheme)
        for kind in ('silent', 'half'):
            for n in (0, 10, 50):
                if n == 0 and kind == 'half':
                    continue
                server = Server(binary, extra)
                try:
                    result = latency(server, kind, n)
                finally:
                    server.stop()
                what = 'no one stalled' if n == 0 else '%d %s' % (n, 'silent' if kind == 'silent' else 'with half a request')
                rows.append((name, what, result))
                print('%-14s %-26s %s' % rows[-1], flush=True)
    named = []
    try:
        for label, binary, extra in targets:
            server = Server(binary, extra)
            named.append(('%s %s' % (label, server.scheme), server))
        rates = rates_taking_turns(named)
    finally:
        for _, server in named:
            server.stop()
    for name, _ in named:
        print('%-14s %-26s %.0f requests/s' % (name, 'sequential rate', rates[name]), flush=True)
    print('(rates: median of %d windows of %.0f s, the servers taking turns)' % (ROUNDS, RATE))
    base = [n for n in rates if n.startswith('before http')]
    for name in rates:
        if base and name.endswith(' http') and name != base[0] and rates[base[0]]:
            print('rate %s / %s: %.2f' % (name, base[0], rates[name] / rates[base[0]]))
    return 0


if __name__ == '__main__':
    sys.exit(main())
