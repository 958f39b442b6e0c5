#!/usr/bin/env bash
# Waits until the window manager on $DISPLAY has started, for at most 30 s; fails past that.
#
# The framework reads some atoms once, when it first opens the display, without creating them, and
# sets WM_PROTOCOLS on every window it makes: a process that opens the display before the manager
# has made that atom fails with BadAtom. So the wait is for that atom and for the last property
# the manager sets as it starts. xlsatoms asks without creating; xprop's own lookup would create
# the atom it asks about.
set -uo pipefail

if ! command -v xlsatoms >/dev/null || ! command -v xprop >/dev/null; then
    echo "waiting for the window manager needs xlsatoms and xprop (x11-utils)" >&2
    exit 1
fi

ready() {
    [ -n "$(xlsatoms -name WM_PROTOCOLS 2>/dev/null)" ] &&
        xprop -root _NET_SHOWING_DESKTOP 2>/dev/null | grep -q '= '
}

for _ in $(seq 300); do
    ready && exit 0
    sleep 0.1
done
echo "no window manager came up on $DISPLAY" >&2
exit 1
