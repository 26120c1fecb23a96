#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   address + undefined sanitizer build in build-asan/
#   scripts/test.sh --arch arm64 arm64 cross build in build-arm64/, every test
#                                program run under qemu (see README, "arm64")
# Exits non-zero when the build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--sanitize | --arch arm64]" >&2; exit 2; }
sanitize=OFF
arch=""
builddir=build
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=ON; builddir=build-asan; shift ;;
    --arch) [ "${2:-}" = arm64 ] || usage; arch=arm64; builddir=build-arm64; shift 2 ;;
    *) usage ;;
  esac
done
[ "$sanitize" = ON ] && [ -n "$arch" ] && usage

configure=(-DSEALDESK_SANITIZE=$sanitize)
if [ -n "$arch" ]; then
  scripts/setup.sh --arch "$arch"
  sysroot=${SEALDESK_ARM64_SYSROOT:-/opt/sealdesk-sysroot/arm64}
  configure+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake" -DSEALDESK_ARM64_SYSROOT="$sysroot")
  # arm64 programs the tests start find their libraries in the sysroot.
  export QEMU_LD_PREFIX="$sysroot"
else
  scripts/setup.sh
fi

# One compile job per core unless the caller says otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

cmake -S . -B "$builddir" -G Ninja "${configure[@]}"
cmake --build "$builddir"

export QT_QPA_PLATFORM=offscreen
if [ "$sanitize" = ON ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
rm -rf "$builddir/Testing/tmp"
mkdir -p "$builddir/Testing/tmp"
ctest --test-dir "$builddir" --output-on-failure -j2 --no-tests=error
