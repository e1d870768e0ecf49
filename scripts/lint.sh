#!/usr/bin/env bash
# clang-tidy and cppcheck over the project's own sources (native build's
# compile commands). Any finding fails.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
relay_setup_native clang-tidy cppcheck
cd "$relay_root"
cmake --preset debug >/dev/null
# The library's sources but the Windows platform file, which the MinGW build compiles.
library=()
for file in parent/src/*.cpp; do
    [ "$file" = parent/src/platform_windows.cpp ] || library+=("$file")
done
sources=(src/*.cpp src/platform/posix/*.cpp "${library[@]}" parent/c/*.cpp tools/relay_run.cpp tools/relay_run_posix.cpp)
clang-tidy -p build/debug --quiet "${sources[@]}"
cppcheck --quiet --error-exitcode=1 --enable=warning,portability --inline-suppr --std=c++17 \
    -I src -I include -I src/platform/common -I src/platform/posix -I parent/include -I parent/src src src/platform/posix \
    "${library[@]}" parent/c/*.cpp tools/relay_run.cpp tools/relay_run_posix.cpp
echo "lint: clean"
