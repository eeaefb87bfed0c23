#!/bin/sh
# Builds QUIRN if needed and runs it on $DISPLAY. Without a display it starts a
# private virtual one (Xvfb, a window manager and a terminal) and shares that.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

if [ -z "${DISPLAY:-}" ]; then
    exec 3>&1
    Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>/tmp/quirn-display.$$ 2>/dev/null &
    XVFB=$!
    trap 'kill $XVFB 2>/dev/null' EXIT INT TERM
    for _ in $(seq 50); do [ -s /tmp/quirn-display.$$ ] && break; sleep 0.1; done
    DISPLAY=":$(cat /tmp/quirn-display.$$)"; export DISPLAY
    rm -f /tmp/quirn-display.$$
    twm >/dev/null 2>&1 &
    xterm >/dev/null 2>&1 &
    echo "sharing the private display $DISPLAY"
fi
build/bin/quirn "$@"
