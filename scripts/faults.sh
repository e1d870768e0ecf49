#!/usr/bin/env bash
# The fault matrix (tests/faults/faults.py): the relay, and the library's side
# of a run, with one system call at a time made to fail (strace's injection),
# in every scenario, each run judged against what the relay and the library
# promise. Needs strace and ptrace; where it cannot trace, says so and skips.
#
# Usage: scripts/faults.sh                  the whole matrix (the figures in docs/faults-and-soak.md)
#        scripts/faults.sh --bounded        the test command's part of it
#        scripts/faults.sh --one SIDE SCENARIO PARENT CALL ERRNO WHEN
#                                           one case, told in full (a failure's reproduction)
#        scripts/faults.sh --planted [PATCH ...]
#                                           applies each planted fault (tests/faults/planted/*.patch)
#                                           to a throw-away copy of this tree and shows that the
#                                           bounded matrix catches it; one it misses fails the script
# Other options go to faults.py (--jobs N, --side relay|parent). The matrix runs
# on a release build of its own (build/faults, made here): its relay is linked
# statically, so the calls are the relay's own, not the dynamic loader's.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$(dirname "${BASH_SOURCE[0]}")/planted.sh"
relay_setup_native strace
cd "$relay_root"

build_for_faults() {
    local source="$1" build="$2"
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=ON -DRELAY_BUILD_BENCH=OFF >/dev/null &&
        cmake --build "$build" --target relay relay-test-child relay-fault-driver relay-run >/dev/null
}

if [ "${1:-}" = "--planted" ]; then
    shift
    patches=("$@")
    [ "${#patches[@]}" -gt 0 ] || patches=(tests/faults/planted/*.patch)
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    # What the tree fails without a planted fault (faults still open) is not
    # a planted fault's catch: only runs that fail with the patch and pass
    # without it count.
    build_for_faults "$relay_root" "$relay_root/build/faults"
    status=0
    python3 tests/faults/faults.py --bin "$relay_root/build/faults/bin" --bounded >"$work/unpatched.out" 2>&1 || status=$?
    if [ "$status" -eq 77 ]; then
        cat "$work/unpatched.out"
        exit 77
    fi
    failing() { sed -n 's/^\(FAILED [^:]*\):.*/\1/p' "$1" | sort -u; }
    failing "$work/unpatched.out" >"$work/unpatched.failing"
    missed=0
    for patch in "${patches[@]}"; do
        relay_planted_tree "$patch" "$work" build_for_faults
        name="$relay_planted_name"
        copy="$relay_planted_copy"
        status=0
        python3 "$copy/tests/faults/faults.py" --bin "$copy/build/bin" --bounded >"$work/$name.out" 2>&1 || status=$?
        if [ "$status" -eq 77 ]; then
            cat "$work/$name.out"
            exit 77
        fi
        failing "$work/$name.out" | comm -23 - "$work/unpatched.failing" >"$work/$name.caught"
        caught="$(wc -l <"$work/$name.caught")"
        if [ "$caught" -gt 0 ]; then
            echo "$name: caught by $caught runs of the bounded matrix that pass without it"
            echo "    e.g. $(grep -m1 -F "$(head -1 "$work/$name.caught")" "$work/$name.out")"
        else
            echo "$name: NOT caught"
            tail -5 "$work/$name.out"
            missed=1
        fi
        rm -rf "$copy"
    done
    exit "$missed"
fi

build_for_faults "$relay_root" "$relay_root/build/faults"
exec python3 tests/faults/faults.py --bin "$relay_root/build/faults/bin" "$@"
