#!/bin/sh
# Installs what is missing, builds QUIRN twice (normal, and with
# AddressSanitizer + UBSan) and runs every test of both builds. Tests that
# need an X server start their own Xvfb, so no display is required.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

JOBS=$(nproc)
unset DISPLAY

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIRN_SANITIZE=ON -DQUIRN_BENCH=OFF
cmake --build build-asan -j "$JOBS"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
ctest --test-dir build -j "$JOBS" --output-on-failure || status=1
ctest --test-dir build-asan -j "$JOBS" --output-on-failure || status=1
exit $status
