#!/usr/bin/env bash
# Runs the end-to-end preview test, and once more on a fresh fleet if it failed: the
# player's recovery after a camera restart is known to stall now and then on this
# software-only stack (libvlc reports "buffer deadlock prevented"). Both attempts'
# output stays in the log, so a stall is seen, not hidden; 77 (no X server) passes through.
"$@"
status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
  echo "preview end-to-end: first attempt failed (status $status); once more on a fresh fleet" >&2
  "$@"
  status=$?
fi
exit $status
