#!/usr/bin/env python3
"""web/sealdesk.js in headless Chromium against the real signing server.

usage: webclient_e2e.py BIN_DIR SOURCE_DIR

Starts BIN_DIR/sealdesk_corvina on a free loopback port with a fresh
SEALDESK_HOME holding one RSA certificate (imported with sealdesk_cert),
serves page/e2e.html with SOURCE_DIR/web/sealdesk.js from
http://127.0.0.1:<port2>/, and runs headless Chromium on it through the
DevTools protocol (over a pipe, in real time, so the client's own time-outs
run as they do for users). The page writes each step's outcome into the
DOM; this script reads it and checks the values against the openssl CLI.

Runs:
- plain: the server over plain HTTP (its --http switch when it serves HTTPS
  by default); connect must try HTTPS and fall back to http://.
- https: only when the server serves HTTPS (it then leaves
  <user>/tls/root-ca.pem): that root is trusted in a throwaway NSS database
  under a temporary HOME and connect must choose https://.
- public-granted, public-denied, public-unasked: the same HTTPS server, the
  page's origin counted as a public site's (--ip-address-space-overrides),
  so Chromium's Local Network Access permission decides: granted through
  the DevTools protocol, everything works as in the https run; denied, or
  never answered (headless Chromium cannot ask), connect rejects at once
  with the reason "local-network-denied".
- site-granted, site-denied, site-unasked: the same from a page of a named
  site (bank.sealdesk.test, resolved to the page server by the browser):
  the client reads the permission first, so when denied it sends nothing.
Signing steps run when the server signs; while Tii_Sign answers -2036 they
are reported as skipped with a NOTICE line, never passed silently.

Exit status: 0 pass, 1 failure, 77 skipped (no Chromium).
"""
import fcntl
import functools
import hashlib
import http.server
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
UUID = '35EF7549-2477-46ec-9770-A50C9D94FC8C'
# The name of the public site in the site-* runs.
SITE = 'bank.sealdesk.test'
TEXT = 'Signed in Chromium: 你好, sealdesk ✓ & more = "quoted"'
SUBJECT = '/C=CN/ST=Beijing/O=SealDesk Web/CN=Web Client 测试'


