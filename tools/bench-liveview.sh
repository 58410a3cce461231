#!/usr/bin/env bash
# Glass-to-glass latency and CPU of the live preview against one simulated RTSP camera,
# on a virtual display inside a private network namespace. Prints figures.
#   tools/bench-liveview.sh [SAMPLES]     (default 60 screen grabs, about 8 s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORBECK_BUILD_DIR:-$root/build}
cmake --build "$build" -j2 --target bench_preview_latency sorbeck-sim >/dev/null
exec "$root/tools/netns-run" --sim "$build/sim/sorbeck-sim" --devices 1 --rtsp -- \
  "$root/tests/liveview/run-with-xvfb.sh" "$build/tests/liveview/bench_preview_latency" \
  10.77.1.1 "${1:-60}"
