#!/usr/bin/env bash
# Builds the Debian package: a Release build, then CPack's DEB generator,
# then lintian on the result: any error or warning (beyond the tags
# packaging/lintian-overrides explains) fails. Prints the package's path.
#   scripts/package.sh              build-pkg/sealdesk_<version>_amd64.deb
#   scripts/package.sh --arch arm64 build-pkg-arm64/sealdesk_<version>_arm64.deb
#                                   (cross build, see README, "arm64")
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--arch arm64]" >&2; exit 2; }
arch=""
builddir=build-pkg
configure=()
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ "${2:-}" = arm64 ] || usage; arch=arm64; builddir=build-pkg-arm64; shift 2 ;;
    *) usage ;;
  esac
done
if [ -n "$arch" ]; then
  scripts/setup.sh --arch "$arch"
  configure+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake"
              -DSEALDESK_ARM64_SYSROOT="${SEALDESK_ARM64_SYSROOT:-/opt/sealdesk-sysroot/arm64}")
else
  scripts/setup.sh
fi
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake -S . -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSEALDESK_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  "${configure[@]}" >/dev/null
cmake --build "$builddir"
(cd "$builddir" && cpack -G DEB >/dev/null)
deb=$(ls -t "$builddir"/sealdesk_*.deb | head -1)
lintian --tag-display-limit 0 --fail-on error,warning "$deb"
echo "$deb"
