#!/usr/bin/env bash
# Builds the Debian package sorbeck_<version>_amd64.deb into build-package/ (installs
# the build dependencies first). Install it with: apt install ./build-package/sorbeck_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORBECK_PACKAGE_DIR:-$root/build-package}
"$root/tools/install-deps.sh" package
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORBECK_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target sorbeck sorbeckctl sorbeck-sim compressed_docs
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/sorbeck_*.deb
