#!/usr/bin/env bash
# Runs a command on a private virtual X display (Xvfb). Without Xvfb, or when it cannot
# start, says so and exits 77, which CTest reports as a skipped test.
set -u
if ! command -v Xvfb >/dev/null; then
  echo "SKIPPED: no X server: Xvfb is not installed (Debian package xvfb)" >&2
  exit 77
fi
fifo=$(mktemp -u /tmp/sorbeck-xvfb.XXXXXX)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
display=$(timeout 10 head -n1 "$fifo")
rm -f "$fifo"
if [ -z "$display" ]; then
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  echo "SKIPPED: no X server: Xvfb did not start within 10 s" >&2
  exit 77
fi
export DISPLAY=:$display QT_QPA_PLATFORM=xcb
"$@"
status=$?
kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
exit $status
