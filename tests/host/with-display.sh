#!/usr/bin/env bash
# Runs a command on a private virtual X display with a window manager (JUCE needs one for real
# windows), then stops both. XVFB_SCREEN sets the display's size (default 1600x1000), XVFB_CORES
# pins the server and the manager to those cores; the command finds the server's pid in XVFB_PID.
# usage: with-display.sh <command> [arguments...]
set -euo pipefail

pin=()
[ -n "${XVFB_CORES:-}" ] && pin=(taskset -c "$XVFB_CORES")
# Xvfb claims its display's lock atomically and exits if another server holds it, and with
# -displayfd it names the display once it accepts connections: a number checked here first could
# be taken by a test starting at the same moment. Numbers stay clear of :0, which programs without
# a DISPLAY of their own fall back to.
start_server() {
    local ready
    ready=$(mktemp -u)
    mkfifo "$ready"
    "${pin[@]}" Xvfb ":$1" -displayfd 3 -screen 0 "${XVFB_SCREEN:-1600x1000}x24" -nolisten tcp \
        3>"$ready" >/dev/null 2>&1 &
    xvfb=$!
    number=""
    read -r -t 60 number <"$ready" || true
    rm -f "$ready"
}
cleanup() {
    [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null || true
    [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT

candidate=$(( 90 + RANDOM % 400 ))
for _ in $(seq 20); do
    start_server "$candidate"
    [ -n "$number" ] && break
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    candidate=$(( candidate + 1 ))
done
if [ -z "$number" ]; then
    echo "with-display.sh: no virtual display would start" >&2
    exit 1
fi
export XVFB_PID="$xvfb"
export DISPLAY=":${number}"
"${pin[@]}" matchbox-window-manager -use_titlebar no >/dev/null 2>&1 &
wm=$!
# JUCE's windows need the manager's atoms: it looks some up without creating them, and a window
# made before the manager interned them fails with a BadAtom that ends the process. The manager's
# last property of its start-up (after its supported list) says they all exist; a loaded machine
# can take seconds to get there.
if command -v xprop >/dev/null 2>&1; then
    for _ in $(seq 300); do
        properties=$(xprop -root 2>/dev/null || true)
        if grep -q '^_NET_SUPPORTED(' <<<"$properties" && grep -q '^_NET_SHOWING_DESKTOP(' <<<"$properties"; then
            break
        fi
        sleep 0.1
    done
fi

BRIZZER_HOST_KEEP_DISPLAY=1 BRIZZER_TESTS_KEEP_DISPLAY=1 "$@"
