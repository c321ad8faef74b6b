#!/usr/bin/env bash
# Builds the fuzz preset and runs each libFuzzer target for a bounded time
# on a scratch copy of its seed corpus (the committed one is never
# changed). Exits non-zero when a target finds a crash or does not run.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]
#
#   scripts/fuzz.sh            12 s per target, as scripts/test.sh runs it
#   scripts/fuzz.sh 600        the long run: 10 minutes a target (50 minutes, two at a time)
#   scripts/fuzz.sh 600 fuzz_gateway_set    one target
#
# Crashing inputs land in build/fuzz/fuzz-artifacts/<target>/, each run's
# log in build/fuzz/fuzz-logs/<target>.log; the summary line of each
# target gives libFuzzer's coverage (cov: edges, ft: features).
set -uo pipefail

all=(
    # the driver
    fuzz_parser fuzz_init_file fuzz_receive fuzz_write_value
    # the host side
    fuzz_host_input fuzz_program_file fuzz_wire_trace fuzz_gateway_config fuzz_gateway_set
    fuzz_sparkplug_command
)

seconds=${1:-12}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [SECONDS_PER_TARGET [TARGET...]]" >&2
    exit 2
fi
shift $(($# > 0 ? 1 : 0))
targets=("${@:-${all[@]}}")
for t in "${targets[@]}"; do
    if ! [[ " ${all[*]} " == *" $t "* ]]; then
        echo "$0: no fuzz target $t (targets: ${all[*]})" >&2
        exit 2
    fi
done

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# DRAXO_FUZZ_BUILD: a build tree configured with DRAXO_FUZZ on (clang),
# used as it is; scripts/test.sh passes its sanitize tree, which carries the
# targets, so that the host side is not compiled once more for them.
if [[ -n ${DRAXO_FUZZ_BUILD:-} ]]; then
    build=$(cd "$DRAXO_FUZZ_BUILD" && pwd) || exit 1
    grep -q '^DRAXO_FUZZ:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null || {
        echo "$0: $DRAXO_FUZZ_BUILD is not a build tree with DRAXO_FUZZ=ON" >&2
        exit 2
    }
else
    build=$root/build/fuzz
    cmake --preset fuzz >/dev/null || exit 1
fi

built=$SECONDS
cmake --build "$build" -j2 --target "${targets[@]}" || exit 1
echo "fuzz targets built in $((SECONDS - built)) s"

# The targets make their working directories under TMPDIR; one that
# crashed cannot remove its own, so all of them go when the script ends.
# Memory-backed where there is /dev/shm: each input writes a file.
if [[ -d /dev/shm && -w /dev/shm ]]; then
    scratch=$(mktemp -d /dev/shm/draxo-fuzz-run.XXXXXX)
else
    scratch=$(mktemp -d "$build/fuzz-tmp.XXXXXX")
fi
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

# One target's run; its report (one line, more when it failed) goes to
# its own file, printed in order once every target is done.
fuzz_one() {
    local t=$1
    local corpus=$build/fuzz-corpus/$t
    local artifacts=$build/fuzz-artifacts/$t
    local log=$build/fuzz-logs/$t.log
    local report=$build/fuzz-logs/$t.report
    rm -rf "$corpus" "$artifacts" "$report" "$build/fuzz-logs/$t.rc"
    mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
    cp "$root/fuzz/corpus/$t"/* "$corpus"/

    # Absolute paths throughout: the targets work in a temporary directory
    # of their own.
    local start rc elapsed execs rate cov status
    start=$(date +%s)
    "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1
    rc=$?
    elapsed=$(($(date +%s) - start))

    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    status=passed
    [[ $rc -eq 0 ]] || status=FAILED
    {
        printf '%-20s %s: %s executions (%s/s), %s, %d s\n' "$t" "$status" "${execs:-?}" \
            "${rate:-?}" "${cov:-cov: ?}" "$elapsed"
        if [[ $rc -ne 0 ]]; then
            grep -E 'check failed|ERROR: |SUMMARY: |^    #[0-9]+ .* in draxo' "$log" | head -20 |
                sed 's/^/    /'
            for a in "$artifacts"/*; do
                [[ -e $a ]] && echo "    input: $a"
            done
            echo "    log: $log"
        fi
    } >"$report"
    echo "$rc" >"$build/fuzz-logs/$t.rc"
}

# Each target is one process on one core: as many run at once as there
# are cores, two at most (DRAXO_FUZZ_JOBS overrides), each for its full
# time.
jobs=${DRAXO_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    jobs=1
elif [[ -z ${DRAXO_FUZZ_JOBS:-} && $jobs -gt 2 ]]; then
    jobs=2
fi
for t in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do
        wait -n
    done
    fuzz_one "$t" &
done
wait

passed=0
failed=0
for t in "${targets[@]}"; do
    if [[ $(cat "$build/fuzz-logs/$t.rc" 2>/dev/null) == 0 ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
    cat "$build/fuzz-logs/$t.report" 2>/dev/null || echo "$t: no report"
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
