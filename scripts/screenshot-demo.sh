#!/usr/bin/env bash
# Screenshot of the demo page (web/demo/index.html) after a signature, or
# after hashing while the server cannot sign yet.
#   scripts/screenshot-demo.sh [OUT]   OUT: a .png path or a folder (default /tmp)
# Starts build/bin/sealdesk_corvina on a free port with a fresh SEALDESK_HOME
# holding one test certificate, serves web/ from 127.0.0.1, and has headless
# Chromium load the demo, run the action and take the screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

out=${1:-/tmp}
[ -d "$out" ] && out="${out%/}/sealdesk-demo.png"
case "$out" in /*) ;; *) out="$root/$out" ;; esac

chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || { echo "chromium is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
if [ ! -x build/bin/sealdesk_corvina ] || [ ! -x build/bin/sealdesk_cert ] || [ ! -x build/bin/sealdesk_reg ]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target sealdesk_corvina sealdesk_cert sealdesk_reg
fi

work=$(mktemp -d /tmp/sealdesk-shot.XXXXXX)  # short: Chromium's socket path lives below it
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server repairs the browsers' trust in $HOME at start over HTTPS: its
# HOME lies inside the fresh SEALDESK_HOME, never in the real home.
export SEALDESK_HOME="$work/sealdesk"
export HOME="$SEALDESK_HOME/home" TMPDIR="$work"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
unset DISPLAY WAYLAND_DISPLAY SEALDESK_UI_SCRIPT
mkdir -p "$HOME"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# One RSA signing certificate, so that a signature needs no dialog.
(
  cd "$work"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
  openssl req -x509 -new -utf8 -key key.pem -sha256 -days 30 -subj '/C=CN/ST=Beijing/O=SealDesk Demo/CN=Alice Demo' \
    -addext keyUsage=critical,digitalSignature,nonRepudiation -out cert.pem
  openssl pkcs12 -export -inkey key.pem -in cert.pem -out demo.p12 -passout pass:demo
)
build/bin/sealdesk_cert import-pfx "$work/demo.p12" --password demo >/dev/null

port=$(free_port)
build/bin/sealdesk_corvina --port "$port" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 100); do grep -q 'listening on' "$work/server.out" && break; sleep 0.1; done
url=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$work/server.out")
[ -n "$url" ] || { echo "server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }
scheme=${url%%://*}

curl_args=(-s --max-time 10)
if [ "$scheme" = https ]; then
  # Chromium trusts the server's root through the NSS database of this HOME.
  ca="$SEALDESK_HOME/user/tls/root-ca.pem"
  mkdir -p "$HOME/.pki/nssdb"
  certutil -N -d "sql:$HOME/.pki/nssdb" --empty-password
  certutil -A -d "sql:$HOME/.pki/nssdb" -n "sealdesk local root" -t "C,," -i "$ca"
  curl_args+=(--cacert "$ca")
fi

# Sign when the server can, otherwise hash.
answer=$(curl "${curl_args[@]}" -X POST --data 'method=Tii_SelectCertByDn&oidName=&oidval=&algType=ALL&' "$url")
action=sign
case "$answer" in *'"err":"-2036"'*) action=hash ;; esac

site=$(free_port)
python3 -m http.server "$site" --bind 127.0.0.1 --directory web >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$site/demo/index.html" && break; sleep 0.1; done
# Nobody is there to answer the site-permission question: the demo page's
# site is allowed as an administrator would allow it.
build/bin/sealdesk_reg set 'HKLM\SOFTWARE\TARN_II\Sites' AllowedOrigins "http://127.0.0.1:$site" >/dev/null

page="http://127.0.0.1:$site/demo/index.html?ports=$port&schemes=$scheme&run=$action"
"$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --hide-scrollbars --window-size=1280,1160 \
  --virtual-time-budget=15000 --screenshot="$out" "$page" >"$work/chromium.log" 2>&1 || {
  cat "$work/chromium.log" >&2
  exit 1
}
[ -s "$out" ] || { echo "no screenshot written" >&2; exit 1; }
echo "$out ($action over $scheme)"
