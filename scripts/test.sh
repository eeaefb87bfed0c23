#!/bin/sh
# Installs what is missing, builds QUIRN twice (normal, and with
# AddressSanitizer + UBSan) and runs every test of both builds, builds the
# Debian package, checks it with lintian, installs it and checks the
# installed program, then runs every fuzz target for a bounded time
# (scripts/fuzz.sh, FUZZ_SECONDS each).
# Tests that need an X server start their own Xvfb, so no display is
# required.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

JOBS=$(nproc)
unset DISPLAY

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIRN_SANITIZE=ON -DQUIRN_BENCH=OFF
cmake --build build-asan -j "$JOBS"

# The concurrency tests once more under ThreadSanitizer (the server, the
# encoders' helper threads and worker pool, the update lock, the sockets),
# and the program itself for a few end-to-end tests.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIRN_TSAN=ON -DQUIRN_BENCH=OFF
cmake --build build-tsan -j "$JOBS" --target server_tests encoding_tests platform_tests quirnhk quirn

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
ctest --test-dir build -j "$JOBS" --output-on-failure || status=1
ctest --test-dir build-asan -j "$JOBS" --output-on-failure || status=1
# What libX11, libxcb and Qt report of their own locking (invisible to
# ThreadSanitizer) is suppressed in tests/tsan.supp; our code never is.
tsan_supp="suppressions=$PWD/tests/tsan.supp"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:$tsan_supp" QUIRN_BIN_DIR="$PWD/build-tsan/bin" \
    build-tsan/bin/server_tests --gtest_brief=1 || status=1
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:$tsan_supp" \
    build-tsan/bin/encoding_tests --gtest_brief=1 --gtest_filter='Hextile.*:ZRLE.*:Workers.*:EncodeMgrTest.*' || status=1
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:$tsan_supp" \
    build-tsan/bin/platform_tests --gtest_brief=1 --gtest_filter='RecursiveMutex.*:Queues.*:VSocket.*:ControlTest.*' || status=1
# The whole program under ThreadSanitizer with a real X server: several
# viewers coming and going, a stalled one, the clipboard both ways, the
# orderly shutdown. Its reports go to files, as not every test looks at how
# the program ended.
tsan_logs=$(mktemp -d)
TSAN_OPTIONS="second_deadlock_stack=1:$tsan_supp:log_path=$tsan_logs/quirn" QUIRN_BIN_DIR="$PWD/build-tsan/bin" \
    build/bin/e2e_tests --gtest_brief=1 --gtest_filter='UpdateTest.ThreeViewers*:UpdateTest.AViewerThatNeverReads*:UpdateTest.TerminalOutputConverges:InputEndToEnd.ClipboardTravelsBothWays:ClipboardEndToEnd.*:Lifecycle.TerminationSignal*:TlsEndToEnd.*:DamageTest.*' || status=1
for report in "$tsan_logs"/quirn.*; do
    [ -f "$report" ] || continue
    echo "ThreadSanitizer report of quirn ($report):"
    cat "$report"
    status=1
done
rm -rf "$tsan_logs"

# The Debian package, installed and checked as a user meets it. As root (CI)
# it goes into this machine with apt, which also proves that its computed
# dependencies resolve; otherwise it is unpacked into a throw-away root.
(cd build && rm -f quirn_*.deb && cpack -G DEB) || status=1
# The distribution's package checker: any error or warning fails the run
# (a tag that does not apply is overridden in the package, with its reason).
lintian --fail-on error,warning build/quirn_*.deb || status=1
if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall ./build/quirn_*.deb || status=1
    tests/installed_check.sh /usr build/bin/quirn_screencheck || status=1
else
    root=$(mktemp -d)
    dpkg-deb -x build/quirn_*.deb "$root" || status=1
    tests/installed_check.sh "$root/usr" build/bin/quirn_screencheck || status=1
    rm -rf "$root"
fi

# Last, with the machine to themselves: one target per core keeps the
# stage near FUZZ_SECONDS times the number of targets over the cores.
FUZZ_PARALLEL=${FUZZ_PARALLEL:-$JOBS} scripts/fuzz.sh || status=1
exit $status
