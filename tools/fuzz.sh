#!/bin/bash
# `make fuzz`: builds every fuzz target in the clang ASan+UBSan build, runs
# each for FUZZ_SECONDS (default 600), FUZZ_JOBS at a time (default 8), from
# its seed corpus in tests/fuzz_corpus/ and what earlier runs of this script
# found, and prints per target the runs executed and any crash with the
# input that reproduces it. Exits non-zero when a target crashed.
#
#   FUZZ_BUILD        build folder (default build-asan, configured here)
#   FUZZ_BUILD_JOBS   compile jobs (default 6)
#   FUZZ_TARGETS      names to run (default: every fuzz test CTest knows)
set -u
cd "$(dirname "$0")/.." || exit 1

SECS=${FUZZ_SECONDS:-600}
JOBS=${FUZZ_JOBS:-8}
BUILD=${FUZZ_BUILD:-build-asan}
BUILD_JOBS=${FUZZ_BUILD_JOBS:-6}

case "$SECS$JOBS" in
*[!0-9]*) echo "fuzz: FUZZ_SECONDS and FUZZ_JOBS must be whole numbers" >&2; exit 2 ;;
esac

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DHU_SANITIZE=ON >/dev/null || exit 1

# name, executable and seed folder of each fuzz test, from CTest's own list.
mapfile -t ROWS < <(/usr/bin/python3 - "$BUILD" <<'EOF'
import json, subprocess, sys
out = subprocess.check_output(["ctest", "--test-dir", sys.argv[1], "--show-only=json-v1", "-L", "fuzz"])
for t in json.loads(out)["tests"]:
    cmd = t["command"]
    dirs = [a for a in cmd[1:] if not a.startswith("-")]
    print(t["name"][len("fuzz."):], cmd[0], dirs[-1] if dirs else "")
EOF
)
if [ ${#ROWS[@]} -eq 0 ]; then
    echo "fuzz: no fuzz targets in $BUILD (they need clang)" >&2
    exit 1
fi
if [ -n "${FUZZ_TARGETS:-}" ]; then
    keep=()
    for r in "${ROWS[@]}"; do
        for want in $FUZZ_TARGETS; do
            [ "${r%% *}" = "$want" ] && keep+=("$r")
        done
    done
    ROWS=("${keep[@]}")
fi

names=()
for r in "${ROWS[@]}"; do names+=("${r%% *}"); done
cmake --build "$BUILD" -j "$BUILD_JOBS" --target "${names[@]}" || exit 1

run_one() {
    local name=$1 exe=$2 seeds=$3
    local out="$BUILD/fuzz/$name"
    mkdir -p "$out/corpus"
    # A stuck input counts as a crash after 30 s; the outer limit only
    # guards against a target that ignores its own time limit.
    timeout $((SECS + 300)) "$exe" -max_total_time="$SECS" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$seeds" >"$out/log" 2>&1
    echo $? >"$out/status"
}

echo "fuzz: ${#ROWS[@]} targets, ${SECS} s each, ${JOBS} at a time; logs in $BUILD/fuzz/NAME/log"
for r in "${ROWS[@]}"; do
    read -r name exe seeds <<<"$r"
    rm -f "$BUILD/fuzz/$name/status"
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
        wait -n
    done
    run_one "$name" "$exe" "$seeds" &
done
wait

failed=0
printf '%-28s %14s  %s\n' target runs result
for r in "${ROWS[@]}"; do
    read -r name _ _ <<<"$r"
    out="$BUILD/fuzz/$name"
    log="$out/log"
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    if [ -z "$runs" ]; then
        runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
    fi
    status=$(cat "$out/status" 2>/dev/null || echo "?")
    unit=$(grep -o 'Test unit written to .*' "$log" | tail -1 | sed 's/^Test unit written to //')
    if [ "$status" = 0 ] && [ -z "$unit" ]; then
        result="no crash"
    else
        failed=1
        why=$(grep -m1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log" |
              sed 's/^==[0-9]*== *//')
        result="CRASH (exit $status): ${why:-see $log}; reproducer: ${unit:-none written}"
    fi
    printf '%-28s %14s  %s\n' "$name" "${runs:-?}" "$result"
done
exit $failed
