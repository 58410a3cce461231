#!/usr/bin/env bash
# Installs the build into a throwaway prefix and checks what a user would reach there.
#   check-install.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
prefix=$(mktemp -d /tmp/sorbeck-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail=0
for f in bin/sorbeck bin/sorbeckctl bin/sorbeck-sim share/sorbeck/cn.ini share/sorbeck/en.ini \
         share/applications/sorbeck.desktop share/icons/hicolor/scalable/apps/sorbeck.svg \
         share/icons/hicolor/64x64/apps/sorbeck.png share/man/man1/sorbeck.1.gz share/man/man1/sorbeckctl.1.gz \
         share/man/man1/sorbeck-sim.1.gz share/doc/sorbeck/copyright share/doc/sorbeck/changelog.gz \
         share/bash-completion/completions/sorbeckctl; do
  [ -e "$prefix/$f" ] || { echo "missing: $f"; fail=1; }
done
grep -q '^Exec=sorbeck$' "$prefix/share/applications/sorbeck.desktop" || { echo "desktop entry: no Exec=sorbeck"; fail=1; }
# No network at all for the programs: --version must not need one.
for p in sorbeck sorbeckctl sorbeck-sim; do
  out=$(cd / && unshare -rn "$prefix/bin/$p" --version 2>&1) || { echo "$p --version failed: $out"; fail=1; }
  [ "$out" = "$p $version" ] || { echo "$p --version said: $out"; fail=1; }
done
# The UID pool of an installed program is in the user's data folder, as its ledger;
# a pool beside the program (a line's own copy) is taken first. The pool is checked
# before any device is asked, and there is no network to ask one.
pool_says() {  # TEXT: what set-uid says of the pool without --pool
  local out
  out=$(cd / && env -u SORBECK_UID_POOL -u XDG_DATA_HOME HOME="$prefix/home" \
    unshare -rn "$prefix/bin/sorbeckctl" set-uid --yes 127.0.0.1 2>&1) && { echo "set-uid without a pool succeeded"; fail=1; }
  grep -qF -- "$1" <<<"$out" || { echo "set-uid without --pool said: $out (want: $1)"; fail=1; }
}
mkdir -p "$prefix/home"
pool_says "$prefix/home/.local/share/sorbeck/Encrypts does not exist"
mkdir "$prefix/bin/Encrypts"
pool_says "$prefix/bin/UsedEncrypts does not exist"
rmdir "$prefix/bin/Encrypts"
zgrep -q "$version" "$prefix/share/man/man1/sorbeckctl.1.gz" || { echo "man page without the version"; fail=1; }
# Every command sorbeckctl offers is in its manual page, so the page cannot fall behind.
commands=$(cd / && unshare -rn "$prefix/bin/sorbeckctl" --help | awk '/^Subcommands:/ {on=1; next} on && NF {print $1}')
[ -n "$commands" ] || { echo "sorbeckctl --help lists no commands"; fail=1; }
for c in $commands; do
  pattern="^\\.(B|BR) .*\\b${c//-/\\\\?-}\\b"
  zcat "$prefix/share/man/man1/sorbeckctl.1.gz" | grep -qE "$pattern" ||
    { echo "sorbeckctl(1) does not describe the command $c"; fail=1; }
done
[ $fail -eq 0 ] && echo "install tree: 1 passed, 0 failed" || echo "install tree: 0 passed, 1 failed"
exit $fail
