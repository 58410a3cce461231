#!/usr/bin/env bash
# Builds Sorbeck and runs every test. Installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh" test
jobs=$(nproc)
# A compiler cache, where the machine has one, makes a second run of the four builds
# quick; paths are taken relative to the tree so clones share it.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$root
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The tree keeps the house style (.clang-format); a file that drifts fails the run.
if ! (cd "$root" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror); then
  echo "format: run 'git ls-files -z \*.cpp \*.h | xargs -0 clang-format -i' and commit" >&2
  exit 1
fi
build=${SORBECK_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORBECK_WERROR=ON -DSORBECK_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$jobs"
export QT_QPA_PLATFORM=offscreen
status=0
(cd "$build" && ctest --output-on-failure -j"$jobs" -LE bench) || status=1

# The Debian package, as it would be installed, keeps Debian's rules.
rm -f "$build"/sorbeck_*.deb
if (cd "$build" && cpack -G DEB >/dev/null); then
  lintian --fail-on error --suppress-tags maintscript-calls-ldconfig "$build"/sorbeck_*.deb || status=1
else
  echo "cpack failed" >&2
  status=1
fi

# The wire and failure tests once more under AddressSanitizer (headless targets only).
asan=${SORBECK_ASAN_BUILD_DIR:-$root/build-asan}
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DSORBECK_ASAN=ON -DSORBECK_GUI=OFF "${launcher[@]}" >/dev/null
cmake --build "$asan" -j"$jobs"
(cd "$asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs" -L asan) || status=1

# The threaded headless tests under ThreadSanitizer (only the targets labelled tsan).
tsan=${SORBECK_TSAN_BUILD_DIR:-$root/build-tsan}
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DSORBECK_TSAN=ON -DSORBECK_GUI=OFF "${launcher[@]}" >/dev/null
cmake --build "$tsan" -j"$jobs" --target tsan-tests
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -L tsan) || status=1

# Each libFuzzer harness for a short bounded time from its seeds (clang only).
if command -v clang++ >/dev/null; then
  fuzz=${SORBECK_FUZZ_BUILD_DIR:-$root/build-fuzz}
  cmake -S "$root" -B "$fuzz" -DCMAKE_BUILD_TYPE=Debug -DSORBECK_FUZZ=ON -DSORBECK_GUI=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
  cmake --build "$fuzz" -j"$jobs" --target fuzz-harnesses
  (cd "$fuzz" && ctest --output-on-failure -j"$jobs" -L fuzz) || status=1
else
  echo "clang++ not found: fuzz harnesses skipped" >&2
fi
exit $status
