#!/usr/bin/env bash
# Reads a built LV2 bundle with Debian's lilv tools (host code we did not write) and checks
# what a host sees: the plug-in URI, its name, its latency port and its parameters.
# usage: lv2check.sh <bundle folder> <uri> <name> <parameter count>
set -euo pipefail
bundle="$1"; uri="$2"; name="$3"; count="$4"
export LV2_PATH="$(dirname "$bundle")"

echo "== lv2ls"
lv2ls | tee /dev/stderr | grep -qx "$uri"
echo "== lv2info $uri"
info="$(lv2info "$uri")"
echo "$info" | grep -E 'Name:|Class:|Has latency|Required Features|Symbol:' | sed 's/^\s*/  /'
echo "$info" | grep -q "Name: *$name\$"
echo "$info" | grep -q "Has latency: *yes"
params="$(grep -c 'a lv2:Parameter' "$bundle/dsp.ttl")"
echo "  parameters in dsp.ttl: $params"
[ "$params" -eq "$count" ]
