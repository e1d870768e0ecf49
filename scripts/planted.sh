# Sourced by the scripts that show a planted fault caught (faults.sh --planted,
# soak-faults.sh), after setup.sh: a throw-away copy of this tree with one
# fault applied, built.

# relay_planted_tree PATCH WORK BUILD: copies this tree's tracked files into
# WORK/NAME (NAME: the patch's file name without .patch), applies PATCH there
# and builds the copy with the command BUILD SOURCE BUILD-DIR (the copy, and
# its build/), its output in WORK/NAME.build.log. A patch applies exactly or
# not at all: its hunks may have moved (an offset), but not their context
# (no fuzz, which can put a fault where it no longer means what it did, or
# plant a different one), and a hunk that reads as reversed or applied
# already is no match either. A patch that does not apply, and a fault that
# does not build, end the script, naming it (with patch's word on each hunk,
# or the log's tail). Sets relay_planted_name and relay_planted_copy.
relay_planted_tree() {
    local patch="$1" work="$2" build="$3"
    relay_planted_name="$(basename "$patch" .patch)"
    relay_planted_copy="$work/$relay_planted_name"
    mkdir -p "$relay_planted_copy"
    git -C "$relay_root" ls-files -z | (cd "$relay_root" && tar --null -T - -cf -) | tar -x -C "$relay_planted_copy"
    local applies
    if ! applies="$(patch -d "$relay_planted_copy" -p1 --fuzz=0 --forward --batch --dry-run 2>&1 <"$patch")"; then
        sed 's/^/    /' <<<"$applies" >&2
        echo "$relay_planted_name: does not apply to this tree ($patch): remake it against the code as it stands" >&2
        exit 1
    fi
    patch -d "$relay_planted_copy" -s -p1 --fuzz=0 --forward --batch <"$patch"
    if ! "$build" "$relay_planted_copy" "$relay_planted_copy/build" >"$work/$relay_planted_name.build.log" 2>&1; then
        tail -20 "$work/$relay_planted_name.build.log"
        echo "$relay_planted_name: does not build" >&2
        exit 1
    fi
}
