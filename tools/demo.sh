#!/usr/bin/env bash
# Opens Sorbeck's main window on a demo fleet of 10 simulated devices. Program and
# fleet run in a private network namespace (tools/netns-run), so discovery probes with
# its real defaults and nothing reaches the real network. Installs and builds what it
# needs first, sorbeckctl too (build/ctl/sorbeckctl, to try on the same fleet).
#
#   tools/demo.sh                     the window on your desktop's display
#   tools/demo.sh --screenshot FILE   the window on a virtual display (Xvfb) with a
#                                     window manager; saves a PNG of it after a few
#                                     seconds and ends (SORBECK_SHOT_DISPLAY=N: on :N)
#   tools/demo.sh --headless [SECS]   no window: prints the device table for SECS (12) s
#
# The language follows LC_ALL / LC_MESSAGES / LANG: Chinese for zh_*, English otherwise.
# Every simulated device also serves live RTSP video (a moving test picture with a
# clock), so the live preview of a row shows a moving picture.
# A first run also puts a sample UID pool (Encrypts with the 5 made-up files of
# resources/demo-pool, an empty UsedEncrypts) beside the program; an existing pool is
# kept. "设置UID" ("Set UID") gives the focused device the next one as its P2P UID.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORBECK_BUILD_DIR:-$root/build}
devices=10

