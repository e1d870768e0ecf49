#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, the same suite
# under the sanitizers, and the Windows builds under Wine where they can run.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
# Debian's Python with venv, pip, setuptools and wheel: for the Python package's two installs.
relay_setup_native python3-venv python3-pip python3-setuptools python3-wheel
cd "$relay_root"

echo "== native suite (debug)"
cmake --workflow --preset debug

echo "== fault injection: the bounded part of the fault matrix (scripts/faults.sh for all of it)"
# 77: strace cannot trace here (no ptrace); faults.sh has said so.
scripts/faults.sh --bounded || [ "$?" -eq 77 ]

echo "== clang-tidy and cppcheck"
scripts/lint.sh

echo "== native suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --workflow --preset sanitize

echo "== install: the parent library as a CMake package"
scripts/check-install.sh

echo "== Python: the package from cmake --install and from pip install in a venv"
scripts/check-python.sh

echo "== Debian: the packages built, linted, installed into a clean Debian 12 root, used there and purged"
scripts/check-deb.sh

echo "== Node: the package packed, installed into an empty project, built and tested there"
scripts/check-node.sh

echo "== fuzzers: seed corpora replayed, then a minute each"
scripts/fuzz.sh "${RELAY_FUZZ_SECONDS:-60}"

echo "== Windows: 32-bit and 64-bit builds, the suite under Wine"
scripts/windows.sh

echo "all tests passed"
