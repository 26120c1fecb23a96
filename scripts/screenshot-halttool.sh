#!/usr/bin/env bash
# Screenshots of HaltTool for people to look at: the main dialog, the About
# box and the outcome message after "stop", in simplified Chinese and in English, on a
# virtual X display. The server it stops is a copy of sealdesk_corvina under
# a name of this run's own, in a throw-away SEALDESK_HOME, so no server that
# is running for real is touched.
#   scripts/screenshot-halttool.sh [OUTDIR]     (default: build/screenshots)
# Needs: a build (build/bin/HaltTool, build/bin/sealdesk_corvina), xvfb-run,
# xdotool, ImageMagick's import, a CJK font and openbox for window frames
# and titles (scripts/setup.sh --screenshots installs them, which this does).
set -euo pipefail
cd "$(dirname "$0")/.."

outdir="${1:-build/screenshots}"
bin="$PWD/build/bin"
# The window tools, the camera, a CJK font and a window manager.
scripts/setup.sh --screenshots
for tool in xvfb-run xdotool import python3; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing" >&2; exit 1; }
done
for prog in HaltTool sealdesk_corvina; do
  [ -x "$bin/$prog" ] || { echo "screenshot: build $bin/$prog first" >&2; exit 1; }
done
mkdir -p "$outdir"
outdir="$(cd "$outdir" && pwd)"

# Everything below runs inside the virtual display.
if [ -z "${HALTTOOL_SHOT_INNER:-}" ]; then
  exec env HALTTOOL_SHOT_INNER=1 xvfb-run -a -s "-screen 0 640x360x24" "$0" "$outdir"
fi

work="$(mktemp -d)"
server_pid=""
tool_pid=""
wm_pid=""
cleanup() {
  [ -n "$tool_pid" ] && kill "$tool_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

name="sealdesk_screenshot_$$"
cp "$bin/sealdesk_corvina" "$work/$name"
export SEALDESK_HOME="$work/home" SEALDESK_HALTTOOL_PATTERN="$name"
mkdir -p "$SEALDESK_HOME"
unset QT_QPA_PLATFORM
if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  wm_pid=$!
  sleep 1
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A visible top-level window of process $1 other than window $2 (may be
# empty), waiting up to 10 s for it. By process, not by title: xdotool's
# title search does not match Chinese titles.
window_of() {
  local id
  for _ in $(seq 100); do
    id="$(xdotool search --onlyvisible --pid "$1" 2>/dev/null | grep -v -x -e "${2:-none}" | head -n1 || true)"
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.1
  done
  echo "screenshot: no window of process $1" >&2
  exit 1
}

shoot() {  # locale tag
  local locale="$1" tag="$2"
  : >"$work/server.out"
  "$work/$name" --port "$(free_port)" >"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$work/server.out" && break; sleep 0.1; done

  LC_ALL="$locale" "$bin/HaltTool" &
  tool_pid=$!
  local dlg
  dlg="$(window_of "$tool_pid")"
  sleep 0.5
  import -window root "$outdir/halttool-main-$tag.png"

  # Alt+A opens the About box; Return closes it again.
  xdotool windowfocus --sync "$dlg" key alt+a
  local about
  about="$(window_of "$tool_pid" "$dlg")"
  sleep 0.5
  import -window root "$outdir/halttool-about-$tag.png"
  xdotool windowfocus --sync "$about" key Return
  sleep 0.5

  # Return presses the default button, "stop".
  xdotool windowfocus --sync "$dlg" key Return
  local box
  box="$(window_of "$tool_pid" "$dlg")"
  sleep 0.5
  import -window root "$outdir/halttool-stopped-$tag.png"
  xdotool windowfocus --sync "$box" key Return
  wait "$tool_pid" || true
  tool_pid=""
  wait "$server_pid" || true
  server_pid=""
}

shoot zh_CN.UTF-8 zh_CN
shoot en_US.UTF-8 en_US
ls "$outdir"/halttool-*.png
