#!/usr/bin/env bash
# Discovery benchmark: for each fleet size, the time from Start until every simulated
# device is in the table and how many stay over a steady period, with the real
# defaults, inside a private network namespace.
#   tools/bench-discovery.sh [--desktop-user] [--window] [--flood N]
#                            [steady-seconds (60)] [sizes... (10 200 1000)]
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
while [ $# -gt 0 ]; do
  case "$1" in
    --desktop-user) flags+=(--desktop-user); shift ;;
    --window) window=1; shift ;;
    --flood) flood=$2; shift 2 ;;
    *) break ;;
  esac
done
steady=${1:-60}
shift || true
sizes=("${@:-10 200 1000}")
cmake -S "$root" -B "$build" >/dev/null
targets=(sorbeck-sim sorbeck-discovery-bench)
[ "$window" -eq 0 ] || targets+=(sorbeck-window-bench)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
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
