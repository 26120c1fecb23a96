#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR
# Makes the package from the build tree with CPack, lists it, unpacks it
# and runs the unpacked programs; checks the desktop entries.
set -euo pipefail
build=$1
src=$2
command -v dpkg-deb >/dev/null || { echo "dpkg-deb missing: skipped"; exit 77; }

tmp=$(mktemp -d "${SEALDESK_TEST_TMP:-${TMPDIR:-/tmp}}/package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
deb=$(ls "$tmp"/out/sealdesk_*_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no sealdesk_<version>_<arch>.deb made"
case "$(basename "$deb")" in
  sealdesk_4.0.0_$(dpkg --print-architecture).deb) ;;
  *) fail "unexpected package name $(basename "$deb")" ;;
esac

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/list"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for f in /usr/bin/sealdesk_corvina /usr/bin/HaltTool /usr/bin/sealdesk_cert /usr/bin/sealdesk_reg \
         /usr/bin/softskf "/usr/lib/$multiarch/sealdesk/libsoftskf.so" /usr/share/sealdesk/web/sealdesk.js \
         /usr/share/sealdesk/web/demo/index.html /usr/share/doc/sealdesk/README.md \
         /usr/share/doc/sealdesk/copyright /usr/share/man/man1/sealdesk_corvina.1.gz \
         /usr/share/man/man1/HaltTool.1.gz /usr/share/man/man1/softskf.1.gz \
         /usr/share/applications/HaltTool.desktop /etc/sealdesk/registry/; do
  grep -qxF "$f" "$tmp/list" || fail "the package lacks $f"
done
if grep -q '^/usr/share/sealdesk/web/test/' "$tmp/list"; then fail "the package ships the client's tests"; fi

dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "Depends lacks the shared libraries: $(dpkg-deb -f "$deb" Depends)"

dpkg-deb -x "$deb" "$tmp/root"
bin=$tmp/root/usr/bin
"$bin/sealdesk_corvina" --version | grep -qx 'sealdesk_corvina 4.0.0' || fail "sealdesk_corvina --version"
"$bin/HaltTool" --help | grep -q -- '--stop' || fail "HaltTool --help"
"$bin/sealdesk_cert" --help 2>&1 | grep -q 'import-pfx' || fail "sealdesk_cert --help"

if command -v desktop-file-validate >/dev/null; then
  for d in "$tmp"/root/usr/share/applications/*.desktop "$tmp"/root/etc/xdg/autostart/*.desktop; do
    [ -e "$d" ] || continue
    desktop-file-validate "$d" || fail "desktop-file-validate $(basename "$d")"
  done
fi
echo "package ok: $(basename "$deb")"
