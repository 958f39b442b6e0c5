#!/usr/bin/env bash
# Reads a built LV2 bundle with Debian's lilv tools (host code we did not write) and checks
# what a host sees: the plug-in URI, its name, its latency port and its parameters, with lilv
# reading the bundle without a complaint.
# usage: lv2check.sh <bundle folder> <uri> <name> <parameter count>
set -euo pipefail
bundle="$1"; uri="$2"; name="$3"; count="$4"
export LV2_PATH="$(dirname "$bundle")"
errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT

echo "== lv2ls"
# Here-strings, not pipes: grep -q leaves at its first match, and under pipefail a writer still
# writing into the closed pipe would fail the check.
list="$(lv2ls)"
echo "$list"
grep -qx "$uri" <<<"$list"
echo "== lv2info $uri"
info="$(lv2info "$uri" 2>"$errors")"
if [ -s "$errors" ]; then
    echo "lilv reports:"; cat "$errors"; exit 1
fi
echo "$info" | grep -E 'Name:|Class:|Has latency|Required Features|Symbol:' | sed 's/^\s*/  /'
grep -q "Name: *$name\$" <<<"$info"
grep -q "Has latency: *yes" <<<"$info"
params="$(grep -c 'a lv2:Parameter' "$bundle/dsp.ttl")"
echo "  parameters in dsp.ttl: $params"
[ "$params" -eq "$count" ]

# A host sends a scale point's value as the parameter's plain value: every enumeration runs from
# lv2:minimum to lv2:maximum in rising steps.
awk '
    /^plug:/ { name = $1; n = 0; lo = ""; hi = "" }
    $1 == "lv2:minimum" { lo = $2 + 0 }
    $1 == "lv2:maximum" { hi = $2 + 0 }
    $1 == "rdf:value" { v[n++] = $2 + 0 }
    / \.$/ {
        if (n > 0) {
            bad = (lo == "" || hi == "" || v[0] != lo || v[n - 1] != hi)
            for (i = 1; i < n; ++i) if (v[i] <= v[i - 1]) bad = 1
            if (bad) { printf "  %s: scale points %s..%s outside its range %s..%s\n", name, v[0], v[n - 1], lo, hi; failed = 1 }
            enums++; points += n
        }
        n = 0
    }
    END { printf "  enumerations: %d with %d scale points\n", enums, points; exit failed }
' "$bundle/dsp.ttl"
