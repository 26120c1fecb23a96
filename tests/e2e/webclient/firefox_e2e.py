#!/usr/bin/env python3
"""web/sealdesk.js in headless Firefox ESR against the real signing server,
before and after sealdesk_corvina --trust-repair.

usage: firefox_e2e.py BIN_DIR SOURCE_DIR

Starts BIN_DIR/sealdesk_corvina over HTTPS with a fresh SEALDESK_HOME (its
own HOME inside it, so its start repairs nothing of the browser's), makes a
Firefox profile in another fake HOME (~/.mozilla/firefox/<name>, with a
user.js that keeps Firefox off the network), and opens a page served from
http://127.0.0.1:<port2>/ whose script connects with SOURCE_DIR/web/sealdesk.js
(HTTPS only) and posts its outcome back to the page server:
- before the repair, Firefox does not trust the server's root: connect must
  fail;
- after --trust-repair (run as the browser's user), connect, getVersion and
  a digest must work over https://.

Exit status: 0 pass, 1 failure, 77 skipped (no Firefox).
"""
import hashlib
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webclient_e2e import Failed, Report, Server, arguments, free_port  # noqa: E402

SKIP = 77
TEXT = 'Signed in Firefox: 你好 ✓'
# Each page run ends within this bound, result or not.
PAGE_TIMEOUT_S = 60

# Firefox without a network: no update, telemetry, captive-portal or
# connectivity checks, no first-run pages, nothing fetched on start.
USER_JS = '''
user_pref("app.update.auto", false);
user_pref("app.update.enabled", false);
user_pref("app.update.checkInstallTime", false);
user_pref("app.normandy.enabled", false);
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.server", "");
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.policy.firstRunURL", "");
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("network.predictor.enabled", false);
user_pref("network.proxy.type", 0);
user_pref("security.OCSP.enabled", 0);
user_pref("security.remote_settings.crlite_filters.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:9/");
user_pref("browser.region.network.url", "");
user_pref("browser.search.update", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.blocklist.enabled", false);
'''

PAGE = '''<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>sealdesk.js in Firefox</title></head>
<body><pre id="r">pending</pre>
<script src="config.js"></script>
<script src="sealdesk.js"></script>
<script>
(async function () {
  const C = window.E2E_CONFIG;
  const S = window.SealDesk;
  const out = {};
  try {
    out.connect = await S.connect({ ports: C.ports, schemes: ['https'], timeoutMs: 3000 });
    out.version = await S.getVersion();
    out.sha256 = (await S.createHashDataEx(C.text, 'SHA256')).hashDataHex;
  } catch (e) {
    out.error = { name: e && e.name, reason: e && e.reason, message: String(e && e.message) };
  }
  document.getElementById('r').textContent = JSON.stringify(out);
  await fetch('/result', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>
'''


