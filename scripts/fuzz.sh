#!/usr/bin/env bash
# Builds the fuzzers, replays their seed corpora, then fuzzes each for a
# bounded time. Usage: scripts/fuzz.sh [SECONDS-EACH]   (default 60)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
relay_setup_native clang libclang-rt-14-dev
cd "$relay_root"
seconds="${1:-60}"
cmake --preset fuzz >/dev/null
names=(copy_command_text handle_argument command_line extension_record)
# The fuzzers alone: the shared library cannot be linked with the fuzzer's
# instrumentation, whose runtime only a fuzzer's executable holds.
cmake --build --preset fuzz --target $(printf "fuzz-%s " "${names[@]//_/-}")
for name in "${names[@]}"; do
    fuzzer="build/fuzz/bin/fuzz-${name//_/-}"
    corpus="fuzz/corpus/$name"
    work="build/fuzz/corpus/$name"
    mkdir -p "$work"
    echo "== $fuzzer: replaying $corpus"
    "$fuzzer" -runs=0 "$corpus" 2>&1 | tail -1
    echo "== $fuzzer: fuzzing for ${seconds}s"
    "$fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 "$work" "$corpus" 2>&1 | tail -2
done
