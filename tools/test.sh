#!/usr/bin/env bash
# Builds Sorbeck and runs every test. Installs what it needs first. Prints how long each
# stage took at the end, however the run ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

stages=()
stage_began=$(date +%s%N)
run_began=$stage_began
# Ends the stage that ran since the last call, under NAME.
stage() {
  local now
  now=$(date +%s%N)
  stages+=("$(printf '  %-30s %6.1f s' "$1" "$(((now - stage_began) / 1000000))e-3")")
  stage_began=$now
}
report_times() {
  local now
  now=$(date +%s%N)
  echo "Stage times (${jobs} cores):"
  printf '%s\n' "${stages[@]}"
  printf '  %-30s %6.1f s\n' "whole run" "$(((now - run_began) / 1000000))e-3"
}
trap report_times EXIT

"$root/tools/install-deps.sh" test
stage "installs"
# A compiler cache, where the machine has one, makes a second run of the four builds
# quick; paths are taken relative to the tree so clones share it.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$root
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Line tables are all a failing test's report needs (ASan, TSan, Memcheck and gdb name
# files and lines with them); full debug info cost a third more compiling.
debug_info=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
            -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
# The tree keeps the house style (.clang-format); a file that drifts fails the run. A
# tree unpacked from an archive has no git: then every source file of it counts.
sources() {
  if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$root" ls-files -z '*.cpp' '*.h'
  else
    (cd "$root" && find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
  fi
}
if ! (cd "$root" && sources | xargs -0 clang-format --dry-run --Werror); then
  echo "format: run 'git ls-files -z \*.cpp \*.h | xargs -0 clang-format -i' and commit" >&2
  exit 1
fi
stage "format check"

# The package is made as tools/package.sh makes it: for /usr, the private library in
# Debian's multiarch folder.
build=${SORBECK_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORBECK_WERROR=ON -DSORBECK_TESTS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr "${debug_info[@]}" "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$jobs"
stage "build"
export QT_QPA_PLATFORM=offscreen
status=0
(cd "$build" && ctest --output-on-failure -j"$jobs" -LE bench) || status=1
stage "tests"

# The Debian package, as it would be installed, keeps Debian's rules.
rm -f "$build"/sorbeck_*.deb
if (cd "$build" && cpack -G DEB >/dev/null); then
  lintian --fail-on error "$build"/sorbeck_*.deb || status=1
else
  echo "cpack failed" >&2
  status=1
fi
stage "package and lintian"

# The wire and failure tests once more under AddressSanitizer (headless targets only).
asan=${SORBECK_ASAN_BUILD_DIR:-$root/build-asan}
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DSORBECK_ASAN=ON -DSORBECK_GUI=OFF -DSORBECK_TESTS=ON \
  "${debug_info[@]}" "${launcher[@]}" >/dev/null
cmake --build "$asan" -j"$jobs"
stage "AddressSanitizer build"
(cd "$asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs" -L asan) || status=1
stage "AddressSanitizer tests"

# The threaded headless tests under ThreadSanitizer (only the targets labelled tsan).
tsan=${SORBECK_TSAN_BUILD_DIR:-$root/build-tsan}
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DSORBECK_TSAN=ON -DSORBECK_GUI=OFF -DSORBECK_TESTS=ON \
  "${debug_info[@]}" "${launcher[@]}" >/dev/null
cmake --build "$tsan" -j"$jobs" --target tsan-tests
stage "ThreadSanitizer build"
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -L tsan) || status=1
stage "ThreadSanitizer tests"

# Each libFuzzer harness for a short bounded time from its seeds (clang only).
if command -v clang++ >/dev/null; then
  fuzz=${SORBECK_FUZZ_BUILD_DIR:-$root/build-fuzz}
  cmake -S "$root" -B "$fuzz" -DCMAKE_BUILD_TYPE=Debug -DSORBECK_FUZZ=ON -DSORBECK_GUI=OFF -DSORBECK_TESTS=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${debug_info[@]}" "${launcher[@]}" >/dev/null
  cmake --build "$fuzz" -j"$jobs" --target fuzz-harnesses
  stage "fuzz build"
  (cd "$fuzz" && ctest --output-on-failure -j"$jobs" -L fuzz) || status=1
  stage "fuzz runs"
else
  echo "clang++ not found: fuzz harnesses skipped" >&2
fi
exit $status
