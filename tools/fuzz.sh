#!/usr/bin/env bash
# Builds the fuzz harnesses of the readers of outside data (clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz, then runs each for the given number of seconds,
# starting from what the plug-ins write and from the inputs of earlier findings. A finding stops
# the script with the harness's report; its input lands in build-fuzz/findings.
# usage: tools/fuzz.sh [seconds per reader, default 20] [more libFuzzer options, e.g. -jobs=4 -workers=4]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
seconds="${1:-20}"
shift || true

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIZZER_FUZZ=ON \
    -DBRIZZER_PLUGINS=OFF -DBRIZZER_TESTS=OFF -DBRIZZER_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$jobs"

rm -rf build-fuzz/seeds
build-fuzz/tests/fuzz/fuzz_seeds build-fuzz/seeds
mkdir -p build-fuzz/findings build-fuzz/logs

# A smaller quarantine and no malloc fill keep the runs fast; leaks are checked per input.
export ASAN_OPTIONS="quarantine_size_mb=64:max_malloc_fill_size=0:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for reader in state_text:StateText saved_state:SavedState preset_file:PresetFile spring_files:SpringFiles; do
    name="${reader%%:*}"
    harness="build-fuzz/tests/fuzz/fuzz_${reader##*:}"
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    inputs=("$corpus" "build-fuzz/seeds/$name")
    [ -d "tests/fuzz/regressions/$name" ] && inputs+=("tests/fuzz/regressions/$name")
    log="build-fuzz/logs/$name.log"
    echo "== fuzzing the $name reader for ${seconds} s"
    if ! "$harness" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
        -dict="tests/fuzz/$name.dict" -artifact_prefix="build-fuzz/findings/$name-" "$@" "${inputs[@]}" \
        >"$log" 2>&1; then
        grep -v 'JUCE Assertion' "$log" | tail -60
        echo "fuzzing the $name reader found a fault; the input is in build-fuzz/findings"
        exit 1
    fi
    grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$log" | sed 's/^/  /'
done
