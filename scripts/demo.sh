#!/usr/bin/env bash
# The demo on a fresh Debian 12 machine: installs what the demo needs (a
# compiler, CMake, two header libraries; no wine, no cross compiler, no
# test tools), builds draxo, the driver and the simulator in the native
# tree and runs `draxo demo` against the simulator.
# Arguments go to `draxo demo`, e.g. scripts/demo.sh --seconds 20
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/install-deps.sh demo
# A tree made by scripts/test.sh is used as it is; a new one leaves the
# tests out, which need more packages.
if [ ! -f build/native/CMakeCache.txt ]; then
  cmake --preset native -DBUILD_TESTING=OFF
fi
cmake --build --preset native --target draxo_tool
exec build/native/bin/draxo demo "$@"
