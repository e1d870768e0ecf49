#!/usr/bin/env bash
# Builds the release configuration and prints the benchmark's table.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
relay_setup_native
cd "$relay_root"
cmake --preset release -DRELAY_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target relay-bench >/dev/null
exec build/release/bin/relay-bench
