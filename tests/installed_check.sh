#!/bin/sh
# Checks an installed QUIRN the way a user meets it, from a folder far from
# the build tree:
#   tests/installed_check.sh PREFIX SCREENCHECK
# PREFIX is where it is installed (/usr for the package), SCREENCHECK our
# test viewer as a program (build/bin/quirn_screencheck). It validates the
# desktop entry, the systemd user unit and the man pages, then starts the
# installed quirn on a private Xvfb, connects a viewer that must see the
# screen exactly, and ends quirn with `quirn -kill`.
set -eu
prefix=${1:?usage: installed_check.sh PREFIX SCREENCHECK}
screencheck=${2:?usage: installed_check.sh PREFIX SCREENCHECK}
case $screencheck in /*) ;; *) screencheck=$PWD/$screencheck ;; esac
quirn=$prefix/bin/quirn

fail() { echo "installed check: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/quirn-installed-XXXXXX)
xvfb=""
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
cd "$work"

echo "== files"
for file in bin/quirn bin/quirnpasswd lib/quirn/libquirnplatform.so lib/quirn/libquirnhk.so lib/quirn/libquirnui.so \
            share/applications/quirn.desktop share/icons/hicolor/scalable/apps/quirn.svg \
            share/icons/hicolor/48x48/apps/quirn.png lib/systemd/user/quirn.service \
            share/man/man1/quirn.1.gz share/man/man1/quirnpasswd.1.gz \
            share/doc/quirn/copyright share/doc/quirn/changelog.Debian.gz; do
    [ -e "$prefix/$file" ] || fail "missing $prefix/$file"
done
desktop-file-validate "$prefix/share/applications/quirn.desktop" || fail "desktop entry rejected"
# Without a running user manager, verify needs a runtime folder of its own;
# the unit's Documentation= must resolve to the installed page.
MANPATH=$prefix/share/man XDG_RUNTIME_DIR=$work systemd-analyze --user verify "$prefix/lib/systemd/user/quirn.service" ||
    fail "systemd user unit rejected"
grep -q "^ExecStart=$quirn\$" "$prefix/lib/systemd/user/quirn.service" || fail "unit does not start $quirn"
# The pages are compressed; man reads them as they are, groff after gunzip.
for page in quirn quirnpasswd; do
    file=$prefix/share/man/man1/$page.1.gz
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $page: $warnings"
    warnings=$(gzip -dc "$file" | groff -ww -z -man 2>&1)
    [ -z "$warnings" ] || fail "groff $page: $warnings"
done
# What a user looks up in the page must be there.
for topic in QuerySetting QueryTimeout AuthHosts AllowLoopback "TRAY ICON" "PROPERTIES NOTEBOOK"; do
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$prefix/share/man/man1/quirn.1.gz" 2>/dev/null | grep -q "$topic" ||
        fail "man quirn says nothing of $topic"
done

echo "== command line"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_DIRS="$work/machine"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Answered without a display and without a running copy.
( unset DISPLAY; "$quirn" --help | grep -q "quirn -kill" ) || fail "quirn --help"
( unset DISPLAY; "$quirn" --version | grep -q "^quirn [0-9]" ) || fail "quirn --version"
"$prefix/bin/quirnpasswd" --help | grep -q "usage: quirnpasswd" || fail "quirnpasswd --help"
echo "checkpw1" | "$prefix/bin/quirnpasswd" >/dev/null || fail "quirnpasswd could not store a password"

echo "== serving"
Xvfb -displayfd 5 -screen 0 640x480x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
DISPLAY=":$(cat "$work/display")"; export DISPLAY
# The port is the first free one from 5900 (other tests may hold some); the
# log says which.
printf '[QX_QUIRND]\nLoopbackOnly=1\nHTTPConnect=0\n' >> "$XDG_CONFIG_HOME/quirn/quirn.ini"
"$quirn" >"$work/output" 2>&1 &
server=$!
log="$XDG_STATE_HOME/quirn/quirn.log"
port=""
for _ in $(seq 300); do
    port=$(sed -n 's/.*listening for RFB viewers on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$log" 2>/dev/null | tail -1)
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
[ -n "$port" ] || fail "quirn did not start listening: $(cat "$work/output" "$log" 2>/dev/null)"
[ ! -e "$work/quirn.log" ] || fail "the log landed in the working folder"
[ "$(stat -c %a "$XDG_STATE_HOME/quirn")" = 700 ] || fail "state folder is not private"
echo "quirn listens on port $port"

"$screencheck" "$DISPLAY" "$port" checkpw1 || fail "the viewer does not see the screen"

# Without a tray the widgets are loaded when a window is first opened.
grep -q libquirnui.so "/proc/$server/maps" && fail "the widgets were loaded without anything to show"
"$quirn" -about || fail "quirn -about found no running copy"
for _ in $(seq 100); do grep -q libquirnui.so "/proc/$server/maps" && break; sleep 0.1; done
grep -q "$prefix/lib/quirn/libquirnui.so" "/proc/$server/maps" ||
    fail "the About box did not load the installed widgets: $(cat "$work/output" "$log" 2>/dev/null)"

"$quirn" -kill || fail "quirn -kill found no running copy"
status=""
for _ in $(seq 200); do
    if ! kill -0 "$server" 2>/dev/null; then
        wait "$server" && status=0 || status=$?
        break
    fi
    sleep 0.1
done
[ -n "$status" ] || fail "quirn -kill did not end the server"
server=""
[ "$status" = 0 ] || fail "quirn ended with status $status"
echo "installed check: passed"
