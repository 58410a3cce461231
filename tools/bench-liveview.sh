#!/usr/bin/env bash
# Glass-to-glass latency and CPU of the live preview against one simulated RTSP camera,
# and of ffplay at the same size in the same run, on a virtual display inside a private
# network namespace; the preview's first picture. Prints figures.
#   tools/bench-liveview.sh [--build-dir DIR] [SAMPLES [CAMERA]]
#     SAMPLES  screen grabs, default 60 (about 8 s each); CAMERA: settings such as fps=5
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
exec "$root/tools/netns-run" --sim "$build/sim/sorbeck-sim" --devices 1 --rtsp \
  --rtsp-arg --camera --rtsp-arg "10.77.1.1=${2:-}" -- \
  "$root/tests/liveview/run-with-xvfb.sh" "$build/tests/liveview/bench_preview_latency" \
  10.77.1.1 "${1:-60}"
