#!/usr/bin/env bash
# Discovery benchmark: for each fleet size, the time from Start until every simulated
# device is in the table and how many stay over a steady period, with the real
# defaults, inside a private network namespace.
#   tools/bench-discovery.sh [steady-seconds (60)] [sizes... (10 200 1000)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORBECK_BUILD_DIR:-$root/build}
steady=${1:-60}
shift || true
sizes=("${@:-10 200 1000}")
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target sorbeck-sim sorbeck-discovery-bench >/dev/null
for n in ${sizes[@]}; do
  "$root/tools/netns-run" --sim "$build/sim/sorbeck-sim" --devices "$n" -- \
    "$build/tests/discovery/sorbeck-discovery-bench" --steady-seconds "$steady" | grep '^devices=' || true
done
