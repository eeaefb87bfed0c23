#!/bin/sh
# Installs the Debian packages QUIRN needs to build, test and run, skipping
# those already present.
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config git
libomnithread4-dev libomniorb4-dev libx11-dev libxext-dev libxdamage-dev
libxfixes-dev libxtst-dev libxrandr-dev zlib1g-dev
libgtest-dev libgmock-dev libbenchmark-dev
xvfb xdotool x11-apps x11-utils x11-xserver-utils xclip xterm twm
xfonts-base xfonts-75dpi
qt6-base-dev qt6-qpa-plugins trayer
desktop-file-utils systemd man-db groff-base dpkg-dev file"

missing=""
for package in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
