#!/usr/bin/env bash
# Runs a command on a private virtual X display with a window manager (JUCE needs one for real
# windows), then stops both.
# usage: with-display.sh <command> [arguments...]
set -euo pipefail

number=$(( 90 + RANDOM % 400 ))
while [ -e "/tmp/.X${number}-lock" ]; do number=$(( number + 1 )); done

Xvfb ":${number}" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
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
matchbox-window-manager -use_titlebar no >/dev/null 2>&1 &
wm=$!
# JUCE's windows need the manager's atoms: wait until it has announced itself (a loaded machine
# can take seconds), then a moment more.
if command -v xprop >/dev/null 2>&1; then
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
fi
sleep 0.5

BRIZZER_HOST_KEEP_DISPLAY=1 BRIZZER_TESTS_KEEP_DISPLAY=1 "$@"
