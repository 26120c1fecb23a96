#!/usr/bin/env bash
# Builds the Debian package: a Release build in build-pkg/, then CPack's
# DEB generator, then lintian on the result: any error or warning (beyond
# the tags packaging/lintian-overrides explains) fails. Prints the
# package's path.
#   scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DSEALDESK_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-pkg
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls -t build-pkg/sealdesk_*.deb | head -1)
lintian --tag-display-limit 0 --fail-on error,warning "$deb"
echo "$deb"
