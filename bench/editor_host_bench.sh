#!/usr/bin/env bash
# Starts a private X server with a window manager, then editor_host_bench pinned to one core and
# the X server to another.
# usage: bench/editor_host_bench.sh [build folder] [display WxH] [bench core] [server core] [bench arguments...]
# e.g.   bench/editor_host_bench.sh build 2560x1600 6 7
#        bench/editor_host_bench.sh build 2560x1920 6 7 --width 2344
set -euo pipefail
build="${1:-build}"
screen="${2:-2560x1600}"
core="${3:-6}"
server_core="${4:-7}"
shift $(( $# < 4 ? $# : 4 ))

number=$(( 500 + RANDOM % 400 ))
while [ -e "/tmp/.X${number}-lock" ]; do number=$(( number + 1 )); done
taskset -c "$server_core" Xvfb ":${number}" -screen 0 "${screen}x24" -nolisten tcp >/dev/null 2>&1 &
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
taskset -c "$server_core" matchbox-window-manager -use_titlebar no >/dev/null 2>&1 &
wm=$!
if command -v xprop >/dev/null 2>&1; then
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
fi
sleep 0.5
taskset -c "$core" "$build/bench/editor_host_bench" --xpid "$xvfb" "$@"
