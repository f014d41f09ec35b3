#!/bin/sh
# Installs the Debian packages the build, the tests and `make run` need,
# when any is missing. Runs apt-get update once before the first install.
set -e

PKGS="cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
openjdk-17-jdk-headless libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
libopencv-dev libsbc-dev libwebrtc-audio-processing-dev
bluez bluez-test-tools tshark sbc-tools python3 python3-numpy python3-opencv util-linux
python3-pyee python3-cryptography nettle-dev pkg-config sox"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then
    SUDO=sudo
fi
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
