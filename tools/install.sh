#!/usr/bin/env bash
# Main job: install what is needed, build the plug-ins in Release and install them into the
# user's plug-in folders.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$root"
bash tools/deps.sh

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBRIZZER_TESTS=OFF -DBRIZZER_BENCH=OFF "${launcher[@]}"
cmake --build build-release -j "$jobs"

vst3_dir="$HOME/.vst3"
lv2_dir="$HOME/.lv2"
mkdir -p "$vst3_dir" "$lv2_dir"
for target in ViduBrizzer Tessarin; do
    base="build-release/${target}_artefacts/Release"
    [ -d "$base" ] || continue
    for bundle in "$base"/VST3/*.vst3; do
        rm -rf "$vst3_dir/$(basename "$bundle")" && cp -r "$bundle" "$vst3_dir/"
        echo "Installed $vst3_dir/$(basename "$bundle")"
    done
    for bundle in "$base"/LV2/*.lv2; do
        rm -rf "$lv2_dir/$(basename "$bundle")" && cp -r "$bundle" "$lv2_dir/"
        echo "Installed $lv2_dir/$(basename "$bundle")"
    done
    for app in "$base"/Standalone/*; do
        echo "Standalone: $root/$app"
    done
done
