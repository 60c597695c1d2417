#!/bin/sh
# Runs the whole test suite on a Debian 12 machine: installs what is missing, builds, tests.
set -eu
cd "$(dirname "$0")/.."

tools/install-packages.sh build-essential cmake libcrypt-dev libgtest-dev \
    libnss-wrapper libuid-wrapper ucspi-tcp ipsvd xinetd stunnel4 openssl curl fetchmail mpop \
    python3 groff-base clang libclang-rt-14-dev valgrind systemd \
    haproxy fail2ban daemontools runit iproute2 strace mutt passwd debhelper lintian gdb \
    devscripts glusterfs-server glusterfs-client nftables python3-systemd ucspi-unix

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)"
cat build/tests/system/load-figures.txt

# The Debian package: built from a copy of the sources, lintian, installed, a login
# through the installed files, purged.
tools/package-test.sh

# Second pass: the whole suite against AddressSanitizer and UndefinedBehaviorSanitizer.
# The servers write their reports into build-asan/sanitizer-reports, which must stay empty.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DZODERAZA_SANITIZE=ON
cmake --build build-asan -j "$(nproc)"
rm -f build-asan/sanitizer-reports/*
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$(nproc)"
if [ -n "$(ls build-asan/sanitizer-reports)" ]; then
    cat build-asan/sanitizer-reports/*
    exit 1
fi

# Third pass: each libFuzzer target (clang) on its kept regression inputs, then fuzzing
# for a bounded time from its seed corpus.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DZODERAZA_FUZZ=ON
cmake --build build-fuzz -j "$(nproc)" --target fuzz_session fuzz_arguments fuzz_streaming \
    fuzz_proxy_header
ctest --test-dir build-fuzz --output-on-failure --no-tests=error -j "$(nproc)" -R '^fuzz_'
cat build-fuzz/fuzz/*.run/summary
