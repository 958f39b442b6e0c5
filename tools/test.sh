#!/usr/bin/env bash
# Checks the sources' format; builds what the tests run in Release and runs every test; then builds
# the tests again with AddressSanitizer and UndefinedBehaviorSanitizer and runs them; then gives
# each reader of outside data a short fuzzing pass (tools/fuzz.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
bash tools/deps.sh
# Every source follows .clang-format; the check takes seconds, so it goes first.
bash tools/format.sh --check

# The hosted editor tests need an X server with a window manager: a private Xvfb and matchbox.
for n in $(seq 91 120); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
Xvfb "$display" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "${wm_pid:-}" "$xvfb_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
DISPLAY="$display" matchbox-window-manager -use_titlebar no >/dev/null 2>&1 &
wm_pid=$!
DISPLAY="$display" bash tests/host/wait-for-manager.sh
export BRIZZER_HOST_DISPLAY="$display"

# Only what the tests run is built; many tests wait on their window, their host or the message
# loop, so the suite runs twice as many at once as there are cores.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
cmake --build build -j "$jobs" --target brizzer_test_programs
ctest --test-dir build --output-on-failure -j "$((2 * jobs))" -LE full

# What hosts see of the built bundles: lilv's reading of the LV2 bundles, and the hosted
# product's parameters and latency.
if [ -x build/tests/plugin_host_tests ]; then
    ctest --test-dir build -R lv2info -V | grep -E '^[0-9]+: ' | sed 's/^[0-9]*: //'
    build/tests/plugin_host_tests --gtest_filter='HostedBrizzer.*:HostedTessarin.*' 2>&1 | grep -v 'JUCE Assertion'
fi

# The sanitizer run shares its build with the fuzz harnesses (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer): one more build of the framework instead of two.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIZZER_FUZZ=ON \
    -DBRIZZER_TESTS=ON -DBRIZZER_PLUGINS=OFF -DBRIZZER_BENCH=OFF "${launcher[@]}"
cmake --build build-fuzz -j "$jobs" --target brizzer_test_programs
# The portable twins' second pass ran in the Release suite above; here it would double the time.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-fuzz --output-on-failure -j "$((2 * jobs))" -LE "slow|full|framework_ub|portable"

bash tools/fuzz.sh 20
