#!/usr/bin/env bash
# Glass-to-glass latency and CPU of the live preview against one simulated RTSP camera,
# and of ffplay at the same size in the same run, on a virtual display inside a private
# network namespace; the preview's first picture. Prints figures.
#   tools/bench-liveview.sh [SAMPLES [CAMERA]]   (default 60 screen grabs, about 8 s
#                                                 each; CAMERA: settings such as fps=5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORBECK_BUILD_DIR:-$root/build}
cmake --build "$build" -j2 --target bench_preview_latency sorbeck-sim >/dev/null
exec "$root/tools/netns-run" --sim "$build/sim/sorbeck-sim" --devices 1 --rtsp \
  --rtsp-arg --camera --rtsp-arg "10.77.1.1=${2:-}" -- \
  "$root/tests/liveview/run-with-xvfb.sh" "$build/tests/liveview/bench_preview_latency" \
  10.77.1.1 "${1:-60}"
