#!/usr/bin/env bash
# Runs every libFuzzer harness to a number of executions (default 1,000,000) from its
# seeds and prints executions, speed and time. Not part of the test script.
#   tools/fuzz-bench.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-1000000}
build=${SORBECK_FUZZ_BUILD_DIR:-$root/build-fuzz}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSORBECK_FUZZ=ON -DSORBECK_GUI=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz-harnesses >/dev/null
status=0
printf '%-22s %12s %10s %9s %s\n' harness executions exec/s seconds result
for seeds in "$root"/tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  work=$(mktemp -d)
  log=$work/log
  start=$(date +%s.%N)
  result=ok
  "$build/tests/fuzz/$name" -runs="$runs" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    "$work" "$seeds" >"$log" 2>&1 || { result="FAILED (see $log)"; status=1; }
  end=$(date +%s.%N)
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-22s %12s %10s %9.1f %s\n' "$name" "${done_runs:-?}" "${speed:-?}" "$(awk "BEGIN { print $end - $start }")" "$result"
  [ "$result" = ok ] && rm -rf "$work"
done
exit $status
