#!/usr/bin/env bash
# editor_host_bench on a private X display with a window manager: the bench pinned to one core,
# the X server to another.
# usage: bench/editor_host_bench.sh [build folder] [display WxH] [bench core] [server core] [bench arguments...]
# e.g.   bench/editor_host_bench.sh build 2560x1600 6 7
#        bench/editor_host_bench.sh build 2560x1920 6 7 --width 2344
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-build}"
core="${3:-6}"
export XVFB_SCREEN="${2:-2560x1600}" XVFB_CORES="${4:-7}"
shift $(( $# < 4 ? $# : 4 ))
exec "$here/../tests/host/with-display.sh" taskset -c "$core" "$build/bench/editor_host_bench" "$@"
