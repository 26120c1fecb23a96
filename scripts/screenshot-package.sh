#!/usr/bin/env bash
# A picture of the package's desktop entries with their icons as installed:
# unpacks the .deb, then shows every menu and autostart entry's Name and its
# icon, looked up by name in the package's own hicolor folders only, at the
# sizes menus and trays ask for, on a virtual X display.
#   scripts/screenshot-package.sh [DEB [OUT.png]]
#     default DEB: the newest build-pkg/sealdesk_*.deb (scripts/package.sh)
#     default OUT: build/screenshots/package-entries.png
# Needs a build with the tests (build/bin/menu_entry_view), xvfb-run, xauth,
# hicolor-icon-theme.
set -euo pipefail
cd "$(dirname "$0")/.."

deb="${1:-$(ls -t build-pkg/sealdesk_*.deb 2>/dev/null | head -n1 || true)}"
out="${2:-build/screenshots/package-entries.png}"
view="$PWD/build/bin/menu_entry_view"
[ -f "$deb" ] || { echo "screenshot: no package (run scripts/package.sh)" >&2; exit 1; }
[ -x "$view" ] || { echo "screenshot: build $view first (cmake --build build --target menu_entry_view)" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "screenshot: xvfb-run is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
# The theme's index, which every desktop has (Debian: hicolor-icon-theme),
# tells where in hicolor/ each size lives.
cp /usr/share/icons/hicolor/index.theme "$work/root/usr/share/icons/hicolor/"
mkdir -p "$(dirname "$out")" "$work/home"
# Icons from the unpacked package only: no system or home icon folders.
env -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR HOME="$work/home" XDG_DATA_HOME="$work/home" XDG_DATA_DIRS="$work/root/usr/share" \
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 760x440x24" \
  "$view" "$out" "$work"/root/usr/share/applications/*.desktop "$work"/root/etc/xdg/autostart/*.desktop
echo "$out"
