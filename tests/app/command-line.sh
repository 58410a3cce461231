#!/usr/bin/env bash
# sorbeck's command line as a user meets it: a bad option or a stray word ends it with
# status 2 and a line naming it, before any window; the toolkit's own options are taken.
#   command-line.sh SORBECK
set -u
sorbeck=$(realpath "$1")
work=$(mktemp -d /tmp/sorbeck-cmdline.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0
# Never the machine's network: a started window probes the LAN.
run() { unshare -rn -- "$sorbeck" "$@" >"$work/out" 2>"$work/err"; }

expect() {  # STATUS TEXT ARGS...: the exit status and a text of its standard error
  local want=$1 says=$2
  shift 2
  QT_QPA_PLATFORM=offscreen run "$@"
  local got=$?
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$says" "$work/err"; then
    echo "sorbeck $*: status $got (want $want), said: $(cat "$work/err")"
    fail=1
  fi
}
expect 2 'unknown option "--bogus"' --bogus
expect 2 'unknown option "-bogus"' -bogus
expect 2 'unknown option "--uid-pools=x"' --uid-pools=x
expect 2 'unexpected argument "stray"' --uid-pool "$work" stray
expect 2 '--ledger needs a value' --ledger
expect 2 '-style needs a value' -style
QT_QPA_PLATFORM=offscreen run --help
grep -q 'Usage: sorbeck' "$work/out" || { echo "sorbeck --help printed no usage"; fail=1; }

# Without a display: status 1, and advice an installed user can follow.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM unshare -rn -- "$sorbeck" >"$work/out" 2>"$work/err"
status=$?
if [ $status -ne 1 ] || ! grep -q 'no display' "$work/err" || grep -q 'tools/' "$work/err"; then
  echo "without a display: status $status, said: $(cat "$work/err")"
  fail=1
fi

# The toolkit's options, with one dash or two and with their values, start the window
# (still running when the time is up).
QT_QPA_PLATFORM=offscreen timeout 3 unshare -rn -- "$sorbeck" -platform offscreen -reverse --style=fusion \
  --uid-pool "$work" --station bench >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 124 ] || { echo "with toolkit options: status $status, said: $(cat "$work/err")"; fail=1; }

[ $fail -eq 0 ] && echo "command line: 1 passed, 0 failed" || echo "command line: 0 passed, 1 failed"
exit $fail
