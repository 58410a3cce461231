#!/usr/bin/env bash
# The Debian package on a clean Debian 12 with only what it declares: a minimal root made
# by debootstrap, the package installed there with --no-install-recommends, and the
# window of that root, in Chinese, on a virtual display beside a simulated fleet (the
# root's own sorbeck-sim), all in a private network namespace. Saves a picture of it.
#
#   clean-root.sh DEB|BUILD_DIR [PICTURE]     a build directory: its package, made by cpack
#
# Needs root, debootstrap, Xvfb and ImageMagick on this machine, and Debian's mirror
# (the only network it uses, for debootstrap and apt). SORBECK_CLEAN_ROOT_CACHE=FILE keeps
# the bare root as a tar file and starts from it next time (debootstrap takes a minute or
# two). Prints how long each step took.
set -euo pipefail
deb=$(realpath "$1")
picture=$(realpath -m "${2:-clean-install-cn.png}")
here=$(cd "$(dirname "$0")" && pwd)
netns_run=$here/../../tools/netns-run
mirror=${SORBECK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${SORBECK_CLEAN_ROOT_CACHE:-}

[ "$(id -u)" -eq 0 ] || { echo "clean-root: needs root (debootstrap, chroot, mounts)" >&2; exit 77; }
for tool in debootstrap Xvfb import fc-list; do
  command -v "$tool" >/dev/null || { echo "clean-root: $tool is missing" >&2; exit 77; }
done

work=$(mktemp -d /tmp/sorbeck-clean-root.XXXXXX)
root=$work/root
xvfb=""
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"; done
  [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
bind() { mkdir -p "$root$1"; mount --bind "$1" "$root$1"; mounted+=("$root$1"); }
step_start=$SECONDS
step() { echo "clean-root: $1 in $((SECONDS - step_start)) s"; step_start=$SECONDS; }

if [ -d "$deb" ]; then
  (cd "$deb" && cpack -G DEB -B "$work/package" >/dev/null) || { echo "clean-root: cpack failed" >&2; exit 1; }
  deb=$(ls "$work"/package/sorbeck_*.deb)
  step "package made by cpack"
fi

# 1. A minimal Debian 12.
mkdir -p "$root"
if [ -n "$cache" ] && [ -s "$cache" ]; then
  tar -C "$root" -xf "$cache"
  step "bare root from $cache"
else
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log" >&2; exit 1; }
  [ -z "$cache" ] || tar -C "$root" -cf "$cache" .
  step "debootstrap (minbase, bookworm)"
fi

# 2. The package with its declared dependencies only.
cp "$deb" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
bind /proc
bind /dev
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive /bin/sh -c \
  "apt-get update -q && apt-get install -y -q --no-install-recommends /tmp/$(basename "$deb")" >"$work/apt.log" 2>&1 ||
  { tail -30 "$work/apt.log" >&2; exit 1; }
step "apt-get install --no-install-recommends ($(grep -c '^Setting up' "$work/apt.log") packages)"

fail=0
# The fonts the root has for Chinese, as its own fontconfig sees them.
zh=$(FONTCONFIG_SYSROOT=$root fc-list :lang=zh-cn family)
if [ -z "$zh" ]; then
  echo "clean-root: no font for Chinese in the root"
  fail=1
else
  echo "clean-root: fonts for Chinese: $(echo "$zh" | head -n1)"
fi

# 3. The window of the root as an operator (not root) starts it, beside a fleet of the
# root's own simulator, on a private virtual display whose socket is shared with the root.
# A display of its own from :700 (tools/xvfb-display.sh).
. "$here/../../tools/xvfb-display.sh"
start_xvfb 700 /dev/null -screen 0 1280x800x24 -br -nolisten tcp || true
xvfb=$xvfb_pid
display=$xvfb_display
[ -n "$display" ] || { echo "clean-root: Xvfb did not start" >&2; exit 1; }
bind /tmp/.X11-unix
mkdir -p "$root/home/operator/pool/Encrypts" "$root/home/operator/pool/UsedEncrypts"
chown -R 1000:1000 "$root/home/operator"
# The root's simulator; it tells netns-run it is ready through a file in this machine's
# /tmp, which it sees in a mount namespace of its own.
cat >"$work/sim-in-root" <<EOF
#!/bin/sh
exec unshare -m -- sh -c 'mount --bind /tmp "$root/tmp" && exec chroot "$root" /usr/bin/sorbeck-sim "\$@"' sim "\$@"
EOF
chmod +x "$work/sim-in-root"
"$netns_run" --sim "$work/sim-in-root" --devices 10 -- \
  chroot --userspec=1000:1000 "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/operator LANG=zh_CN.UTF-8 \
  DISPLAY=":$display" QT_QPA_PLATFORM=xcb /bin/sh -c \
  'cd /home/operator && exec timeout 20 sorbeck --uid-pool /home/operator/pool' >"$work/window.log" 2>&1 &
window=$!
sleep 10
if ! kill -0 "$window" 2>/dev/null; then
  echo "clean-root: the window did not stay up:"
  cat "$work/window.log"
  fail=1
else
  DISPLAY=:$display import -window root "$work/root.png"
  # The root window is black (-br): a picture with nothing brighter shows no window.
  if [ "$(convert "$work/root.png" -format '%[fx:maxima]' info:)" = 0 ]; then
    echo "clean-root: nothing on the display:"
    cat "$work/window.log"
    fail=1
  else
    convert "$work/root.png" -trim +repage "$picture"
    echo "clean-root: picture of the window: $picture"
  fi
fi
wait "$window" 2>/dev/null || true
step "window started and pictured"

[ $fail -eq 0 ] && echo "clean root: 1 passed, 0 failed" || echo "clean root: 0 passed, 1 failed"
exit $fail
