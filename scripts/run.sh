#!/usr/bin/env bash
# Builds the relay and runs one command through it with relay-run.
# Usage: scripts/run.sh [COMMAND [ARG...]]   (default: a short demonstration)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
relay_setup_native
cd "$relay_root"
cmake --preset release -DRELAY_BUILD_TESTS=OFF >/dev/null
cmake --build --preset release --target relay relay-run >/dev/null
if [ "$#" -eq 0 ]; then
    set -- sh -c 'echo "hello from the child, on standard output"; echo "and on standard error" >&2; uname -sr'
fi
exec build/release/bin/relay-run -- "$@"
