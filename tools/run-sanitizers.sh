#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer (gcc) in build-asan/ and runs it
# through tools/run-tests.sh. Any report fails: from a test program, from a process it starts (the emulator, a
# child test), or from a leak of our own. Extra arguments go to ctest.
#   tools/run-sanitizers.sh [-R NAME ...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
here=$(pwd)
build=${BREVION_ASAN_BUILD:-$here/build-asan}
jobs=${BREVION_JOBS:-$(nproc)}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVION_WERROR=$werror \
        -DBREVION_BENCH=OFF -DBREVION_FUZZ=OFF \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
cmake --build "$build" --parallel "$jobs"

# Every report is also written below reports/, so that one from a process whose exit status no test looks at
# still fails the run.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:suppressions=$here/tools/ubsan.supp:log_path=$reports/ubsan"
export LSAN_OPTIONS="suppressions=$here/tools/lsan.supp:print_suppressions=0"

status=0
tools/run-tests.sh "$build" "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
    echo "Sanitizer reports:" >&2
    for f in "$reports"/*; do
        echo "== $(basename "$f")" >&2
        cat "$f" >&2
    done
    status=1
fi
exit $status
