#!/usr/bin/env bash
# Runs a command on a private virtual X display (Xvfb). Without Xvfb, or when it cannot
# start, says so and exits 77, which CTest reports as a skipped test.
#
# The display is the first free one from SORBECK_XVFB_FIRST (default 400) on: Xvfb's
# lock file (/tmp/.X<n>-lock) is taken atomically, so tests started side by side never
# share one, and numbers this high are clear of a desktop's :0. Xvfb's -displayfd is
# not used: inside a network namespace it can take :0 of the machine.
set -u
if ! command -v Xvfb >/dev/null; then
  echo "SKIPPED: no X server: Xvfb is not installed (Debian package xvfb)" >&2
  exit 77
fi
first=${SORBECK_XVFB_FIRST:-400}
xvfb=""
display=""
for n in $(seq "$first" $((first + 199))); do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  # Ready once its socket is there and the lock is its own; gone if another took $n.
  for _ in $(seq 100); do
    kill -0 "$xvfb" 2>/dev/null || break
    if [ -S "/tmp/.X11-unix/X$n" ] && [ "$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)" = "$xvfb" ]; then
      display=$n
      break
    fi
    sleep 0.1
  done
  [ -n "$display" ] && break
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  xvfb=""
done
if [ -z "$display" ]; then
  echo "SKIPPED: no X server: Xvfb did not start on a free display from :$first" >&2
  exit 77
fi
# Xvfb's software OpenGL (the player draws through it) renders on one thread, so that
# tests side by side do not each spread over every core.
export DISPLAY=:$display QT_QPA_PLATFORM=xcb LP_NUM_THREADS=1
"$@"
status=$?
kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
exit $status
