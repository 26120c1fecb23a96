#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR [DEB_ARCH [MULTIARCH]]
# DEB_ARCH and MULTIARCH: the target's (a cross build), else this machine's.
# Makes the package from the build tree with CPack, lists it, unpacks it
# and runs the unpacked programs; checks the desktop entries and icons.
set -euo pipefail
build=$1
src=$2
arch=${3:-$(dpkg --print-architecture)}
multiarch=${4:-$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)}
command -v dpkg-deb >/dev/null || { echo "dpkg-deb missing: skipped"; exit 77; }

tmp=$(mktemp -d "${SEALDESK_TEST_TMP:-${TMPDIR:-/tmp}}/package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
deb=$(ls "$tmp"/out/sealdesk_*_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no sealdesk_<version>_<arch>.deb made"
case "$(basename "$deb")" in
  sealdesk_4.0.0_$arch.deb) ;;
  *) fail "unexpected package name $(basename "$deb")" ;;
esac

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/list"
for f in /usr/bin/sealdesk_corvina /usr/bin/HaltTool /usr/bin/sealdesk_cert /usr/bin/sealdesk_reg \
         /usr/bin/softskf "/usr/lib/$multiarch/sealdesk/libsoftskf.so" /usr/share/sealdesk/web/sealdesk.js \
         /usr/share/sealdesk/web/demo/index.html /usr/share/doc/sealdesk/README.md \
         /usr/share/doc/sealdesk/copyright /usr/share/man/man1/sealdesk_corvina.1.gz \
         /usr/share/man/man1/HaltTool.1.gz /usr/share/man/man1/softskf.1.gz \
         /usr/share/applications/HaltTool.desktop /etc/sealdesk/registry/ \
         /usr/share/applications/sealdesk_corvina.desktop /etc/xdg/autostart/sealdesk_corvina-autostart.desktop \
         /usr/share/icons/hicolor/scalable/apps/sealdesk_corvina.svg /usr/share/lintian/overrides/sealdesk; do
  grep -qxF "$f" "$tmp/list" || fail "the package lacks $f"
done
# The tray's icon at every size menus and trays look up.
for size in 16 22 24 32 48 64 128 256; do
  f=/usr/share/icons/hicolor/${size}x${size}/apps/sealdesk_corvina.png
  grep -qxF "$f" "$tmp/list" || fail "the package lacks $f"
done
dpkg-deb -I "$deb" conffiles 2>/dev/null | grep -qxF /etc/xdg/autostart/sealdesk_corvina-autostart.desktop ||
  fail "the autostart entry is not a conffile"
if grep -q '^/usr/share/sealdesk/web/test/' "$tmp/list"; then fail "the package ships the client's tests"; fi

dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "Depends lacks the shared libraries: $(dpkg-deb -f "$deb" Depends)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture: $(dpkg-deb -f "$deb" Architecture), not $arch"

dpkg-deb -x "$deb" "$tmp/root"
bin=$tmp/root/usr/bin
"$bin/sealdesk_corvina" --version | grep -qx 'sealdesk_corvina 4.0.0' || fail "sealdesk_corvina --version"
"$bin/HaltTool" --help | grep -q -- '--stop' || fail "HaltTool --help"
"$bin/sealdesk_cert" --help 2>&1 | grep -q 'import-pfx' || fail "sealdesk_cert --help"

# Every desktop entry runs a program of the package and names an icon the
# package installs; PNG icons are as large as their folder says.
root=$tmp/root
for d in "$root"/usr/share/applications/*.desktop "$root"/etc/xdg/autostart/*.desktop; do
  exe=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$d")
  icon=$(sed -n 's/^Icon=//p' "$d")
  [ -x "$root/usr/bin/$exe" ] || fail "$(basename "$d"): Exec=$exe is not a program of the package"
  [ -e "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "$(basename "$d"): no scalable icon $icon.svg"
  if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$d" 2>&1) || fail "desktop-file-validate $(basename "$d"): $out"
    [ -z "$out" ] || fail "desktop-file-validate $(basename "$d") warns: $out"
  fi
done
for png in "$root"/usr/share/icons/hicolor/*x*/apps/*.png; do
  dir=$(basename "$(dirname "$(dirname "$png")")")
  # Width and height: big-endian words at bytes 16 and 20 of the IHDR chunk.
  size=$(od -An -tu1 -j16 -N8 "$png" | awk '{printf "%dx%d", $3*256+$4, $7*256+$8}')
  [ "$size" = "$dir" ] || fail "$png is $size, not $dir"
done
echo "package ok: $(basename "$deb")"
