#!/usr/bin/env bash
# Shows that the soak catches faults: applies each planted fault
# (tests/soak/faults/*.patch) to a throw-away copy of this tree, builds the
# relay, the test child and the soak there, runs the soak's seeds on it, and
# says which seeds caught it. A fault that no seed catches fails the script.
# Not part of the test command; the product's build never sees the patches.
# Usage: scripts/soak-faults.sh [--seeds FIRST COUNT] [PATCH ...]
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/planted.sh"
cd "$relay_root"

build_for_soak() {
    local source="$1" build="$2"
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_BENCH=OFF &&
        cmake --build "$build" --target relay relay-test-child relay-soak
}

first=1
count=240
if [ "${1:-}" = "--seeds" ]; then
    first="$2"; count="$3"; shift 3
fi
patches=("$@")
[ "${#patches[@]}" -gt 0 ] || patches=(tests/soak/faults/*.patch)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
missed=0
for patch in "${patches[@]}"; do
    relay_planted_tree "$patch" "$work" build_for_soak
    name="$relay_planted_name"
    copy="$relay_planted_copy"
    bin="$copy/build/bin"
    # The seeds in slices side by side, as ctest runs them.
    jobs=4
    per=$(( (count + jobs - 1) / jobs ))
    for ((j = 0; j < jobs; j++)); do
        "$bin/relay-soak" --relay "$bin/relay" --child "$bin/relay-test-child" \
            --seeds $(( first + j * per )) "$per" >"$copy/soak-$j.out" 2>&1 &
    done
    wait || true
    caught="$(cat "$copy"/soak-*.out | sed -n 's/^FAILED seed \([0-9]*\):.*/\1/p' | sort -n | tr '\n' ' ')"
    first_problem="$(cat "$copy"/soak-*.out | grep -m1 '^  ' | sed 's/^  //' || true)"
    if [ -n "$caught" ]; then
        echo "$name: caught by $(echo "$caught" | wc -w) of $count runs: seeds $caught"
        echo "    e.g. $first_problem"
    else
        echo "$name: NOT caught by seeds $first to $(( first + count - 1 ))"
        missed=1
    fi
    rm -rf "$copy"
done
exit "$missed"
