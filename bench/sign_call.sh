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

. bench/bench_home.sh
build_both "$before" sealdesk_corvina sealdesk_cert
python3 bench/sign_call.py "$@" "before=$before_bin" "after=$after_bin"
