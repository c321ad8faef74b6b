#!/bin/sh
# Builds the native tree if needed and runs gateway_bench: reads per second
# through the gateway beside draxo poll, the latency from a change in the
# simulator to its MQTT message, and CPU and memory of a gateway with 8
# lines. Writes its section of docs/benchmark.md (between the gateway
# markers) and leaves the rest of that file alone.
#   scripts/bench-gateway.sh [gateway_bench options, e.g. --seconds 20]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/native
"$root/scripts/install-deps.sh"
[ -f "$build/CMakeCache.txt" ] || cmake --preset native -S "$root"
cmake --build "$build" --target gateway_bench draxo_tool draxo korvan rexsim
"$build/bin/gateway_bench" --out "$root/docs" "$@"
# JSON against Sparkplug B on the same line (its own markers), when built.
if cmake --build "$build" --target sparkplug_bench 2>/dev/null; then
  "$build/bin/sparkplug_bench" --out "$root/docs" "$@"
fi
