#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer (gcc) in build-asan/ and runs it
# through tools/run-tests.sh. Any report fails the run: from a test program, from a process it starts (the emulator,
# a child test), or a leak. LeakSanitizer runs without suppressions: Qt, fontconfig and D-Bus leave nothing it
# reports in this suite, so every leak it finds is ours. UBSan suppresses one fault of Qt's (tools/ubsan.supp).
# Extra arguments go to ctest.
#   tools/run-sanitizers.sh [-R NAME ...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
here=$(pwd)
build=${BREVION_ASAN_BUILD:-$here/build-asan}
jobs=${BREVION_JOBS:-$(nproc)}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# -O1 keeps the build and the run quick and the stacks exact.
flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVION_WERROR=$werror \
        -DBREVION_BENCH=OFF -DBREVION_FUZZ=OFF \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
cmake --build "$build" --parallel "$jobs"

# Every report also goes to a file below reports/, so that one from a process whose exit status no test looks at (the
# emulator) still fails the run. Options already in ASAN_OPTIONS / UBSAN_OPTIONS come last and win,
# e.g. ASAN_OPTIONS=fast_unwind_on_malloc=0 for allocation stacks through Qt's frames.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
common="halt_on_error=1:abort_on_error=0:exitcode=66:log_path=$reports/report:log_exe_name=1"
export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="$common:print_stacktrace=1:suppressions=$here/tools/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

status=0
tools/run-tests.sh "$build" "$@" || status=$?
# UBSan writes to stderr whatever log_path says, and a test may pass along the stderr of a process it started.
pattern='runtime error:|ERROR: (AddressSanitizer|LeakSanitizer)|SUMMARY: (AddressSanitizer|UndefinedBehaviorSanitizer)'
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -qE "$pattern" "$log"; then
    echo "Sanitizer reports in the test output:" >&2
    grep -E -B2 -A25 "$pattern" "$log" >&2
    status=1
fi
if compgen -G "$reports/*" >/dev/null; then
    echo "Sanitizer reports:" >&2
    for f in "$reports"/*; do
        echo "== $(basename "$f")" >&2
        cat "$f" >&2
    done
    status=1
fi
exit $status
