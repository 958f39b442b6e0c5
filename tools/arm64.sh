#!/usr/bin/env bash
# Cross-builds the engine, modules and product libraries and their tests for arm64 with Debian's
# cross compiler and arm64 packages, and runs the tests under qemu-user. Not part of
# tools/test.sh: under emulation the suite takes far longer than CI's budget.
#
#   tools/arm64.sh            build and run the tests (ctest arguments may follow, e.g. -R Fast)
#   tools/arm64.sh --syntax   only compile every unit of modules/, platform/, engine/ and product/
#                             for aarch64 with the native build's flags, and check that every
#                             symbol the native objects define is defined for aarch64 too where
#                             a unit needs it (needs build/compile_commands.json and the native
#                             objects)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
jobs="${BRIZZER_JOBS:-3}"

if [ "${1:-}" = "--syntax" ]; then
    python3 - "$root" "$jobs" <<'PY'
import json, os, shlex, subprocess, sys, tempfile, concurrent.futures as cf
root, jobs = sys.argv[1], int(sys.argv[2])
units = {}
for c in json.load(open(root + '/build/compile_commands.json')):
    if any(c['file'].startswith(f'{root}/{d}/') for d in ('modules', 'platform', 'engine', 'product')):
        units.setdefault(c['file'], c)
scratch = tempfile.mkdtemp()
def check(item):
    index, unit = item
    args, skip, native = ['aarch64-linux-gnu-g++'], False, None
    for a in shlex.split(unit['command'])[1:]:
        if skip: skip, native = False, os.path.join(unit['directory'], a); continue
        if a == '-o': skip = True; continue
        if a == '-c' or a.startswith('-march') or a.startswith('-mtune'): continue
        args.append(a)
    out = f'{scratch}/{index}.o'
    r = subprocess.run(args + ['-c', '-o', out], cwd=unit['directory'], capture_output=True, text=True)
    return unit['file'], r.returncode, r.stderr, out, native
def symbols(path, undefined):
    flag = ['--undefined-only'] if undefined else ['--defined-only']
    r = subprocess.run(['nm', '-P', *flag, path], capture_output=True, text=True)
    return {l.split()[0] for l in r.stdout.splitlines() if l.strip()}
failed, objects = 0, []
with cf.ThreadPoolExecutor(jobs) as pool:
    for f, rc, err, out, native in pool.map(check, enumerate(units.values())):
        if rc:
            failed += 1
            print('FAIL', f[len(root) + 1:], *[l for l in err.splitlines() if 'error' in l][:3], sep='\n  ')
        else:
            objects.append((f, out, native))
# A function defined only under one architecture's branch links natively and fails for aarch64:
# what our native objects define, some aarch64 object must define wherever a unit calls it.
ours = set().union(*(symbols(n, False) for _, _, n in objects if n and os.path.exists(n)))
defined = set().union(*(symbols(o, False) for _, o, _ in objects))
for f, out, _ in objects:
    missing = sorted((symbols(out, True) & ours) - defined)
    if missing:
        failed += 1
        names = subprocess.run(['c++filt'], input='\n'.join(missing), capture_output=True, text=True).stdout
        print('UNDEFINED for aarch64 in', f[len(root) + 1:], *names.splitlines()[:5], sep='\n  ')
print(f'{len(units) - failed} of {len(units)} units compile and link their own symbols for aarch64')
sys.exit(1 if failed else 0)
PY
    exit
fi

# The native tools (CMake, ccache, the framework's package and its helper).
bash tools/deps.sh
# The cross compiler, the emulator, and the arm64 builds of what the native build links; the
# build's own generators run under the emulator and need the arm64 C++ runtime too.
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
dpkg --print-foreign-architectures | grep -qx arm64 || { $sudo_cmd dpkg --add-architecture arm64; $sudo_cmd apt-get update -qq; }
packages=(g++-aarch64-linux-gnu qemu-user libsimde-dev libstdc++6:arm64
    libfftw3-dev:arm64 libgtest-dev:arm64 libfreetype-dev:arm64 libfontconfig-dev:arm64 libx11-dev:arm64
    libxext-dev:arm64 libxinerama-dev:arm64 libxrandr-dev:arm64 libxcursor-dev:arm64 libxrender-dev:arm64
    libasound2-dev:arm64 libpng-dev:arm64 libjpeg-dev:arm64)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p build-arm64
cat > build-arm64/toolchain.cmake <<'CMAKE'
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Debian's multiarch layout: arm64 libraries beside the native ones, headers shared.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
CMAKE
export PKG_CONFIG_LIBDIR=/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig
# The framework's package is architecture-independent source plus its native helper tool, which
# runs on the build machine.
juce_dir="$(dirname "$(find /usr/lib/*/cmake -name JUCEConfig.cmake -path '*JUCE-7*' | head -1)")"
cmake -S . -B build-arm64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/build-arm64/toolchain.cmake" \
    -DJUCE_DIR="$juce_dir" -DBRIZZER_PLUGINS=OFF -DBRIZZER_BENCH=OFF "${launcher[@]}"
cmake --build build-arm64 -j "$jobs" --target brizzer_tests
# Emulation makes every wall-clock figure of merit many times longer than on the machine itself.
export BRIZZER_EMULATION_SLOWDOWN=20
# The stored render holds the native compiler's rounding on x86 (label slow); the display tests
# need an X server; the rest runs under the emulator.
ctest --test-dir build-arm64 --output-on-failure -j "$jobs" -LE "slow|full|host|portable" \
    -E "on_display|snapshots|lifecycle_stress" --timeout 1800 "$@"
