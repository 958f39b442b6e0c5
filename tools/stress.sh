#!/usr/bin/env bash
# The long lifecycle stress run (tests/LifecycleStressTests.cpp) under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer: instances of both plug-ins created, prepared,
# run, saved, restored, shown and destroyed on many threads at once. Not part of CI: the
# ThreadSanitizer build of the framework alone takes about a quarter of an hour on two cores.
#
#   bash tools/stress.sh [tsan|asan|both] [cycles] [threads]
#
# The sanitizer builds go to build-tsan and build-fuzz (the latter is the one tools/test.sh uses).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
which="${1:-both}"
cycles="${2:-1200}"
threads="${3:-8}"
build_jobs="${STRESS_BUILD_JOBS:-$jobs}"

# Editors go on screen where there is a display (the hosted tests' X server, or the one we run in);
# headless otherwise.
if [ -n "${BRIZZER_HOST_DISPLAY:-}" ]; then export DISPLAY="$BRIZZER_HOST_DISPLAY"; fi
if [ -n "${DISPLAY:-}" ]; then export BRIZZER_TESTS_KEEP_DISPLAY=1; fi

run() {
    local dir="$1"
    echo "== $dir: $cycles cycles on $threads threads, display: ${DISPLAY:-none}"
    BRIZZER_STRESS_CYCLES="$cycles" BRIZZER_STRESS_THREADS="$threads" \
        ctest --test-dir "$dir" -L stress --output-on-failure
}

if [ "$which" = tsan ] || [ "$which" = both ]; then
    CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIZZER_SANITIZE=thread \
        -DBRIZZER_TESTS=ON -DBRIZZER_PLUGINS=OFF -DBRIZZER_BENCH=OFF "${launcher[@]}"
    cmake --build build-tsan -j "$build_jobs" --target lifecycle_stress
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run build-tsan
fi

if [ "$which" = asan ] || [ "$which" = both ]; then
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIZZER_FUZZ=ON \
        -DBRIZZER_TESTS=ON -DBRIZZER_PLUGINS=OFF -DBRIZZER_BENCH=OFF "${launcher[@]}"
    cmake --build build-fuzz -j "$build_jobs" --target lifecycle_stress
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run build-fuzz
fi
