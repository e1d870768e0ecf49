# Sourced by the scripts that show a planted fault caught (faults.sh --planted,
# soak-faults.sh), after setup.sh: a throw-away copy of this tree with one
# fault applied, built.

# relay_planted_tree PATCH WORK BUILD: copies this tree's tracked files into
# WORK/NAME (NAME: the patch's file name without .patch), applies PATCH there
# and builds the copy with the command BUILD SOURCE BUILD-DIR (the copy, and
# its build/), its output in WORK/NAME.build.log. A fault that does not build
# ends the script with the log's tail. Sets relay_planted_name and
# relay_planted_copy.
relay_planted_tree() {
    local patch="$1" work="$2" build="$3"
    relay_planted_name="$(basename "$patch" .patch)"
    relay_planted_copy="$work/$relay_planted_name"
    mkdir -p "$relay_planted_copy"
    git -C "$relay_root" ls-files -z | (cd "$relay_root" && tar --null -T - -cf -) | tar -x -C "$relay_planted_copy"
    (cd "$relay_planted_copy" && patch -s -p1) <"$patch"
    if ! "$build" "$relay_planted_copy" "$relay_planted_copy/build" >"$work/$relay_planted_name.build.log" 2>&1; then
        tail -20 "$work/$relay_planted_name.build.log"
        echo "$relay_planted_name: does not build" >&2
        exit 1
    fi
}
