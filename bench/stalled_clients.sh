#!/usr/bin/env bash
# A normal request while 0, 10 and 50 clients stall (silent, or half a
# request sent), plain HTTP and HTTPS, and the sequential request rate:
# the server of commit bf02ebc (one connection at a time, plain HTTP only)
# against this tree's, one after the other in one run.
#   bench/stalled_clients.sh [BEFORE_COMMIT]   (default bf02ebc)
# Builds this tree's server (Release) in build-bench/ and the earlier one in
# a temporary git worktree, removed again at the end. Not part of the test
# run; takes a few minutes (the earlier server holds requests up to 5 s for
# every stalled client; each wait is capped at 15 s).
set -euo pipefail
cd "$(dirname "$0")/.."
before=${1:-bf02ebc}

cmake -S . -B build-bench -G Ninja -DSEALDESK_BENCH=ON -DSEALDESK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target sealdesk_corvina >/dev/null

work=$(mktemp -d /tmp/sealdesk-stallbench.XXXXXX)
cleanup() {
  git worktree remove --force "$work/before" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
git worktree add --detach "$work/before" "$before" >/dev/null 2>&1
cmake -S "$work/before" -B "$work/before/build" -G Ninja -DSEALDESK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/before/build" --target sealdesk_corvina >/dev/null
cp "$work/before/build/bin/sealdesk_corvina" "$work/sealdesk_corvina.before"

echo "before: $(git rev-parse --short "$before"); after: $(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ' with changes')"
python3 bench/stalled_clients.py \
  "before=$work/sealdesk_corvina.before" \
  "after=$PWD/build-bench/bin/sealdesk_corvina,--http" \
  "after=$PWD/build-bench/bin/sealdesk_corvina"
echo "($(nproc) cores; median of 5 requests, each on a fresh connection)"
