#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Installs nothing when everything is present; uses sudo when not root.
#   scripts/setup.sh               for the build machine's own (amd64) build
#   scripts/setup.sh --arch arm64  also what the arm64 cross build needs (below)
#   scripts/setup.sh --screenshots also what the screenshot scripts need to
#                                  drive and photograph windows
set -euo pipefail

usage() { echo "usage: $0 [--arch arm64] [--screenshots]" >&2; exit 2; }
arch=""
screenshots=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="${2:-}"; shift 2 || usage ;;
    --screenshots) screenshots=1; shift ;;
    *) usage ;;
  esac
done
case "$arch" in ""|arm64) ;; *) echo "setup: unknown architecture $arch (arm64 only)" >&2; exit 2 ;; esac

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  curl
  qt6-base-dev
  xvfb xauth desktop-file-utils
  softhsm2 opensc
  libnss3-tools libnss3-dev
  libpsl-dev publicsuffix
  chromium firefox-esr
  clang libclang-rt-14-dev
  nodejs python3
  dpkg-dev file lintian desktop-file-utils librsvg2-bin
)

# The screenshot scripts: a window manager for frames and titles, window
# search, the camera, and a font with the Chinese characters.
SCREENSHOT_PACKAGES=(openbox xdotool imagemagick fonts-noto-cjk)

# The arm64 cross build's build-machine packages: the cross compilers and
# the emulator that runs the arm64 programs.
ARM64_PACKAGES=(crossbuild-essential-arm64 qemu-user-static)
# The arm64 libraries, unpacked into a sysroot (below) with what they need.
ARM64_SYSROOT_PACKAGES=(libc6-dev libstdc++-12-dev libssl-dev qt6-base-dev libgtest-dev libgmock-dev
                        libsofthsm2 libnss3-dev libpsl-dev publicsuffix)
ARM64_SYSROOT=${SEALDESK_ARM64_SYSROOT:-/opt/sealdesk-sysroot/arm64}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# install_missing PACKAGE...: installs those of them that are missing.
install_missing() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The arm64 libraries live in a sysroot of their own rather than beside the
# amd64 ones (dpkg --add-architecture arm64 and apt-get install pkg:arm64):
# Debian's multiarch wants an arm64 library at the very version of its amd64
# twin, so installing them would upgrade dozens of the machine's amd64
# packages (libssl-dev, zlib1g-dev, systemd, mesa, ...) to newer point
# releases, and libsofthsm2 and libnspr4-dev cannot be installed for two
# architectures at once. apt still resolves and fetches the arm64 packages
# (with an empty package state of its own); dpkg-deb unpacks them.
arm64_sysroot() {
  local stamp="$ARM64_SYSROOT/.sealdesk-packages"
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${ARM64_SYSROOT_PACKAGES[*]}" ] &&
    [ -f "$ARM64_SYSROOT/.sealdesk-shlibs" ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update -qq
  local state
  state=$(mktemp -d)
  chmod 755 "$state"  # apt fetches as its own user _apt
  mkdir -p "$state/archives/partial"
  : >"$state/status"
  echo "setup: fetching the arm64 libraries for $ARM64_SYSROOT"
  apt-get -qq -y --download-only -o Debug::NoLocking=1 \
    -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o APT::Install-Recommends=false \
    -o Dir::State::status="$state/status" -o Dir::Cache::archives="$state/archives" \
    install "${ARM64_SYSROOT_PACKAGES[@]}" >/dev/null
  $SUDO rm -rf "$ARM64_SYSROOT.new"
  $SUDO mkdir -p "$ARM64_SYSROOT.new"
  local deb
  for deb in "$state"/archives/*.deb; do
    $SUDO dpkg-deb -x "$deb" "$ARM64_SYSROOT.new"
    arm64_shlibs "$deb"
  done >"$state/shlibs"
  $SUDO cp "$state/shlibs" "$ARM64_SYSROOT.new/.sealdesk-shlibs"
  rm -rf "$state"
  echo "${ARM64_SYSROOT_PACKAGES[*]}" | $SUDO tee "$ARM64_SYSROOT.new/.sealdesk-packages" >/dev/null
  $SUDO rm -rf "$ARM64_SYSROOT"
  $SUDO mv "$ARM64_SYSROOT.new" "$ARM64_SYSROOT"
}

# arm64_shlibs DEB: the lines of dpkg-shlibdeps' shlibs.local format for
# the shared libraries of DEB ("libssl 3 libssl3 (>= 3.0.22)"), from its
# shlibs or symbols file. The arm64 package's dependencies come from this
# table (the sysroot has no dpkg database of its own).
arm64_shlibs() {
  local ctl pkg ver
  ctl=$(mktemp -d)
  dpkg-deb -e "$1" "$ctl"
  pkg=$(dpkg-deb -f "$1" Package)
  ver=$(dpkg-deb -f "$1" Version)
  ver=${ver#*:}
  [ -f "$ctl/shlibs" ] && grep -E '^[^#[:space:]]' "$ctl/shlibs" | grep -v '^udeb:' || true
  if [ -f "$ctl/symbols" ]; then
    grep -E '^[^ #*|]' "$ctl/symbols" | while read -r so _; do
      case "$so" in *.so.*) echo "${so%.so.*} ${so##*.so.} $pkg (>= ${ver%-*})" ;; esac
    done
  fi
  rm -rf "$ctl"
}

# Programs the tests start (the server, the tools) are arm64 programs too:
# the kernel hands them to qemu through binfmt_misc, which qemu-user-static
# registers when the machine's init can; otherwise it is done here.
arm64_binfmt() {
  local fs=/proc/sys/fs/binfmt_misc
  [ -e "$fs/qemu-aarch64" ] && return 0
  if [ ! -e "$fs/register" ]; then
    $SUDO mount -t binfmt_misc binfmt_misc "$fs"
  fi
  $SUDO sh -c "cat /usr/lib/binfmt.d/qemu-aarch64.conf > $fs/register"
}

install_missing "${PACKAGES[@]}"
if [ -n "$screenshots" ]; then
  install_missing "${SCREENSHOT_PACKAGES[@]}"
fi
if [ "$arch" = arm64 ]; then
  install_missing "${ARM64_PACKAGES[@]}"
  arm64_sysroot
  arm64_binfmt
fi
