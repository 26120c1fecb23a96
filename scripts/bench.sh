#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and runs one of them. Extra
# arguments go to the benchmark program (e.g. --benchmark_filter=Sm2).
#   scripts/bench.sh                 SM3 and SM2 against OpenSSL (bench_crypto)
#   scripts/bench.sh --discovery     certificate discovery against reading the store
#   scripts/bench.sh --p7-attrs      Tii_P7_Verify of the worst 4 MiB PKCS#7 (many signed attributes)
set -euo pipefail
cd "$(dirname "$0")/.."
target=bench_crypto
if [ "${1:-}" = --discovery ]; then
  target=bench_discovery
  shift
elif [ "${1:-}" = --p7-attrs ]; then
  target=bench_p7_attrs
  shift
fi
cmake -S . -B build-bench -G Ninja -DSEALDESK_BENCH=ON -DSEALDESK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j2 --target "$target"
exec "build-bench/bin/$target" "$@"
