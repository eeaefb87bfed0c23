#!/bin/sh
# Makes the encoder benchmark corpus: five 1920 x 1080 frames as raw 32-bit
# little-endian pixels (blue, green, red, unused; what a 24-bit X screen
# gives), one file per frame:
#   terminal.bgrx  an xterm full of text
#   desktop.bgrx   twm with several application windows
#   photo.bgrx     a photograph from the mate-backgrounds package
#   gradient.bgrx  a smooth colour gradient
#   noise.bgrx     random pixels
# The X frames come from a private Xvfb that this script starts and stops.
#
# Usage: tools/make_corpus.sh [output folder]   (default build/corpus)
# The Debian packages it needs are installed when missing; the photograph
# package is large, so it is not part of scripts/install-deps.sh.
set -eu
cd "$(dirname "$0")/.."
PACKAGES="xvfb xterm twm x11-apps x11-utils x11-xserver-utils xdotool xfonts-base
libjpeg-turbo-progs mate-backgrounds python3"
missing=""
for package in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "installing:$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
OUT=${1:-build/corpus}
mkdir -p "$OUT"
WIDTH=1920
HEIGHT=1080
PHOTO=/usr/share/backgrounds/mate/nature/LadyBird.jpg
TMP=$(mktemp -d)
PIDS=""

cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

# Converts an xwd dump (32 bits per pixel, ZPixmap) into raw BGRX rows.
xwd_to_bgrx() {
    python3 - "$1" "$2" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
fields = struct.unpack('>25I', data[:100])
header_size, bits, bytes_per_line = fields[0], fields[11], fields[12]
width, height, byte_order, ncolors = fields[4], fields[5], fields[7], fields[19]
if bits != 32:
    sys.exit('xwd: expected 32 bits per pixel, got %d' % bits)
pixels = data[header_size + 12 * ncolors:]
rows = []
for y in range(height):
    row = pixels[y * bytes_per_line: y * bytes_per_line + 4 * width]
    if byte_order == 1:  # most significant byte first
        row = b''.join(row[i:i + 4][::-1] for i in range(0, len(row), 4))
    rows.append(row)
open(sys.argv[2], 'wb').write(b''.join(rows))
PY
}

start_xvfb() {
    number=90
    while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
        number=$((number + 1))
        [ $number -lt 150 ] || { echo "no free X display" >&2; exit 1; }
    done
    Xvfb ":$number" -screen 0 "${WIDTH}x${HEIGHT}x24" -nolisten tcp >/dev/null 2>&1 &
    PIDS="$PIDS $!"
    export DISPLAY=":$number"
    tries=0
    until xdpyinfo >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || { echo "Xvfb did not start" >&2; exit 1; }
        sleep 0.1
    done
}

# Waits until a window of the class is mapped, then lets it draw.
wait_for_window() {
    xdotool search --sync --onlyvisible --class "$1" >/dev/null
    sleep 1
}

capture() {
    xwd -root -silent > "$TMP/frame.xwd"
    xwd_to_bgrx "$TMP/frame.xwd" "$OUT/$1.bgrx"
    echo "wrote $OUT/$1.bgrx"
}

start_xvfb

# Terminal: this project's own sources, so the frame is the same every time.
cat encoding/*.h > "$TMP/text.txt"
xterm -geometry 320x83+0+0 -bg white -fg black -e sh -c "cat '$TMP/text.txt'; sleep 600" &
TERMINAL=$!
PIDS="$PIDS $TERMINAL"
wait_for_window XTerm
capture terminal
kill $TERMINAL

# Desktop: a window manager, a coloured root and overlapping applications.
# twm's default fonts come from larger font packages; "fixed" is always there.
cat > "$TMP/twmrc" <<'RC'
TitleFont "fixed"
ResizeFont "fixed"
MenuFont "fixed"
IconFont "fixed"
IconManagerFont "fixed"
UsePPosition "on"
RandomPlacement
RC
twm -f "$TMP/twmrc" >/dev/null 2>&1 &
PIDS="$PIDS $!"
xterm -geometry 100x40+60+60 -e sh -c "ls -l /usr/bin | head -200; sleep 600" &
PIDS="$PIDS $!"
xterm -geometry 90x30+700+420 -bg '#202020' -fg '#d0d0a0' -e sh -c "cat '$TMP/text.txt'; sleep 600" &
PIDS="$PIDS $!"
xclock -geometry 260x260+1560+60 -update 1 &
PIDS="$PIDS $!"
xcalc -geometry +1300+120 >/dev/null 2>&1 &
PIDS="$PIDS $!"
xeyes -geometry 220x160+1600+800 &
PIDS="$PIDS $!"
xlogo -geometry 300x300+300+700 &
PIDS="$PIDS $!"
for class in XTerm XClock XCalc XEyes XLogo; do wait_for_window "$class"; done
xsetroot -solid '#3a6ea5'
sleep 0.5
capture desktop

# Photograph: scaled to 1920 wide, centre cut to 1080 rows.
djpeg -scale 3/4 -pnm "$PHOTO" > "$TMP/photo.ppm"
python3 - "$TMP/photo.ppm" "$OUT/photo.bgrx" "$WIDTH" "$HEIGHT" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
parts = data.split(maxsplit=4)
width, height = int(parts[1]), int(parts[2])
pixels = parts[4]
out_width, out_height = int(sys.argv[3]), int(sys.argv[4])
top, left = (height - out_height) // 2, (width - out_width) // 2
rows = []
for y in range(top, top + out_height):
    row = pixels[(y * width + left) * 3:(y * width + left + out_width) * 3]
    out = bytearray(out_width * 4)
    out[0::4], out[1::4], out[2::4] = row[2::3], row[1::3], row[0::3]
    rows.append(bytes(out))
open(sys.argv[2], 'wb').write(b''.join(rows))
PY
echo "wrote $OUT/photo.bgrx"

python3 - "$OUT" "$WIDTH" "$HEIGHT" <<'PY'
import random, sys
out, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = bytearray()
for y in range(height):
    row = bytearray(width * 4)
    row[0::4] = bytes(((x + y) * 255 // (width + height - 2)) for x in range(width))
    row[1::4] = bytes([y * 255 // (height - 1)]) * width
    row[2::4] = bytes((x * 255 // (width - 1)) for x in range(width))
    rows += row
open(out + '/gradient.bgrx', 'wb').write(rows)
random.seed(1)
noise = bytearray(random.getrandbits(8) for _ in range(width * height * 4))
noise[3::4] = bytes(width * height)
open(out + '/noise.bgrx', 'wb').write(noise)
PY
echo "wrote $OUT/gradient.bgrx $OUT/noise.bgrx"
