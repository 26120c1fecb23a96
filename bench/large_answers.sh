#!/usr/bin/env bash
# Large answers and curl's "Expect: 100-continue", measured with curl over
# plain HTTP and HTTPS: for each request the answer's size, curl's exit code
# and the time it took.
#   bench/large_answers.sh [SERVER]
# SERVER is a sealdesk_corvina to measure (default: build/bin/sealdesk_corvina,
# built first). Requests: Tii_P7_GetB64OriData of a PKCS#7 holding 1,000,000
# bytes (an answer body of 1,333,365 bytes) and 2,900,000 bytes (3.9 MB), and
# Tii_CreateHashDataEx over 2 MB with curl's default Expect and with
# -H 'Expect:'. Everything lives in a temporary SEALDESK_HOME, removed at
# the end. "bytes" is the answer body curl received. Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-}
if [ -z "$server" ]; then
  cmake --build build --target sealdesk_corvina >/dev/null
  server=build/bin/sealdesk_corvina
fi
server=$(realpath "$server")

. bench/bench_home.sh
bench_home largebench
cd "$work"

urlb64() { base64 -w0 "$1" | tr '+/=' '-_~'; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -subj /CN=bench -days 2 \
  -config /dev/null 2>/dev/null
for size in 1000000 2900000; do
  openssl rand -out "content$size" "$size"
  openssl cms -sign -binary -nodetach -in "content$size" -signer cert.pem -inkey key.pem -outform DER -out p7.der
  printf 'method=Tii_P7_GetB64OriData&p7Data=%s&' "$(urlb64 p7.der)" >"p7-$size.body"
done
openssl rand -out two.bin 2000000
printf 'method=Tii_CreateHashDataEx&oriData=%s&algType=1&' "$(urlb64 two.bin)" >hash.body

measure() {  # label, url, curl options...
  local label=$1 url=$2
  shift 2
  local rc=0 out
  out=$(curl -sS --max-time 60 -o answer.out -w '%{size_download} %{time_total}' "$@" "$url" 2>curl.err) || rc=$?
  printf '  %-34s bytes %-9s curl exit %-3s %s s\n' "$label" "${out% *}" "$rc" "${out#* }"
}

for scheme in http https; do
  port=$(free_port)
  args=(--port "$port")
  [ "$scheme" = http ] && args+=(--http)
  "$server" "${args[@]}" >"server-$scheme.out" 2>"server-$scheme.err" &
  pids+=($!)
  wait_port "$port"
  tls=()
  url="http://127.0.0.1:$port/"
  if [ "$scheme" = https ]; then
    tls=(--cacert "$SEALDESK_HOME/user/tls/root-ca.pem")
    url="https://localhost:$port/"
  fi
  echo "$scheme:"
  measure "P7_GetB64OriData 1,000,000" "$url" "${tls[@]}" --data-binary @p7-1000000.body
  measure "P7_GetB64OriData 2,900,000" "$url" "${tls[@]}" --data-binary @p7-2900000.body
  measure "CreateHashDataEx 2 MB" "$url" "${tls[@]}" --data-binary @hash.body
  measure "CreateHashDataEx 2 MB, -H Expect:" "$url" "${tls[@]}" -H 'Expect:' --data-binary @hash.body
done
