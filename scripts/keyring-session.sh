#!/usr/bin/env bash
# Runs a command the way the tests need the desktop: on a session bus of its
# own with a fresh gnome-keyring, unlocked, in a throwaway home, and without
# the user's display, so that credential tests use a real Secret Service
# without touching the user's own keyring and no window opens on the screen.
#
#   scripts/keyring-session.sh COMMAND [ARGS…]     exits with COMMAND's status
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/runtime"
chmod 700 "$home/runtime"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY \
    XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" VD_TEST_KEYRING=1 \
    dbus-run-session -- bash -c '
        echo -n vidarium-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
        exec "$@"
    ' keyring-session "$@" || status=$?
exit $status
