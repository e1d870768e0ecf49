#!/usr/bin/env bash
# The soak's long form: many runs of new seeds, spread over the cores, against
# the native release build (the test command runs a fixed seed set instead).
# Usage: scripts/soak.sh [--runs N] [--seed FIRST] [--jobs J] [--preset PRESET]
#   --runs   how many runs in all (default 1000)
#   --seed   the first seed (default: a new one each time, printed)
#   --jobs   how many soak processes side by side (default: the cores)
#   --preset the build to soak (default release; debug and sanitize work too)
# A failing seed is printed with its scenario; replay it alone with
#   build/PRESET/bin/relay-soak --relay build/PRESET/bin/relay \
#       --child build/PRESET/bin/relay-test-child --seeds SEED 1 --verbose
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$relay_root"

runs=1000
seed=$(( ($(date +%s%N) / 1000) % 4000000000 + 1000000 ))
jobs="$(nproc)"
preset=release
while [ "$#" -gt 0 ]; do
    case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --preset) preset="$2"; shift 2 ;;
    *) echo "usage: scripts/soak.sh [--runs N] [--seed FIRST] [--jobs J] [--preset PRESET]" >&2; exit 2 ;;
    esac
done

cmake --preset "$preset" -DRELAY_BUILD_TESTS=ON >/dev/null  # another script may have turned them off
cmake --build --preset "$preset" --target relay relay-test-child relay-soak >/dev/null
bin="build/$preset/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== soak: $runs runs from seed $seed, $jobs at a time, $preset build, $(nproc) cores"
started=$(date +%s)
per=$(( (runs + jobs - 1) / jobs ))
pids=()
for ((j = 0; j < jobs; j++)); do
    first=$(( seed + j * per ))
    count=$(( runs - j * per < per ? runs - j * per : per ))
    [ "$count" -gt 0 ] || break
    "$bin/relay-soak" --relay "$bin/relay" --child "$bin/relay-test-child" --seeds "$first" "$count" \
        >"$work/$j.out" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
took=$(( $(date +%s) - started ))
cat "$work"/*.out | grep -v '^soak: ' || true
failed=$(cat "$work"/*.out | grep -c '^FAILED' || true)
echo "== soak: $runs runs from seed $seed, $failed failed, ${took} s wall on $(nproc) cores ($jobs at a time)"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
