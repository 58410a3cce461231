#!/usr/bin/env bash
# Installs the missing Debian packages of tools/debian-packages.txt: those that build
# and run the program and the simulator, and those of each set named.
#   tools/install-deps.sh [screenshot] [package] [test]     test takes every set
# Idempotent and quiet when everything is already there. No service starts while it
# installs, and the system services of the tests' servers (PostgreSQL, CUPS) that it
# installs are left disabled: the tests start private ones (tools/pg-test-server,
# tools/cups-test-server).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sets=" "
for s in "$@"; do
  case "$s" in
    screenshot|package|test) sets+="$s " ;;
    *) echo "install-deps: unknown set $s (screenshot, package or test)" >&2; exit 2 ;;
  esac
done
# Lines of the sets asked for: "name" or "name services=a,b".
mapfile -t lines < <(awk -v sets="$sets" '
  { sub(/#.*/, "") }
  NF == 0 { next }
  NF > 3 || (NF >= 2 && $2 !~ /^(screenshot|package|test)$/) || (NF == 3 && $3 !~ /^services=[a-z0-9,.-]+$/) {
    print "install-deps: bad line " NR ": " $0 > "/dev/stderr"; exit 1
  }
  NF == 1 || index(sets, " " $2 " ") || index(sets, " test ") { print $1 (NF == 3 ? " " $3 : "") }' \
  "$here/debian-packages.txt")
missing=()
services=()
for line in "${lines[@]}"; do
  p=${line%% *}
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
  missing+=("$p")
  if [ "$line" != "$p" ]; then
    IFS=, read -r -a more <<<"${line#* services=}"
    services+=("${more[@]}")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# What starts at boot: systemd's links (a unit's name) and SysV start links ("sysv:" and
# the script's name).
enabled() {
  find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l \( -path '*.wants/*' -o -path '*.requires/*' \) \
    -printf '%f\n' 2>/dev/null || true
  find /etc/rc[S2-5].d -maxdepth 1 -type l -name 'S*' -printf '%f\n' 2>/dev/null | sed 's/^S[0-9]*/sysv:/' || true
}
before=$(enabled | sort -u)

# Nothing starts while the packages install (Debian's policy-rc.d: 101, action
# forbidden), unless the machine has a policy of its own.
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

# The servers' services that this install enabled (systemd units, SysV scripts) go back
# to disabled, and are stopped should a policy have let them start. What was enabled
# before is the machine's own and stays.
[ ${#services[@]} -gt 0 ] || exit 0
while read -r entry; do
  case "$entry" in
    sysv:*) name=${entry#sysv:} ;;
    *) name=${entry%.*} ;;
  esac
  printf '%s\n' "${services[@]}" | grep -qxF "$name" || continue
  case "$entry" in
    sysv:*)
      $sudo invoke-rc.d --quiet --force "$name" stop >/dev/null 2>&1 || true
      $sudo update-rc.d "$name" disable >/dev/null 2>&1 || true ;;
    *)
      [ ! -d /run/systemd/system ] || $sudo systemctl stop "$entry" >/dev/null 2>&1 || true
      if command -v systemctl >/dev/null; then
        $sudo systemctl --quiet disable "$entry" >/dev/null 2>&1 || true
      fi
      # Without systemd its links are all there is; a later upgrade of the package
      # finds them gone and keeps the unit disabled.
      $sudo find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l -name "$entry" \
        \( -path '*.wants/*' -o -path '*.requires/*' \) -delete ;;
  esac
  echo "install-deps: ${entry/sysv:/SysV script } left disabled (the tests start a private $name)"
done < <(comm -13 <(echo "$before") <(enabled | sort -u))