mode=window
case "${1:-}" in
  --screenshot) mode=screenshot; shot=${2:?usage: tools/demo.sh --screenshot FILE}
                case "$shot" in /*) ;; *) shot=$PWD/$shot ;; esac ;;
  --headless) mode=headless; seconds=${2:-12} ;;
  "") ;;
  -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "demo: unknown option $1 (try --help)" >&2; exit 2 ;;
esac

# The window must reach the display from inside the namespace: an X11 display's
# filesystem socket (/tmp/.X11-unix/X<n>) crosses network namespaces, its abstract
# socket and TCP displays do not; a Wayland socket is a file and crosses too.
check_display() {
  if [ -n "${DISPLAY:-}" ]; then
    case "$DISPLAY" in
      :*|unix:*)
        local n=${DISPLAY#*:}; n=${n%%.*}
        if [ -S "/tmp/.X11-unix/X$n" ]; then
          export QT_QPA_PLATFORM=xcb
          return 0
        fi
        echo "demo: DISPLAY=$DISPLAY has no socket /tmp/.X11-unix/X$n; the X server listens only" >&2
        echo "      on its abstract socket, which the private network namespace cannot reach." >&2
        echo "      Start the X server without '-nolisten unix', or use --screenshot FILE." >&2
        exit 4 ;;
      *)
        echo "demo: DISPLAY=$DISPLAY is a network display (e.g. ssh -X); it cannot be reached from" >&2
        echo "      the private network namespace. Run from a terminal of the desktop session, or" >&2
        echo "      use 'tools/demo.sh --screenshot FILE'." >&2
        exit 4 ;;
    esac
  fi
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    local plugins
    plugins=$(qtpaths6 --plugin-dir 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
    if compgen -G "$plugins/platforms/libqwayland*.so" >/dev/null; then
      export QT_QPA_PLATFORM=wayland
      return 0
    fi
    echo "demo: a Wayland session without XWayland (DISPLAY is unset) and without Qt's Wayland" >&2
    echo "      plugin: enable XWayland, or install the Debian package qt6-wayland." >&2
    exit 4
  fi
  echo "demo: no display (DISPLAY and WAYLAND_DISPLAY are unset), so the window cannot open." >&2
  echo "      On a desktop, run this from a terminal of your session. Without one:" >&2
  echo "        tools/demo.sh --screenshot main.png   (virtual display, saves a picture)" >&2
  echo "        tools/demo.sh --headless              (prints the device table)" >&2
  exit 4
}

[ "$mode" = window ] && check_display

# Only what the program and the simulator need (and a virtual display for a picture);
# the tests' tools come with tools/test.sh.
if [ "$mode" = screenshot ]; then "$root/tools/install-deps.sh" screenshot; else "$root/tools/install-deps.sh"; fi
# A first build here leaves the tests out, as their tools are not installed; a tree the
# tests were built in keeps them.
tests=()
[ -f "$build/CMakeCache.txt" ] || tests=(-DSORBECK_TESTS=OFF)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target sorbeck sorbeckctl sorbeck-sim sorbeck-discover-demo

# A small UID pool beside the program so "设置UID" can be tried: the made-up records of
# resources/demo-pool, never real identities, each a UID text a device takes as its
# P2P UID. An existing pool is left as it is, except the random-byte samples of older
# demos, which no device takes.
setup_uid_pool() {
  local bin=$1 old
  if [ -e "$bin/Encrypts" ]; then
    old=$(find "$bin/Encrypts" -maxdepth 1 -name 'QZVNDEMO00000[1-5].uid' -size 128c | wc -l)
    [ "$old" -gt 0 ] && [ "$old" -eq "$(find "$bin/Encrypts" -mindepth 1 -maxdepth 1 | wc -l)" ] || return 0
    rm -f "$bin"/Encrypts/QZVNDEMO00000[1-5].uid
  fi
  mkdir -p "$bin/Encrypts" "$bin/UsedEncrypts"
  cp -p "$root"/resources/demo-pool/*.uid "$bin/Encrypts/"
  echo "demo: UID pool with $(ls "$root"/resources/demo-pool/*.uid | wc -l) sample files in $bin/Encrypts"
}

# The window on a virtual display with a window manager that draws its title, pictured
# after SORBECK_SHOT_DELAY (7) s: discovery reads the answers to a probe one cycle (5 s)
# later. The display runs outside the namespace on SORBECK_SHOT_DISPLAY (a number) or
# the first free one from :100; its socket file in /tmp/.X11-unix is what the window
# inside reaches. The screen is the window's own size (1006x578) with the manager's
# title bar and borders.
screenshot() {
  local n delay=${SORBECK_SHOT_DELAY:-7} run
  work=$(mktemp -d /tmp/sorbeck-demo-shot.XXXXXX)
  . "$root/tools/xvfb-display.sh"
  start_xvfb "${SORBECK_SHOT_DISPLAY:-100}" "$work/xvfb.log" -screen 0 1014x602x24 -nolisten tcp || true
  xvfb=$xvfb_pid
  n=$xvfb_display
  trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
  if [ -z "$n" ] || { [ -n "${SORBECK_SHOT_DISPLAY:-}" ] && [ "$n" != "$SORBECK_SHOT_DISPLAY" ]; }; then
    cat "$work/xvfb.log" >&2
    echo "demo: Xvfb did not start on :${SORBECK_SHOT_DISPLAY:-100}${SORBECK_SHOT_DISPLAY:+ (SORBECK_SHOT_DISPLAY, in use)}" >&2
    exit 2
  fi
  export DISPLAY=:$n QT_QPA_PLATFORM=xcb
  cd "$build/bin"
  "$root/tools/netns-run" "${sim_args[@]}" -- bash -c \
    'matchbox-window-manager -use_titlebar yes -use_cursor no & timeout "$1" "$2"; status=$?; kill $!; [ $status -eq 124 ]' \
    demo-shot $((delay + 3)) "$build/bin/sorbeck" &
  run=$!
  sleep "$delay"
  kill -0 "$run" 2>/dev/null || { echo "demo: the program ended early" >&2; exit 2; }
  import -display ":$n" -window root "$shot"
  wait "$run" || { echo "demo: the program did not run to the end" >&2; exit 2; }
  echo "demo: picture of the window in $shot"
}

sim_args=(--sim "$build/sim/sorbeck-sim" --devices "$devices")
[ "$mode" = headless ] || { setup_uid_pool "$build/bin"; sim_args+=(--rtsp); }
case "$mode" in
  headless)
    exec "$root/tools/netns-run" "${sim_args[@]}" -- \
      "$build/discovery/sorbeck-discover-demo" --seconds "$seconds" ;;
  window)
    # The language files lie beside the program; it reads them from its working directory.
    cd "$build/bin"
    exec "$root/tools/netns-run" "${sim_args[@]}" -- "$build/bin/sorbeck" ;;
  screenshot) screenshot ;;
esac
