#!/usr/bin/env bash
# Runs a window program on a virtual X display and saves a picture of it; used by
# tools/demo.sh --screenshot inside the private network namespace.
#   tools/screenshot-inside.sh FILE PROGRAM [ARGS...]
# SORBECK_SHOT_DELAY (seconds, default 7: discovery reads the answers to a probe one cycle, 5 s, later) is how long the program runs first.
set -euo pipefail
shot=$1; shift
work=$(mktemp -d /tmp/sorbeck-shot.XXXXXX)
xvfb_pid=""; app_pid=""
cleanup() {
  [ -z "$app_pid" ] || { kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; }
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# The first free display from SORBECK_XVFB_FIRST (default 600) on (xvfb-display.sh).
# -br: a black root window, trimmed away from the picture afterwards.
. "$(dirname "$0")/xvfb-display.sh"
start_xvfb "${SORBECK_XVFB_FIRST:-600}" "$work/xvfb.log" -screen 0 1400x900x24 -br -nolisten tcp || true
display=$xvfb_display
[ -n "$display" ] || { cat "$work/xvfb.log" >&2; echo "screenshot: Xvfb did not start on a free display" >&2; exit 2; }
export DISPLAY=:$display
export QT_QPA_PLATFORM=xcb

"$@" &
app_pid=$!
sleep "${SORBECK_SHOT_DELAY:-7}"
kill -0 "$app_pid" 2>/dev/null || { echo "screenshot: the program ended early" >&2; exit 2; }
import -window root "$work/root.png"
convert "$work/root.png" -trim +repage "$shot"
echo "screenshot: $shot"
