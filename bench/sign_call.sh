#!/usr/bin/env bash
# The server's own CPU time per Tii_Sign against one raw signature (openssl
# speed), for an RSA-2048 and an SM2 key in the software store, and the
# Tii_GetCertSubject rate against Tii_GetVersion's: the server of an earlier
# commit (default 2c3e862, before the signing path kept its parsed keys)
# against this tree's, side by side in one run.
#   bench/sign_call.sh [BEFORE_COMMIT] [--rounds N] [--calls N]
# Builds this tree's server and sealdesk_cert (Release) in build-bench/ and
# the earlier ones in a temporary git worktree, removed again at the end.
# Not part of the test run; takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
before=2c3e862
if [[ $# -gt 0 && $1 != --* ]]; then before=$1; shift; fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-bench -G Ninja "${launcher[@]}" -DSEALDESK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target sealdesk_corvina sealdesk_cert >/dev/null

work=$(mktemp -d /tmp/sealdesk-signbench.XXXXXX)
cleanup() {
  git worktree remove --force "$work/before" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
git worktree add --detach "$work/before" "$before" >/dev/null 2>&1
cmake -S "$work/before" -B "$work/before/build" -G Ninja "${launcher[@]}" -DSEALDESK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/before/build" --target sealdesk_corvina sealdesk_cert >/dev/null

echo "before: $(git rev-parse --short "$before"); after: $(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ' with changes')"
python3 bench/sign_call.py "$@" "before=$work/before/build/bin" "after=$PWD/build-bench/bin"
