#!/bin/sh
# Builds what the benchmark needs, runs draxo_bench (docs/benchmark.md and
# docs/benchmark.csv) and plots docs/benchmark.png.
#   scripts/bench.sh [BUILD_DIR] [draxo_bench options]
# BUILD_DIR is the native build tree (default build/native); the DLL under
# wine comes from build/win32, built here when wine and the cross compiler
# are there (draxo_bench --no-wine leaves it out).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
[ $# -gt 0 ] && shift
win32=$root/build/win32
cd "$root"
if command -v wine >/dev/null && command -v i686-w64-mingw32-g++-posix >/dev/null; then
  cmake --preset win32 >/dev/null
  cmake --build --preset win32
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAXO_WIN32_DIR="$win32"
else
  cmake "$build" >/dev/null # picks up bench/ in a tree configured before it existed
fi
cmake --build "$build" -j2 --target draxo_bench
"$build/bin/draxo_bench" --out "$root/docs" "$@"
/usr/bin/python3 "$root/bench/plot.py" "$root/docs/benchmark.csv" "$root/docs/benchmark.png"
