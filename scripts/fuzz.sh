#!/bin/sh
# Builds the libFuzzer targets with clang (build-fuzz, AddressSanitizer and
# UBSan) and runs each for a bounded time, starting from its committed seed
# corpus in fuzz/corpus/<target>/. A target that crashes, hangs or fails a
# check fails the run; its report and the input that did it (in hex) are
# printed, and the input is kept under build-fuzz/findings/<target>/.
#
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_PARALLEL  targets run at once (default 1)
#   FUZZ_TARGETS   which targets (default: every one built)
#
# Reproduce a finding with: build-fuzz/bin/<target>_fuzz <input file>
set -eu
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
FUZZ_PARALLEL=${FUZZ_PARALLEL:-1}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUIRN_FUZZ=ON -DQUIRN_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzzers

if [ -z "${FUZZ_TARGETS:-}" ]; then
    FUZZ_TARGETS=$(cd build-fuzz/bin && ls -- *_fuzz | sed 's/_fuzz$//')
fi

# Leaks are checked per input by libFuzzer itself; a crash must end the
# process at once so that the input is written.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_target() {
    target=$1
    mkdir -p "$work/$target/corpus" "$work/$target/findings"
    # New inputs go to the scratch corpus; the seeds stay as committed.
    if build-fuzz/bin/"$target"_fuzz -max_total_time="$FUZZ_SECONDS" -timeout=60 -max_len=4096 \
        -print_final_stats=1 -artifact_prefix="$work/$target/findings/" \
        "$work/$target/corpus" "fuzz/corpus/$target" >"$work/$target/log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target/log")
        echo "fuzz $target: passed, ${runs:-?} inputs in ${FUZZ_SECONDS} s"
        return 0
    fi
    echo "fuzz $target: FAILED"
    # The report: everything but the progress lines.
    grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED|RELOAD)' "$work/$target/log" | tail -n 150
    mkdir -p "build-fuzz/findings/$target"
    for input in "$work/$target/findings"/*; do
        [ -f "$input" ] || continue
        cp "$input" "build-fuzz/findings/$target/"
        echo "fuzz $target: input $(basename "$input") ($(wc -c <"$input") bytes), kept in build-fuzz/findings/$target/:"
        od -An -tx1 -v "$input"
    done
    return 1
}

status=0
running=0
for target in $FUZZ_TARGETS; do
    if [ ! -x "build-fuzz/bin/${target}_fuzz" ] || [ ! -d "fuzz/corpus/$target" ]; then
        echo "fuzz $target: no such target or no seed corpus"
        status=1
        continue
    fi
    (if run_target "$target" >"$work/$target.out" 2>&1; then echo 0; else echo 1; fi >"$work/$target.status") &
    running=$((running + 1))
    if [ "$running" -ge "$FUZZ_PARALLEL" ]; then
        wait
        running=0
    fi
done
wait
for target in $FUZZ_TARGETS; do
    [ -f "$work/$target.out" ] || continue
    cat "$work/$target.out"
    [ "$(cat "$work/$target.status")" = 0 ] || status=1
done
exit $status
