#!/usr/bin/env bash
# Builds the release configuration and prints the benchmark's tables: the
# relay's (relay-bench), the parent library's (relay-parent-bench) and the
# Python package's (bench/python_bench.py, the package from the build tree)
# and, where Node is installed, the Node package's (bench/node_bench.js, the
# package built in node/, both drivers).
# RELAY_BENCH_RELAY=PATH measures another relay in every table.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
relay_setup_native
cd "$relay_root"
cmake --preset release -DRELAY_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target relay-bench relay-parent-bench relay_python relay-run relay-bulk-copier >/dev/null
build/release/bin/relay-bench
build/release/bin/relay-parent-bench
package=build/release/python
if [ -n "${RELAY_BENCH_RELAY:-}" ]; then
    # The package as built, with the relay under test beside its files.
    scratch="$(mktemp -d)"
    trap 'rm -rf "$scratch"' EXIT
    cp -r build/release/python/relay "$scratch/relay"
    cp "$RELAY_BENCH_RELAY" "$scratch/relay/relay"
    package="$scratch"
fi
PYTHONPATH="$package" python3 bench/python_bench.py "${RELAY_BENCH_BULK_MIB:-64}"
python3 bench/relay_run_bench.py build/release/bin "${RELAY_BENCH_BULK_MIB:-64}"
if command -v node >/dev/null && command -v npm >/dev/null; then
    (cd node && npm install --silent --no-save --no-package-lock >/dev/null)
    node bench/node_bench.js "${RELAY_BENCH_NODE_MIB:-256}" node
fi
