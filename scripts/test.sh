#!/usr/bin/env bash
# The whole test suite, as CI runs it: the packages, the 32-bit Windows
# build, the native build with the tests under wine wired to it, and every
# test. Exits non-zero on the first failure. At the end, and on a failure
# too, it prints how long each stage took.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

started=$SECONDS
stage=""
stage_started=$SECONDS
split=()

end_stage() {
    if [[ -n $stage ]]; then
        split+=("$(printf '%-22s %s' "$stage" "$(mmss $((SECONDS - stage_started)))")")
    fi
    stage=""
}
mmss() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
# step NAME WHAT: a new stage, timed under NAME.
step() {
    end_stage
    stage=$1
    stage_started=$SECONDS
    printf '\n==> %s\n' "$2"
}
summary() {
    local rc=$?
    end_stage
    printf '\n==> time by stage%s\n' "$([[ $rc -eq 0 ]] || echo " (stopped by a failure)")"
    printf '    %s\n' "${split[@]}"
    printf '    %-22s %s\n' "total" "$(mmss $((SECONDS - started)))"
}
trap summary EXIT

step packages "packages"
scripts/install-deps.sh
command -v wine >/dev/null || { echo "wine is not on PATH: the tests under wine cannot run" >&2; exit 1; }

step "win32 build" "win32: DRAXO.dll, KORVAN.dll, draxo.exe and the wine test host"
cmake --preset win32
cmake --build --preset win32

step "native build" "native: libdraxo.so, libkorvan.so, draxo, rexsim and the tests"
# Line tables only (DRAXO_LINE_TABLES): a third less compiling, and every
# backtrace and sanitizer report still names file and line.
cmake --preset native -DBUILD_TESTING=ON -DDRAXO_LINE_TABLES=ON -DDRAXO_WIN32_DIR="$root/build/win32"
cmake --build --preset native

# Most tests wait on a line, a pty or a broker, not on the processor (the
# longest, e2e.programs.RoundTrip, keeps a core busy 5 % of its time): here,
# where nothing else runs, six at a time. The presets keep to two for a
# machine that is shared. The timing tests of the simulator still run alone.
jobs=${DRAXO_TEST_JOBS:-6}

step "native tests" "tests: unit, end-to-end, linkage and under wine"
ctest --preset native --parallel "$jobs"

step "sanitize build" "sanitize: the libraries, tools, tests and fuzz targets under ASan and UBSan"
# The fuzz targets are built in this tree (both are clang with ASan and
# UBSan), so that the host side is compiled once for the two.
cmake --preset sanitize -DDRAXO_LINE_TABLES=ON -DDRAXO_FUZZ=ON
cmake --build --preset sanitize

step "sanitize tests" "sanitize: the unit and Linux end-to-end suites under ASan and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset sanitize --parallel "$jobs"

step "fuzz run" "fuzz: each target run for a short bounded time"
DRAXO_FUZZ_BUILD=build/sanitize scripts/fuzz.sh "${DRAXO_FUZZ_SECONDS:-12}"

end_stage
printf '\n==> all tests passed\n'
