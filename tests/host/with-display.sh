#!/usr/bin/env bash
# Runs a command on a private virtual X display with a window manager (JUCE needs one for real
# windows), then stops both. XVFB_SCREEN sets the display's size (default 1600x1000), XVFB_CORES
# pins the server and the manager to those cores; the command finds the server's pid in XVFB_PID.
# usage: with-display.sh <command> [arguments...]
set -euo pipefail

number=$(( 90 + RANDOM % 400 ))
while [ -e "/tmp/.X${number}-lock" ]; do number=$(( number + 1 )); done

pin=()
[ -n "${XVFB_CORES:-}" ] && pin=(taskset -c "$XVFB_CORES")
"${pin[@]}" Xvfb ":${number}" -screen 0 "${XVFB_SCREEN:-1600x1000}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export XVFB_PID="$xvfb"
cleanup() {
    [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT

export DISPLAY=":${number}"
for _ in $(seq 50); do
    [ -S "/tmp/.X11-unix/X${number}" ] && break
    sleep 0.1
done
"${pin[@]}" matchbox-window-manager -use_titlebar no >/dev/null 2>&1 &
wm=$!
"$(dirname "${BASH_SOURCE[0]}")/wait-for-manager.sh"

BRIZZER_HOST_KEEP_DISPLAY=1 BRIZZER_TESTS_KEEP_DISPLAY=1 "$@"
