#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and runs one of them. Extra
# arguments go to the benchmark program (e.g. --benchmark_filter=Sm2).
#   scripts/bench.sh                 SM3 and SM2 against OpenSSL (bench_crypto)
#   scripts/bench.sh --discovery     certificate discovery against reading the store
set -euo pipefail
cd "$(dirname "$0")/.."
target=bench_crypto
if [ "${1:-}" = --discovery ]; then
  target=bench_discovery
  shift
fi
cmake -S . -B build-bench -G Ninja -DSEALDESK_BENCH=ON -DSEALDESK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j2 --target "$target"
exec "build-bench/bin/$target" "$@"
