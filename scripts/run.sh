#!/bin/sh
# Builds QUIRN if needed and runs it on $DISPLAY. Without a display it starts a
# private virtual one (Xvfb, a window manager and a terminal) and shares that.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

# Commands for a running copy (quirn -kill, ...) go straight through.
[ $# -gt 0 ] && exec build/bin/quirn "$@"

XVFB=""
QUIRN=""
# A background job of a script ignores Ctrl-C, so it is passed on by hand.
trap '[ -n "$QUIRN" ] && kill $QUIRN 2>/dev/null && wait $QUIRN; [ -n "$XVFB" ] && kill $XVFB 2>/dev/null; exit 130' INT TERM
trap '[ -n "$XVFB" ] && kill $XVFB 2>/dev/null' EXIT
if [ -z "${DISPLAY:-}" ]; then
    Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>/tmp/quirn-display.$$ 2>/dev/null &
    XVFB=$!
    for _ in $(seq 50); do [ -s /tmp/quirn-display.$$ ] && break; sleep 0.1; done
    DISPLAY=":$(cat /tmp/quirn-display.$$)"; export DISPLAY
    rm -f /tmp/quirn-display.$$
    twm >/dev/null 2>&1 &
    xterm >/dev/null 2>&1 &
    echo "sharing the private display $DISPLAY"
fi
profile="${XDG_CONFIG_HOME:-$HOME/.config}/quirn/quirn.ini"
setting() { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//p" "${2:-$profile}" 2>/dev/null | tail -1; }
# An administrator key: the machine-wide file's value wins over the user's.
machine="${XDG_CONFIG_DIRS:-/etc/xdg}"
machine="${machine%%:*}/quirn/quirn.ini"
admin_setting() { value=$(setting "$1" "$machine"); echo "${value:-$(setting "$1")}"; }

if [ -z "$(setting Password)" ] && [ -t 0 ]; then
    printf 'No password is set, so QUIRN refuses every viewer. Set one now? [Y/n] '
    read -r answer
    case $answer in [nN]*) ;; *) build/bin/quirnpasswd || true ;; esac
fi

# Where the log goes: a relative name lives in the state folder.
log=$(setting LogFilename)
case $log in
    /*) ;;
    *) log="${XDG_STATE_HOME:-$HOME/.local/state}/quirn/${log:-quirn.log}" ;;
esac
skip=0
[ "$(setting LogAppend)" = 1 ] && [ -f "$log" ] && skip=$(stat -c %s "$log")

build/bin/quirn &
QUIRN=$!
# Say where viewers connect, as soon as QUIRN has said it in its log.
for _ in $(seq 100); do
    kill -0 $QUIRN 2>/dev/null || break
    lines=$(tail -c +$((skip + 1)) "$log" 2>/dev/null | grep -E "listening|cannot be accepted|http://" || true)
    if [ -n "$lines" ]; then
        echo "$lines" | sed 's/^\[[0-9]*\] //'
        case $lines in
            *"on :: port"*|*0.0.0.0*) echo "this machine's addresses: $(hostname -I 2>/dev/null || echo unknown)" ;;
        esac
        # A viewer on this machine is refused unless loop-back is allowed.
        port=$(echo "$lines" | sed -n 's/.*listening for RFB viewers on .* port \([0-9]*\).*/\1/p' | head -1)
        if [ -n "$port" ]; then
            case "$(admin_setting AllowLoopback) $(admin_setting LoopbackOnly)" in
                [1-9]*|*" "[1-9]*)
                    echo "a viewer on this machine connects to 127.0.0.1 port $port (loop-back is allowed:"
                    echo "any local user's viewer gets in with the password)" ;;
                *)  file=$profile
                    [ -n "$(setting AllowLoopback "$machine")" ] && file=$machine
                    echo "to test from this machine, set AllowLoopback=1 under [QX_QUIRND] in $file,"
                    echo "start QUIRN again and connect to 127.0.0.1 port $port; that lets any local"
                    echo "user's viewer in with the password" ;;
            esac
        fi
        break
    fi
    sleep 0.1
done
echo "log: $log"
wait $QUIRN
