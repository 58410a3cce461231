#!/usr/bin/env bash
# Installs the missing Debian packages of tools/debian-packages.txt: those that build
# and run the program and the simulator, and those of each set named.
#   tools/install-deps.sh [screenshot] [package] [test]     test takes every set
# Idempotent and quiet when everything is already there. What it installs never leaves
# a system service enabled or running: nothing may start while it installs, and what the
# new packages enabled (PostgreSQL, CUPS) is disabled again; the tests start their own
# private servers (tools/pg-test-server, tools/cups-test-server).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sets=" "
for s in "$@"; do
  case "$s" in
    screenshot|package|test) sets+="$s " ;;
    *) echo "install-deps: unknown set $s (screenshot, package or test)" >&2; exit 2 ;;
  esac
done
mapfile -t wanted < <(awk -v sets="$sets" '
  { sub(/#.*/, "") }
  NF == 0 { next }
  NF > 2 || (NF == 2 && $2 !~ /^(screenshot|package|test)$/) {
    print "install-deps: bad line " NR ": " $0 > "/dev/stderr"; exit 1
  }
  NF == 1 || index(sets, " " $2 " ") || index(sets, " test ") { print $1 }' "$here/debian-packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# What is enabled at boot: systemd's links and SysV start links.
enabled() {
  find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l \( -path '*.wants/*' -o -path '*.requires/*' \) \
    -printf '%f\n' 2>/dev/null || true
  find /etc/rc[S2-5].d -maxdepth 1 -type l -name 'S*' -printf 'sysv:%f\n' 2>/dev/null | sed 's/^sysv:S[0-9]*/sysv:/' || true
}
before=$(enabled | sort -u)

# No service starts while the packages install (Debian's policy-rc.d: 101, action
# forbidden), unless the machine has its own policy.
policy=/usr/sbin/policy-rc.d
ours=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# tools/install-deps.sh: no service starts while it installs\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  ours=1
fi
trap '[ $ours -eq 0 ] || $sudo rm -f "$policy"' EXIT
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# Whatever the new packages enabled goes back to disabled, and is stopped should the
# machine's own policy have let it start.
systemd_running=0
[ -d /run/systemd/system ] && systemd_running=1
while read -r unit; do
  [ -n "$unit" ] || continue
  case "$unit" in
    sysv:*)
      name=${unit#sysv:}
      $sudo invoke-rc.d --quiet --force "$name" stop >/dev/null 2>&1 || true
      $sudo update-rc.d "$name" disable >/dev/null 2>&1 || true
      echo "install-deps: disabled the system service $name" ;;
    *)
      [ $systemd_running -eq 0 ] || $sudo systemctl stop "$unit" >/dev/null 2>&1 || true
      $sudo deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
      [ ! -x /usr/bin/systemctl ] || $sudo systemctl --quiet disable "$unit" >/dev/null 2>&1 || true
      echo "install-deps: disabled the systemd unit $unit" ;;
  esac
done < <(comm -13 <(echo "$before") <(enabled | sort -u))
