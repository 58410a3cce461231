#!/usr/bin/env bash
# Runs discovery, with its real defaults, against a demo fleet of 10 simulated devices
# in a private network namespace and prints the device table. Installs and builds what
# it needs first.
#   tools/demo.sh [seconds (12)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORBECK_BUILD_DIR:-$root/build}
"$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target sorbeck-sim sorbeck-discover-demo
exec "$root/tools/netns-run" --sim "$build/sim/sorbeck-sim" --devices 10 -- \
  "$build/discovery/sorbeck-discover-demo" --seconds "${1:-12}"
