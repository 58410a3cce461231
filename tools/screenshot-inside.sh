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

# The first free display from SORBECK_XVFB_FIRST (default 600) on, never -displayfd,
# which inside a network namespace can take the machine's :0: Xvfb's lock file
# (/tmp/.X<n>-lock) is taken atomically, so two never share one. -br: a black root
# window, trimmed away from the picture afterwards.
first=${SORBECK_XVFB_FIRST:-600}
display=""
for n in $(seq "$first" $((first + 199))); do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1400x900x24 -br -nolisten tcp 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    kill -0 "$xvfb_pid" 2>/dev/null || break
    if [ -S "/tmp/.X11-unix/X$n" ] && [ "$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)" = "$xvfb_pid" ]; then
      display=$n
      break
    fi
    sleep 0.1
  done
  [ -n "$display" ] && break
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
done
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
