#!/usr/bin/env bash
# Screenshots of the desktop's windows for people to look at: the PIN
# dialog (first question, after a wrong PIN, locked key), the certificate
# selection, the configuration dialog (repairable, and without rights),
# the tray menu, a site's permission question (and for a page without an
# address) and the remembered sites, in simplified and traditional Chinese
# and in English, on a virtual X display. Everything runs in a throw-away
# SEALDESK_HOME and HOME.
#   scripts/screenshot-desktop.sh [OUTDIR]     (default: build/screenshots)
# Needs: a build with the tests (build/bin/desktop_gallery), xvfb-run,
# xdotool, ImageMagick's import, a CJK font and openbox for window frames
# and titles (scripts/setup.sh --screenshots installs them, which this does).
set -euo pipefail
cd "$(dirname "$0")/.."

outdir="${1:-build/screenshots}"
bin="$PWD/build/bin"
# The window tools, the camera, a CJK font and a window manager.
scripts/setup.sh --screenshots
for tool in xvfb-run xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing" >&2; exit 1; }
done
[ -x "$bin/desktop_gallery" ] || { echo "screenshot: build $bin/desktop_gallery first (cmake --build build --target desktop_gallery)" >&2; exit 1; }
mkdir -p "$outdir"
outdir="$(cd "$outdir" && pwd)"

# Everything below runs inside the virtual display.
if [ -z "${DESKTOP_SHOT_INNER:-}" ]; then
  exec env DESKTOP_SHOT_INNER=1 xvfb-run -a -s "-screen 0 800x500x24" "$0" "$outdir"
fi

work="$(mktemp -d)"
gallery_pid=""
wm_pid=""
cleanup() {
  [ -n "$gallery_pid" ] && kill "$gallery_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export SEALDESK_HOME="$work/home" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$SEALDESK_HOME/.mozilla/firefox/shot.default" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
echo 'user_pref("browser.startup.page", 3);' >"$SEALDESK_HOME/.mozilla/firefox/shot.default/prefs.js"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  wm_pid=$!
  sleep 1
fi

# A visible window of process $1, waiting up to 10 s for it. By process,
# not by title: xdotool's title search does not match Chinese titles.
window_of() {
  local id
  for _ in $(seq 100); do
    id="$(xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -n1 || true)"
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.1
  done
  echo "screenshot: no window of process $1" >&2
  exit 1
}

shoot() {  # locale tag window
  local locale="$1" tag="$2" what="$3"
  LC_ALL="$locale" "$bin/desktop_gallery" "$what" &
  gallery_pid=$!
  window_of "$gallery_pid" >/dev/null
  sleep 0.7
  import -window root "$outdir/desktop-$what-$tag.png"
  kill "$gallery_pid" 2>/dev/null || true
  wait "$gallery_pid" 2>/dev/null || true
  gallery_pid=""
}

for pair in zh_CN.UTF-8:zh_CN zh_TW.UTF-8:zh_TW en_US.UTF-8:en_US; do
  for what in pwd pwd-wrong pwd-locked select config config-denied menu site site-null sites; do
    shoot "${pair%%:*}" "${pair##*:}" "$what"
  done
done
ls "$outdir"/desktop-*.png
