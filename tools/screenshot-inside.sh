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

# Xvfb picks a free display number itself and writes it to fd 3; -br: a black root
# window, trimmed away from the picture afterwards.
Xvfb -displayfd 3 -screen 0 1400x900x24 -br -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 2; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "screenshot: Xvfb did not start within 10 s" >&2; exit 2; }
export DISPLAY=:$(head -n1 "$work/display")
export QT_QPA_PLATFORM=xcb

"$@" &
app_pid=$!
sleep "${SORBECK_SHOT_DELAY:-7}"
kill -0 "$app_pid" 2>/dev/null || { echo "screenshot: the program ended early" >&2; exit 2; }
import -window root "$work/root.png"
convert "$work/root.png" -trim +repage "$shot"
echo "screenshot: $shot"
