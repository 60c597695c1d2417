#!/bin/sh
# Runs the whole test suite on a Debian 12 machine: installs what is missing, builds, tests.
set -eu
cd "$(dirname "$0")/.."

packages="build-essential cmake libcrypt-dev libgtest-dev libnss-wrapper libuid-wrapper
    ucspi-tcp xinetd stunnel4 openssl curl fetchmail mpop python3 groff-base
    clang libclang-rt-14-dev valgrind systemd"
missing=""
for package in $packages; do
    dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
        missing="$missing $package"
done
if [ -n "$missing" ]; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# BUILD_TESTING=ON: tools/demo.sh configures the same tree without the tests.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
cmake --build build -j "$(nproc)"
cd build
ctest --output-on-failure --no-tests=error -j "$(nproc)"
