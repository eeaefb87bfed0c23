#!/bin/sh
# Installs the Debian packages QUIRN needs to build, test and run, skipping
# those already present.
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config git
libomnithread4-dev libomniorb4-dev libx11-dev libx11-xcb-dev libxext-dev libxdamage-dev
libxfixes-dev libxtst-dev libxrandr-dev zlib1g-dev libgnutls28-dev libturbojpeg0-dev
libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-14-dev gdb
xvfb xserver-xorg-core xserver-xorg-video-dummy xdotool x11-apps x11-utils x11-xserver-utils xclip xterm twm
xfonts-base xfonts-75dpi
qt6-base-dev qt6-qpa-plugins trayer
openjdk-17-jdk-headless openjdk-17-jre
chromium nodejs
desktop-file-utils systemd man-db groff-base dpkg-dev lintian file iproute2 util-linux"

missing=""
for package in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $package"
    fi
done
# A Node.js from elsewhere brings its own npm, which Debian's npm conflicts with.
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "installing:$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi

# The browser viewer's inflate library and the headless-browser driver of its
# tests come from the npm registry, into tools/web/node_modules (not in git);
# the build copies the inflate library from there into the build tree.
WEB_TOOLS="$(dirname "$0")/../tools/web"
if [ ! -f "$WEB_TOOLS/node_modules/.package-lock.json" ] ||
   [ "$WEB_TOOLS/package-lock.json" -nt "$WEB_TOOLS/node_modules/.package-lock.json" ]; then
    (cd "$WEB_TOOLS" && npm ci --no-audit --no-fund)
fi