class PageSite:
    """Serves the page, sealdesk.js and config.js; keeps what the page posts."""

    def __init__(self, files):
        self.results = []
        self.arrived = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                name = self.path.split('?')[0].lstrip('/') or 'index.html'
                body = files.get(name)
                if body is None:
                    self.send_error(404)
                    return
                kind = 'text/html' if name.endswith('.html') else 'text/javascript'
                self.send_response(200)
                self.send_header('Content-Type', kind + '; charset=utf-8')
                self.send_header('Cache-Control', 'no-store')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                n = min(int(self.headers.get('Content-Length', '0')), 1 << 20)
                data = self.rfile.read(n)
                self.send_response(204)
                self.end_headers()
                if self.path == '/result':
                    site.results.append(data.decode('utf-8', 'replace'))
                    site.arrived.set()

        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def open_in_firefox(exe, profile, url, env, site, log):
    """Opens url in headless Firefox; the page's posted result (a dict), or
    Failed when none came within PAGE_TIMEOUT_S. Firefox is ended either way."""
    site.arrived.clear()
    before = len(site.results)
    proc = subprocess.Popen([exe, '--headless', '--no-remote', '--profile', profile, url],
                            env=env, stdin=subprocess.DEVNULL, stdout=open(log, 'a'), stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        site.arrived.wait(PAGE_TIMEOUT_S)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
    if len(site.results) == before:
        tail = open(log, errors='replace').read()[-2000:]
        raise Failed('the page posted no result within %d s; Firefox said:\n%s' % (PAGE_TIMEOUT_S, tail))
    return json.loads(site.results[-1])


def main():
    args = arguments(__doc__, ('firefox-esr', 'firefox'), 'firefox-esr', ('sealdesk_corvina',))
    if isinstance(args, int):
        return args
    bin_dir, source_dir, firefox = args
    corvina = os.path.join(bin_dir, 'sealdesk_corvina')

    rep = Report()
    folder = tempfile.mkdtemp(prefix='sealdesk-firefox-e2e-')
    server = site = None
    try:
        sealdesk_home = os.path.join(folder, 'sealdesk')
        server_home = os.path.join(sealdesk_home, 'home')
        browser_home = os.path.join(folder, 'browser-home')
        os.makedirs(server_home)
        base = {k: v for k, v in os.environ.items()
                if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'SEALDESK_UI_SCRIPT', 'XDG_CONFIG_HOME',
                             'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR')}
        base.update({'SEALDESK_HOME': sealdesk_home, 'TMPDIR': folder})
        server_env = dict(base, HOME=server_home)
        # The browser's user: its HOME holds the profile, and --trust-repair
        # runs as that user with the same credential.
        browser_env = dict(base, HOME=browser_home, MOZ_CRASHREPORTER_DISABLE='1', MOZ_DISABLE_AUTO_SAFE_MODE='1')
        profile = os.path.join(browser_home, '.mozilla', 'firefox', 'e2e.default')
        os.makedirs(profile)
        with open(os.path.join(profile, 'user.js'), 'w') as f:
            f.write(USER_JS)
        with open(os.path.join(profile, 'prefs.js'), 'w') as f:
            f.write('// Firefox rewrites this file\n')

        port = free_port()
        server = Server(bin_dir, port, server_env, folder)
        if not server.url.startswith('https://'):
            raise Failed('the server does not serve HTTPS: %s' % server.url)
        config = {'ports': [port], 'text': TEXT}
        site = PageSite({
            'index.html': PAGE.encode(),
            'sealdesk.js': open(os.path.join(source_dir, 'web', 'sealdesk.js'), 'rb').read(),
            'config.js': ('window.E2E_CONFIG = %s;\n' % json.dumps(config)).encode(),
        })
        url = 'http://127.0.0.1:%d/index.html' % site.port
        log = os.path.join(folder, 'firefox.log')

        t0 = time.monotonic()
        before = open_in_firefox(firefox, profile, url, browser_env, site, log)
        print('     before the repair: page done in %.1f s: %s' % (time.monotonic() - t0, json.dumps(before, ensure_ascii=False)))
        rep.check('Firefox made its certificate database in the profile', os.path.isfile(os.path.join(profile, 'cert9.db')))
        err = before.get('error') or {}
        rep.check('before the repair: connect fails (the root is not trusted)',
                  'connect' not in before and err.get('name') == 'SealDeskError' and err.get('reason') == 'not-running',
                  json.dumps(before, ensure_ascii=False))

        repair = subprocess.run([corvina, '--trust-repair'], env=browser_env, capture_output=True, text=True, timeout=120)
        rep.check('--trust-repair added the root to the profile',
                  'Firefox profile certificate database %s: root added' % profile in repair.stdout,
                  repair.stdout + repair.stderr)

        t0 = time.monotonic()
        after = open_in_firefox(firefox, profile, url, browser_env, site, log)
        print('     after the repair: page done in %.1f s: %s' % (time.monotonic() - t0, json.dumps(after, ensure_ascii=False)))
        rep.check('after the repair: connect over https', after.get('connect') ==
                  {'baseUrl': 'https://127.0.0.1:%d/' % port, 'version': '4.0.0'}, json.dumps(after, ensure_ascii=False))
        rep.check('after the repair: getVersion', after.get('version') == '4.0.0', json.dumps(after, ensure_ascii=False))
        rep.check('after the repair: SHA-256 of the text', after.get('sha256') == hashlib.sha256(TEXT.encode()).hexdigest(),
                  json.dumps(after, ensure_ascii=False))
    except Failed as e:
        rep.check('run', False, str(e))
    finally:
        if server:
            server.stop()
        if site:
            site.stop()
    return rep.end(folder)


if __name__ == '__main__':
    sys.exit(main())
