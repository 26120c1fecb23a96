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

. bench/bench_home.sh
after_options=-DSEALDESK_BENCH=ON build_both "$before" sealdesk_corvina
python3 bench/stalled_clients.py \
  "before=$before_bin/sealdesk_corvina" \
  "after=$after_bin/sealdesk_corvina,--http" \
  "after=$after_bin/sealdesk_corvina"
echo "($(nproc) cores; median of 5 requests, each on a fresh connection)"
