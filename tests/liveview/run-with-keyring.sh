#!/usr/bin/env bash
# Runs a command with a session bus and a Secret Service of its own: gnome-keyring in a
# temporary home, its login keyring unlocked. Without them, says so and exits 77, which
# CTest reports as a skipped test.
set -u
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "SKIPPED: no Secret Service: dbus-run-session and gnome-keyring-daemon are needed (Debian packages dbus-daemon, gnome-keyring)" >&2
  exit 77
fi
home=$(mktemp -d /tmp/sorbeck-keyring.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
# The keyring daemon ends with the bus, when the command has.
HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run dbus-run-session -- bash -c \
  'printf sorbeck-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' keyring "$@"
