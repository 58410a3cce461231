#!/usr/bin/env bash
# Discovery benchmark: for each fleet size, the time from Start until every simulated
# device is in the table and how many stay over a steady period, with the real
# defaults, inside a private network namespace.
#   tools/bench-discovery.sh [--build-dir DIR] [--desktop-user] [--window] [--flood N]
#                            [steady-seconds (60)] [sizes... (10 200 1000)]
# --build-dir DIR take the programs from this build folder as it is, unconfigured and
#                 unbuilt (by default build/, configured and built first)
# --desktop-user  the stock receive queue of a user without privileges (212,992
#                 bytes asked, no SO_RCVBUFFORCE), whoever runs the benchmark
# --window        the main window on real discovery (offscreen), and the time its
#                 thread stood still; then --flood N forged replies of new MACs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORBECK_BUILD_DIR:-$root/build}
flags=()
window=0
flood=0
given=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir)
      [ $# -ge 2 ] || { echo "bench-discovery: --build-dir needs a folder" >&2; exit 2; }
      build=$(cd "$2" && pwd); given=1; shift 2 ;;
    --desktop-user) flags+=(--desktop-user); shift ;;
    --window) window=1; shift ;;
    --flood) flood=$2; shift 2 ;;
    *) break ;;
  esac
done
steady=${1:-60}
shift || true
sizes=("${@:-10 200 1000}")
targets=(sim/sorbeck-sim tests/discovery/sorbeck-discovery-bench)
[ "$window" -eq 0 ] || targets+=(tests/gui/sorbeck-window-bench)
if [ "$given" -eq 0 ]; then
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target "${targets[@]##*/}" >/dev/null
fi
for program in "${targets[@]}"; do
  [ -x "$build/$program" ] || { echo "bench-discovery: no $build/$program (build it first)" >&2; exit 2; }
done
if [ "$window" -eq 1 ]; then
  echo "yardstick: every device of the fleet a row within the first 5 s probe cycle and none lost while all answer;" \
    "stall is the window's longest wait beyond its 10 ms timer"
else
  echo "yardstick: every device of the fleet in the table within the first 5 s probe cycle and none lost while all answer"
fi
for n in ${sizes[@]}; do
  if [ "$window" -eq 1 ]; then
    extra=()
    [ "$flood" -eq 0 ] || extra=(--flood "$flood")
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$root/tools/netns-run" --sim "$build/sim/sorbeck-sim" \
      --devices "$n" -- "$build/tests/gui/sorbeck-window-bench" --discovery --steady-seconds "$steady" \
      ${flags[@]+"${flags[@]}"} ${extra[@]+"${extra[@]}"} | grep -E '^(window|flood) ' || true
  else
    "$root/tools/netns-run" --sim "$build/sim/sorbeck-sim" --devices "$n" -- \
      "$build/tests/discovery/sorbeck-discovery-bench" --steady-seconds "$steady" ${flags[@]+"${flags[@]}"} |
      grep '^devices=' || true
  fi
done