class Failed(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def run(cmd, cwd, env=None, data=None):
    """Runs a command; its stdout as bytes. Raises Failed on a non-zero exit."""
    p = subprocess.run(cmd, cwd=cwd, env=env, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise Failed('%s: exit %d: %s' % (' '.join(cmd), p.returncode, p.stderr.decode(errors='replace').strip()))
    return p.stdout


class Fixtures:
    """A self-signed RSA signing certificate and what openssl makes with it."""

    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder)
        o = lambda *args, data=None: run(['openssl', *args], folder, data=data)
        self.data_file = os.path.join(folder, 'data.txt')
        with open(self.data_file, 'wb') as f:
            f.write(TEXT.encode())
        o('genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', 'key.pem')
        o('req', '-x509', '-new', '-utf8', '-key', 'key.pem', '-sha256', '-days', '30', '-subj', SUBJECT,
          '-set_serial', '0x0A1B2C3D', '-addext', 'keyUsage=critical,digitalSignature,nonRepudiation', '-out', 'cert.pem')
        o('pkey', '-in', 'key.pem', '-pubout', '-out', 'pub.pem')
        o('pkcs12', '-export', '-inkey', 'key.pem', '-in', 'cert.pem', '-out', 'me.p12', '-passout', 'pass:secret', '-name', 'web client')
        self.cert_pem = open(os.path.join(folder, 'cert.pem')).read()
        self.cert_b64 = o('base64', '-A', data=o('x509', '-in', 'cert.pem', '-outform', 'DER')).decode()
        self.raw_sig_b64 = o('base64', '-A', data=o('dgst', '-sha256', '-sign', 'key.pem', 'data.txt')).decode()
        self.p7_attached_b64 = o('base64', '-A', data=o('cms', '-sign', '-binary', '-nodetach', '-md', 'sha256', '-in', 'data.txt',
                                                        '-signer', 'cert.pem', '-inkey', 'key.pem', '-outform', 'DER')).decode()
        self.p7_detached_b64 = o('base64', '-A', data=o('cms', '-sign', '-binary', '-md', 'sha1', '-in', 'data.txt',
                                                        '-signer', 'cert.pem', '-inkey', 'key.pem', '-outform', 'DER')).decode()
        # What the service must report, as openssl reads the certificate; the
        # service's DN text writes stateOrProvinceName as S.
        subject = o('x509', '-in', 'cert.pem', '-noout', '-subject', '-nameopt', 'utf8,sep_comma_plus_space,sname').decode()
        self.subject = subject.split('=', 1)[1].strip().replace('ST=', 'S=')
        self.serial = o('x509', '-in', 'cert.pem', '-noout', '-serial').decode().split('=', 1)[1].strip()
        self.cn = 'Web Client 测试'
        digest = lambda alg, data: re.sub(r'^.*= ', '', o('dgst', '-' + alg, data=data).decode().strip())
        self.digests = {
            'hashTextSha256': digest('sha256', TEXT.encode()),
            'hashTextSm3': digest('sm3', TEXT.encode()),
            'hashBytesSha512': digest('sha512', bytes(range(1, 256))),
            'hashBlobMd5': digest('md5', TEXT.encode()),
        }

    def page_config(self, ports, timeout_ms):
        return {
            'ports': ports, 'timeoutMs': timeout_ms, 'text': TEXT,
            'certPem': self.cert_pem, 'certB64': self.cert_b64, 'rawSigB64': self.raw_sig_b64,
            'p7AttachedB64': self.p7_attached_b64, 'p7DetachedB64': self.p7_detached_b64,
        }


class Server:
    """sealdesk_corvina on a port of its own; stopped by stop()."""

    def __init__(self, bin_dir, port, env, log_dir, extra=()):
        self.out = os.path.join(log_dir, 'server-%d.out' % port)
        self.err = os.path.join(log_dir, 'server-%d.err' % port)
        self.proc = subprocess.Popen([os.path.join(bin_dir, 'sealdesk_corvina'), '--port', str(port), *extra],
                                     env=env, cwd=log_dir, stdin=subprocess.DEVNULL,
                                     stdout=open(self.out, 'w'), stderr=open(self.err, 'w'))
        self.url = None
        end = time.monotonic() + 15
        while time.monotonic() < end and self.proc.poll() is None:
            m = re.search(r'listening on (\S+)', open(self.out).read())
            if m:
                self.url = m.group(1)
                return
            time.sleep(0.05)
        self.stop()
        raise Failed('server did not start: ' + open(self.err).read().strip())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Chromium:
    """Headless Chromium driven over --remote-debugging-pipe (fd 3: commands
    in, fd 4: answers and events out, each a JSON text ended by NUL)."""

    def __init__(self, exe, profile, env, log, extra_args=()):
        to_chrome, self._w = os.pipe()
        self._r, from_chrome = os.pipe()

        def child():
            # Move the pipe ends out of the way first, so that 3 and 4 are
            # fresh, inheritable duplicates whatever numbers they had.
            a = fcntl.fcntl(to_chrome, fcntl.F_DUPFD, 10)
            b = fcntl.fcntl(from_chrome, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen(
            [exe, '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--user-data-dir=' + profile, '--remote-debugging-pipe', *extra_args, 'about:blank'],
            env=env, pass_fds=(3, 4), preexec_fn=child, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(log, 'w'))
        os.close(to_chrome)
        os.close(from_chrome)
        self._buf = b''
        self._id = 0
        self.events = []

    def send(self, method, params=None, session=None, timeout=30):
        self._id += 1
        msg = {'id': self._id, 'method': method, 'params': params or {}}
        if session:
            msg['sessionId'] = session
        os.write(self._w, json.dumps(msg).encode() + b'\0')
        wanted = self._id
        m = self._next(lambda m: m.get('id') == wanted, timeout)
        if 'error' in m:
            raise Failed('%s: %s' % (method, m['error']))
        return m.get('result', {})

    def wait_event(self, method, timeout=30):
        for i, m in enumerate(self.events):
            if m.get('method') == method:
                return self.events.pop(i)
        return self._next(lambda m: m.get('method') == method, timeout, keep=False)

    def _next(self, wanted, timeout, keep=True):
        end = time.monotonic() + timeout
        while True:
            while b'\0' in self._buf:
                raw, self._buf = self._buf.split(b'\0', 1)
                m = json.loads(raw)
                if wanted(m):
                    return m
                if 'method' in m:
                    self.events.append(m)
            left = end - time.monotonic()
            if left <= 0:
                raise Failed('Chromium did not answer within %d s' % timeout)
            if select.select([self._r], [], [], left)[0]:
                chunk = os.read(self._r, 1 << 16)
                if not chunk:
                    raise Failed('Chromium ended')
                self._buf += chunk

    def console(self):
        """Console messages and uncaught exceptions of the page, as text lines."""
        lines = []
        for m in self.events:
            p = m.get('params', {})
            if m.get('method') == 'Runtime.consoleAPICalled':
                lines.append('console.%s: %s' % (p.get('type'), ' '.join(str(a.get('value', a.get('description'))) for a in p.get('args', []))))
            elif m.get('method') == 'Log.entryAdded':
                e = p.get('entry', {})
                lines.append('browser %s: %s %s' % (e.get('level'), e.get('text'), e.get('url', '')))
            elif m.get('method') == 'Runtime.exceptionThrown':
                d = p.get('exceptionDetails', {})
                lines.append('exception: %s' % d.get('exception', {}).get('description', d.get('text')))
        return lines

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self._w)
        os.close(self._r)


# Chromium's permission for pages of public sites to reach loopback
# addresses: "loopback-network" in current versions (a grant of
# "local-network-access" no longer opens loopback there), the older name
# in earlier ones. Each name the browser knows is set.
LOOPBACK_PERMISSIONS = ('loopback-network', 'local-network-access')


def open_page(chromium_exe, url, profile, env, log, timeout=120, extra_args=(), permission=None):
    """Loads the page, waits for its steps, returns (results, console lines).
    permission: the page origin's permission to reach loopback addresses
    ("granted", "denied"), set through the DevTools protocol before loading;
    None leaves the browser's default."""
    c = Chromium(chromium_exe, profile, env, log, extra_args)
    try:
        if permission:
            origin = re.match(r'^[a-z]+://[^/]+', url).group(0)
            known = 0
            for name in LOOPBACK_PERMISSIONS:
                try:
                    c.send('Browser.setPermission', {'permission': {'name': name}, 'setting': permission, 'origin': origin})
                    known += 1
                except Failed:
                    pass  # a name this Chromium does not know
            if not known:
                raise Failed('Chromium knows none of the permissions %s' % ', '.join(LOOPBACK_PERMISSIONS))
        target = c.send('Target.createTarget', {'url': 'about:blank'})['targetId']
        session = c.send('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
        c.send('Page.enable', session=session)
        c.send('Runtime.enable', session=session)
        c.send('Log.enable', session=session)
        c.send('Page.navigate', {'url': url}, session=session)
        c.wait_event('Page.loadEventFired')
        # The steps' promise, then what they wrote into the DOM.
        r = c.send('Runtime.evaluate', {
            'expression': "window.e2eResult.then(() => document.getElementById('results').textContent)",
            'awaitPromise': True, 'returnByValue': True}, session=session, timeout=timeout)
        if 'exceptionDetails' in r:
            raise Failed('page failed: %s' % r['exceptionDetails'])
        return json.loads(r['result']['value']), c.console()
    finally:
        c.close()


class Report:
    def __init__(self):
        self.failures = 0

    def check(self, name, good, detail=''):
        print('%s %s%s' % ('ok  ' if good else 'FAIL', name, '' if good else ': ' + detail))
        if not good:
            self.failures += 1

    def notice(self, text):
        print('NOTICE ' + text)

    def end(self, folder):
        """Removes the run's folder (kept after a failure with
        SEALDESK_KEEP_TMP=1), prints the verdict, returns the exit code."""
        if self.failures and os.environ.get('SEALDESK_KEEP_TMP') == '1':
            print('kept ' + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
        print('%s: %d failure(s)' % ('FAILED' if self.failures else 'PASSED', self.failures))
        return 1 if self.failures else 0


def check_results(rep, run, res, fx, scheme, port, folder):
    def step(name):
        return res.get(name, {'ok': False, 'error': 'step missing'})

    def ok_value(name, expected):
        s = step(name)
        rep.check('%s: %s' % (run, name), s.get('ok') and s.get('value') == expected,
                  'got %s, expected %r' % (json.dumps(s, ensure_ascii=False), expected))

    def refused(name, type_, code=None):
        s = step(name)
        good = not s.get('ok') and s.get('type') == type_ and (code is None or s.get('code') == code)
        rep.check('%s: %s refused' % (run, name), good, json.dumps(s, ensure_ascii=False))

    ok_value('classicGlobal', True)
    ok_value('connect', {'baseUrl': '%s://127.0.0.1:%d/' % (scheme, port), 'version': '4.0.0'})
    print('     %s: connect took %d ms' % (run, step('connect').get('ms', -1)))
    ok_value('version', '4.0.0')
    ok_value('uuid', UUID)
    for name, hexdigest in fx.digests.items():
        ok_value(name, hexdigest)
    # Every byte is hashed, the NUL and what follows it included.
    ok_value('hashNul', hashlib.sha1(b'a\x00b').hexdigest())
    ok_value('subject', fx.subject)
    ok_value('serial', fx.serial)
    ok_value('rdnCN', fx.cn)
    ok_value('verifyRaw', True)
    s = step('verifyRawTampered')
    rep.check('%s: verifyRawTampered rejected with a code' % run,
              not s.get('ok') and s.get('type') == 'SealDeskError' and isinstance(s.get('code'), int) and s['code'] != 0,
              json.dumps(s, ensure_ascii=False))
    ok_value('p7VerifyAttached', True)
    ok_value('p7VerifyDetached', True)
    ok_value('p7GetCert', fx.cert_b64)
    ok_value('p7GetOriData', TEXT)
    refused('unknownMethod', 'SealDeskError', -2036)
    ok_value('module', {'version': '4.0.0', 'hash': fx.digests['hashTextSha256']})

    # Signing is "not there yet" only while every signing method answers
    # -2036; any other answer from any of them is checked in full.
    signing = {'selectCert': 'Tii_SelectCertByDn', 'sign': 'Tii_Sign', 'p7SignDetached': 'Tii_P7_Sign', 'p7SignAttached': 'Tii_P7_Sign'}
    if all(step(n).get('code') == -2036 for n in signing):
        rep.notice('%s: signing steps skipped: the server answers -2036 (no such method) to %s'
                   % (run, ', '.join(sorted(set(signing.values())))))
        return
    ok_value('setSignHash', None)
    ok_value('selectCert', fx.cert_b64)
    s = step('sign')
    rep.check('%s: sign' % run, s.get('ok'), json.dumps(s, ensure_ascii=False))
    if s.get('ok'):
        rep.check('%s: sign: signer certificate' % run, s['value']['signCert'] == fx.cert_b64, s['value']['signCert'])
        sig = os.path.join(folder, run + '-sig.bin')
        with open(sig, 'wb') as f:
            f.write(run_b64decode(s['value']['signData'], folder))
        out = subprocess.run(['openssl', 'dgst', '-sha256', '-verify', 'pub.pem', '-signature', sig, 'data.txt'],
                             cwd=fx.dir, capture_output=True, text=True)
        rep.check('%s: sign: openssl dgst -sha256 -verify' % run, out.returncode == 0 and 'Verified OK' in out.stdout,
                  out.stdout + out.stderr)
        ok_value('verifyOwnSign', True)
    for name, detached in (('p7SignDetached', True), ('p7SignAttached', False)):
        s = step(name)
        rep.check('%s: %s' % (run, name), s.get('ok'), json.dumps(s, ensure_ascii=False))
        if not s.get('ok'):
            continue
        der = os.path.join(folder, '%s-%s.der' % (run, name))
        with open(der, 'wb') as f:
            f.write(run_b64decode(s['value'], folder))
        cmd = ['openssl', 'cms', '-verify', '-binary', '-inform', 'DER', '-in', der, '-noverify']
        if detached:
            cmd += ['-content', 'data.txt']
        out = subprocess.run(cmd, cwd=fx.dir, capture_output=True)
        rep.check('%s: %s: openssl cms -verify' % (run, name),
                  out.returncode == 0 and out.stdout == TEXT.encode(), out.stderr.decode(errors='replace'))
    if step('p7SignDetached').get('ok'):
        ok_value('verifyOwnP7', True)


def check_denied(rep, run, res, fx, scheme, port, folder, console, unsent=False):
    """The browser refused the page loopback access: connect rejects at
    once, saying so, and so does every call after it. unsent: the client
    knew it from the permission and sent no request at all."""
    s = res.get('connect', {})
    rep.check('%s: connect rejected with reason local-network-denied' % run,
              not s.get('ok') and s.get('type') == 'SealDeskError' and s.get('reason') == 'local-network-denied',
              json.dumps(s, ensure_ascii=False))
    rep.check('%s: connect rejected within 1.5 s' % run, s.get('ms', 10 ** 6) < 1500, json.dumps(s, ensure_ascii=False))
    rep.check('%s: the message says where to allow it' % run, 'address bar' in s.get('error', ''), s.get('error', ''))
    v = res.get('version', {})
    rep.check('%s: a call after it: local-network-denied' % run,
              not v.get('ok') and v.get('reason') == 'local-network-denied', json.dumps(v, ensure_ascii=False))
    if unsent:
        blocked = [line for line in console if 'address space' in line]
        rep.check('%s: no request sent (the browser blocked none)' % run, not blocked, '\n'.join(blocked))


def run_b64decode(text, folder):
    return run(['openssl', 'base64', '-d', '-A'], folder, data=text.encode())


class StaticSite:
    """The test page, sealdesk.js and config.js from one folder, on loopback."""

    def __init__(self, folder):
        handler = functools.partial(Quiet, directory=folder)
        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header('Cache-Control', 'no-store')
        super().end_headers()


def trusting_home(folder, root_ca):
    """A HOME whose NSS database (the one Chromium reads) trusts root_ca."""
    home = os.path.join(folder, 'home-trust')
    db = 'sql:' + os.path.join(home, '.pki', 'nssdb')
    os.makedirs(os.path.join(home, '.pki', 'nssdb'))
    if not shutil.which('certutil'):
        raise Failed('certutil missing (Debian package libnss3-tools): cannot trust the server root')
    run(['certutil', '-N', '-d', db, '--empty-password'], folder)
    run(['certutil', '-A', '-d', db, '-n', 'sealdesk local root', '-t', 'C,,', '-i', root_ca], folder)
    return home


def arguments(doc, browsers, package, tools):
    """(bin_dir, source_dir, browser) from the command line, or the exit
    status when the run cannot start: 2 usage, 77 no browser, 1 a program of
    ours missing."""
    if len(sys.argv) != 3:
        print(doc.split('\n\n')[1], file=sys.stderr)
        return 2
    bin_dir, source_dir = (os.path.abspath(a) for a in sys.argv[1:3])
    browser = next(filter(None, map(shutil.which, browsers)), None)
    if not browser:
        print('SKIP: %s is not installed (scripts/setup.sh installs it)' % package)
        return SKIP
    for tool in tools:
        if not os.access(os.path.join(bin_dir, tool), os.X_OK):
            print('FAIL %s missing in %s: build it first' % (tool, bin_dir))
            return 1
    return bin_dir, source_dir, browser


def main():
    args = arguments(__doc__, ('chromium', 'chromium-browser'), 'chromium', ('sealdesk_corvina', 'sealdesk_cert'))
    if isinstance(args, int):
        return args
    bin_dir, source_dir, chromium = args

    rep = Report()
    folder = tempfile.mkdtemp(prefix='sealdesk-webclient-e2e-')
    servers = []
    site = None
    chrome_tmp = None
    try:
        # Over HTTPS the server repairs the browsers' trust in $HOME at
        # start: its HOME lies inside the fresh SEALDESK_HOME.
        sealdesk_home = os.path.join(folder, 'sealdesk')
        home = os.path.join(sealdesk_home, 'home')
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'SEALDESK_UI_SCRIPT')}
        env.update({
            'HOME': home, 'SEALDESK_HOME': sealdesk_home,
            'XDG_CONFIG_HOME': os.path.join(home, '.config'), 'XDG_CACHE_HOME': os.path.join(home, '.cache'),
            'XDG_DATA_HOME': os.path.join(home, '.local', 'share'), 'SOFTSKF_DIR': os.path.join(folder, 'softskf'),
            'XDG_RUNTIME_DIR': os.path.join(folder, 'run'), 'TMPDIR': folder,
        })
        os.makedirs(env['XDG_RUNTIME_DIR'], mode=0o700)

        # Chromium puts a Unix socket into its TMPDIR, whose path must stay
        # short (about 100 bytes), whatever TMPDIR the test got.
        chrome_tmp = tempfile.mkdtemp(prefix='sdwc-', dir='/tmp')
        fx = Fixtures(os.path.join(folder, 'fixtures'))
        run([os.path.join(bin_dir, 'sealdesk_cert'), 'import-pfx', os.path.join(fx.dir, 'me.p12'), '--password', 'secret'],
            folder, env=env)

        www = os.path.join(folder, 'www')
        os.makedirs(www)
        shutil.copy(os.path.join(source_dir, 'web', 'sealdesk.js'), www)
        for name in ('e2e.html', 'e2e.js'):
            shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'page', name), www)
        site = StaticSite(www)
        # The page's site must be allowed to use the certificates: the user
        # answers "always" once, through the dialog script; the plain run
        # that follows (another server process) is not asked again.
        answers = os.path.join(folder, 'ui.script')
        with open(answers, 'w') as f:
            f.write('site always\nsite always\n')  # 127.0.0.1 and SITE
        env['SEALDESK_UI_SCRIPT'] = answers

        def page_run(run_name, server_port, scheme, browser_home, public=False, permission=None, check=None,
                     host='127.0.0.1'):
            # The second port has nothing listening: HTTPS fails there at once.
            config = fx.page_config([server_port, free_port()], 1500)
            with open(os.path.join(www, 'config.js'), 'w') as f:
                f.write('window.E2E_CONFIG = %s;\n' % json.dumps(config))
            benv = dict(env, HOME=browser_home, XDG_CONFIG_HOME=os.path.join(browser_home, '.config'),
                        XDG_CACHE_HOME=os.path.join(browser_home, '.cache'), TMPDIR=chrome_tmp)
            profile = os.path.join(folder, 'profile-' + run_name)
            url = 'http://%s:%d/e2e.html' % (host, site.port)
            t0 = time.monotonic()
            extra = ('--ip-address-space-overrides=127.0.0.1:%d=public' % site.port,) if public else ()
            if host != '127.0.0.1':
                # A site with a name, as a bank's, resolved to the page server;
                # a secure context, as an https:// site is.
                extra += ('--host-resolver-rules=MAP %s 127.0.0.1' % host,
                          '--unsafely-treat-insecure-origin-as-secure=http://%s:%d' % (host, site.port))
            results, console = open_page(chromium, url, profile, benv, profile + '.log', extra_args=extra,
                                         permission=permission)
            print('     %s: page done in %.1f s' % (run_name, time.monotonic() - t0))
            before = rep.failures
            if check:
                check(rep, run_name, results, fx, scheme, server_port, folder, console)
            else:
                check_results(rep, run_name, results, fx, scheme, server_port, folder)
            if rep.failures > before and console:
                print('     page console:\n       ' + '\n       '.join(console))

        port = free_port()
        server = Server(bin_dir, port, env, folder)
        servers.append(server)
        root_ca = os.path.join(env['SEALDESK_HOME'], 'user', 'tls', 'root-ca.pem')
        if server.url.startswith('https://'):
            rep.check('https: root CA written', os.path.isfile(root_ca), root_ca)
            browser_home = trusting_home(folder, root_ca)
            page_run('https', port, 'https', browser_home)
            page_run('public-granted', port, 'https', browser_home, public=True, permission='granted')
            page_run('public-denied', port, 'https', browser_home, public=True, permission='denied',
                     check=check_denied)
            page_run('public-unasked', port, 'https', browser_home, public=True, check=check_denied)
            # The same from a page whose host is not a loopback address: the
            # client then reads the permission before sending anything.
            page_run('site-granted', port, 'https', browser_home, public=True, permission='granted', host=SITE)
            page_run('site-denied', port, 'https', browser_home, public=True, permission='denied', host=SITE,
                     check=functools.partial(check_denied, unsent=True))
            page_run('site-unasked', port, 'https', browser_home, public=True, host=SITE, check=check_denied)
            server.stop()
            help_text = subprocess.run([os.path.join(bin_dir, 'sealdesk_corvina'), '--help'], capture_output=True, text=True, env=env)
            if '--http' not in help_text.stdout + help_text.stderr:
                raise Failed('the server serves HTTPS but has no --http switch for the plain run')
            port = free_port()
            server = Server(bin_dir, port, env, folder, extra=('--http',))
            servers.append(server)
        else:
            rep.notice('https run skipped: the server serves plain HTTP (%s) and wrote no %s'
                       % (server.url, os.path.relpath(root_ca, env['SEALDESK_HOME'])))
        rep.check('plain: server listens on http://', server.url == 'http://127.0.0.1:%d/' % port, str(server.url))
        page_run('plain', port, 'http', home)
        transcript = open(answers + '.transcript').read() if os.path.exists(answers + '.transcript') else ''
        asked = ['askSite certificates http://%s:%d\nanswer site always\n' % (h, site.port) for h in ('127.0.0.1', SITE)]
        if len(servers) == 1:
            asked = asked[:1]  # no site-* runs
        rep.check('site permission asked once for each page origin',
                  transcript.count('askSite') == len(asked) and all(a in transcript for a in asked), transcript)
    except Failed as e:
        rep.check('run', False, str(e))
    finally:
        for s in servers:
            s.stop()
        if site:
            site.stop()
        if rep.failures:
            for s in servers:
                for path in (s.out, s.err):
                    text = open(path, errors='replace').read().strip()
                    if text:
                        print('--- %s\n%s' % (os.path.basename(path), text[-3000:]))
        if chrome_tmp:
            shutil.rmtree(chrome_tmp, ignore_errors=True)
    return rep.end(folder)


if __name__ == '__main__':
    sys.exit(main())
