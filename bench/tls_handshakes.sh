#!/usr/bin/env bash
# TLS handshakes per second: sealdesk_corvina against openssl s_server with
# the same credential, full handshakes (openssl s_time -new) and resumed ones
# (-reuse), one after the other in one run.
#   bench/tls_handshakes.sh [SECONDS]   SECONDS per measurement (default 10)
# Builds a Release sealdesk_corvina in build-bench/. Everything lives in a
# temporary SEALDESK_HOME (HOME inside it), removed at the end. Not part of
# the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}

cmake -S . -B build-bench -G Ninja -DSEALDESK_BENCH=ON -DSEALDESK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target sealdesk_corvina >/dev/null

. bench/bench_home.sh
bench_home tlsbench

ours=$(free_port)
build-bench/bin/sealdesk_corvina --port "$ours" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
wait_port "$ours"
grep -q 'listening on https://' "$work/server.out" || {
  echo "the server does not serve HTTPS:" >&2
  cat "$work/server.out" "$work/server.err" >&2
  exit 1
}

# The same certificate and key for openssl s_server (the key file lives
# only as long as this run).
tls="$SEALDESK_HOME/user/tls"
openssl pkcs12 -in "$tls/server.p12" -passin pass:975310 -nokeys -clcerts -out "$work/cert.pem"
(umask 077 && openssl pkcs12 -in "$tls/server.p12" -passin pass:975310 -nocerts -nodes -out "$work/key.pem")
theirs=$(free_port)
openssl s_server -accept "127.0.0.1:$theirs" -cert "$work/cert.pem" -key "$work/key.pem" -quiet </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_port "$theirs"

# One s_time run against port $1 with the options after it: prints the
# connections per second and the share of them that resumed a session (s_time
# prints "*" for every full handshake and "r" for every resumed one).
rate() {
  local port=$1
  shift
  openssl s_time -connect "127.0.0.1:$port" -CAfile "$tls/root-ca.pem" "$@" -time "$secs" >"$work/s_time.out" 2>&1 || true
  python3 - "$work/s_time.out" "$secs" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
m = re.findall(r'^(\d+) connections in \d+ real seconds', out, re.M)
marks = ''.join(re.findall(r'^[*r]+$', out, re.M))
full, resumed = marks.count('*'), marks.count('r')
print('%.0f %.0f' % (int(m[-1]) / float(sys.argv[2]) if m else 0, 100.0 * resumed / max(1, full + resumed)))
PY
}

# Each measurement twice, the two servers taking turns; the mean of both.
printf '%-32s %20s %20s %6s\n' "handshakes (s_time options)" sealdesk_corvina "openssl s_server" ratio
while IFS='|' read -r what opts; do
  a=0 b=0 ar=0 br=0
  for round in 1 2; do
    read -r x ar < <(rate "$ours" $opts)
    read -r y br < <(rate "$theirs" $opts)
    a=$((a + x)) b=$((b + y))
  done
  printf '%-32s %9s/s (%3s%% r) %9s/s (%3s%% r) %6s\n' "$what" "$((a / 2))" "$ar" "$((b / 2))" "$br" \
    "$(python3 -c "print('%.2f' % ($a / max(1, $b)))")"
done <<'MODES'
TLS 1.3 full (-new)|-new
TLS 1.2 full (-new -tls1_2)|-new -tls1_2
TLS 1.2 resumed (-reuse -tls1_2)|-reuse -tls1_2
MODES
proto=$(openssl s_client -connect "127.0.0.1:$ours" </dev/null 2>/dev/null | sed -n 's/^New, \(TLSv[0-9.]*\), Cipher is \(.*\)/\1 \2/p')
cat <<EOF
(% r: share of the handshakes that resumed a session. s_time reads no
application data, so it never takes a TLS 1.3 session ticket and cannot
resume under TLS 1.3 (its -reuse makes full handshakes there, against either
server): resumption is measured under TLS 1.2.
$(nproc) cores shared by client and server; $secs s per measurement; default $proto)
EOF
