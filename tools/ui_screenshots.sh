#!/bin/sh
# Makes the README's pictures of the user interface: the tray menu and the
# properties notebook, on a private Xvfb with an XEmbed tray (trayer).
#   tools/ui_screenshots.sh [build/bin] [docs/images]
# Needs Xvfb, trayer, xdotool, x11-utils (xwininfo) and x11-apps (xwd).
set -eu
BIN=$(cd "${1:-build/bin}" && pwd)
OUT=$(mkdir -p "${2:-docs/images}" && cd "${2:-docs/images}" && pwd)
TOOLS=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/quirn-shots-XXXXXX)
DISPLAY_NUMBER=91
while [ -e /tmp/.X11-unix/X$DISPLAY_NUMBER ] || [ -e /tmp/.X$DISPLAY_NUMBER-lock ]; do
    DISPLAY_NUMBER=$((DISPLAY_NUMBER + 1))
done
export DISPLAY=:$DISPLAY_NUMBER

PIDS=""
cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

Xvfb "$DISPLAY" -screen 0 800x600x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS="$!"
for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
# A plain background, so the pictures show only the program.
xsetroot -solid '#4a6a8a' 2>/dev/null || true
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 \
    >"$WORK/trayer.log" 2>&1 &
PIDS="$PIDS $!"

mkdir -p "$WORK/config/quirn" "$WORK/run"
chmod 700 "$WORK/run"
printf '[QX_QUIRND]\nAuthRequired=0\nAllowLoopback=1\nLoopbackOnly=1\nHTTPConnect=0\n' \
    >"$WORK/config/quirn/quirn.ini"
export XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/run"
(cd "$WORK" && exec "$BIN/quirn") >"$WORK/quirn.out" 2>&1 &
PIDS="$PIDS $!"

# The icon's window: a 22 x 22 child named quirn somewhere in the tray.
icon=""
for _ in $(seq 100); do
    icon=$(xwininfo -root -tree | awk '/"quirn": \("quirn" "quirn"\)  22x22/ { print $NF; exit }')
    [ -n "$icon" ] && break
    sleep 0.1
done
[ -n "$icon" ] || { echo "the tray icon did not appear" >&2; exit 1; }
x=$(echo "$icon" | cut -d+ -f2)
y=$(echo "$icon" | cut -d+ -f3)
xdotool mousemove $((x + 11)) $((y + 11)) click 3
sleep 1
xwd -root -silent | python3 "$TOOLS/xwd2png.py" "$OUT/tray-menu.png" 540 0 260 140
xdotool key Escape
sleep 0.5

"$BIN/quirn" -settings
notebook=""
for _ in $(seq 100); do
    notebook=$(xdotool search --onlyvisible --name '^QUIRN Properties$' 2>/dev/null | head -1) || true
    [ -n "$notebook" ] && break
    sleep 0.1
done
[ -n "$notebook" ] || { echo "the notebook did not open" >&2; exit 1; }
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$notebook")"
xwd -root -silent | python3 "$TOOLS/xwd2png.py" "$OUT/notebook.png" "$X" "$Y" "$WIDTH" "$HEIGHT"
"$BIN/quirn" -kill
echo "wrote $OUT/tray-menu.png and $OUT/notebook.png"
