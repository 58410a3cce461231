#!/usr/bin/env bash
# Glass-to-glass latency and CPU of the live preview against one simulated RTSP camera,
# on a virtual display inside a private network namespace. Prints figures.
#   tools/bench-liveview.sh [--build-dir DIR] [SAMPLES]   (default 60 screen grabs, about 8 s)
# --build-dir DIR  take the programs from this build folder as it is, unbuilt (by
#                  default build/, whose two targets are built first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORBECK_BUILD_DIR:-$root/build}
given=0
if [ "${1:-}" = --build-dir ]; then
  [ $# -ge 2 ] || { echo "bench-liveview: --build-dir needs a folder" >&2; exit 2; }
  build=$(cd "$2" && pwd)
  given=1
  shift 2
fi
[ "$given" -eq 1 ] || cmake --build "$build" -j2 --target bench_preview_latency sorbeck-sim >/dev/null
for program in "$build/sim/sorbeck-sim" "$build/tests/liveview/bench_preview_latency"; do
  [ -x "$program" ] || { echo "bench-liveview: no $program (build it first)" >&2; exit 2; }
done
exec "$root/tools/netns-run" --sim "$build/sim/sorbeck-sim" --devices 1 --rtsp -- \
  "$root/tests/liveview/run-with-xvfb.sh" "$build/tests/liveview/bench_preview_latency" \
  10.77.1.1 "${1:-60}"
