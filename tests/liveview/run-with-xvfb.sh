#!/usr/bin/env bash
# Runs a command on a private virtual X display (Xvfb). Without Xvfb, or when it cannot
# start, says so and exits 77, which CTest reports as a skipped test.
#
# The display is the first free one from SORBECK_XVFB_FIRST (default 400) on
# (tools/xvfb-display.sh): tests started side by side never share one, and numbers this
# high are clear of a desktop's :0.
set -u
if ! command -v Xvfb >/dev/null; then
  echo "SKIPPED: no X server: Xvfb is not installed (Debian package xvfb)" >&2
  exit 77
fi
. "$(dirname "$0")/../../tools/xvfb-display.sh"
start_xvfb "${SORBECK_XVFB_FIRST:-400}" /dev/null -screen 0 1280x800x24 -nolisten tcp
xvfb=$xvfb_pid
display=$xvfb_display
if [ -z "$display" ]; then
  echo "SKIPPED: no X server: Xvfb did not start on a free display from :${SORBECK_XVFB_FIRST:-400}" >&2
  exit 77
fi
# Xvfb's software OpenGL (the player draws through it) renders on one thread, so that
# tests side by side do not each spread over every core.
export DISPLAY=:$display QT_QPA_PLATFORM=xcb LP_NUM_THREADS=1
"$@"
status=$?
kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
exit $status
