#!/usr/bin/env bash
# Formats the project's C++ sources with the repository's .clang-format, or with --check lists
# the files that differ from it and fails. The formatter is pinned: another major version lays
# some constructs out differently.
# usage: tools/format.sh [--check]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
formatter=clang-format-14
# The tracked sources; a copy without git history takes the same folders' files.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h' ':!:resources/**')
else
    mapfile -t files < <(find bench editor engine engine_editor modules platform product support tests tools \
        -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
fi
if [ "${1:-}" = --check ]; then
    differing=()
    for f in "${files[@]}"; do
        "$formatter" --style=file "$f" | cmp -s - "$f" || differing+=("$f")
    done
    if [ ${#differing[@]} -gt 0 ]; then
        printf 'differs from .clang-format: %s\n' "${differing[@]}"
        echo "run tools/format.sh to format them"
        exit 1
    fi
    echo "every source follows .clang-format"
else
    "$formatter" --style=file -i "${files[@]}"
fi
