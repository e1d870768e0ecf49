#!/usr/bin/env bash
# The Python package relay, installed both ways and tested from there:
# 1. cmake --install into a scratch prefix (then moved elsewhere: the package
#    finds its library and relay beside itself), used through PYTHONPATH from
#    PREFIX/lib/relay/python, the folder the README names;
# 2. pip install --no-build-isolation of python/, offline, into a venv made
#    with Debian's python3 -m venv --system-site-packages (which sees Debian's
#    setuptools and wheel); the build runs CMake for the library and the relay;
# and the README's Python parent, and its one-line check, run as written
# against the first install.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
relay_setup_native python3-venv python3-pip python3-setuptools python3-wheel make
cd "$relay_root"
scratch="$relay_root/build/python-check"
tests="$relay_root/python/tests"
rm -rf "$scratch"
mkdir -p "$scratch/run"

run_tests() { # PYTHON PACKAGE-DIR [ENV...]: the tests, from a folder that holds no other relay
    local python="$1" package="$2"
    shift 2
    (cd "$scratch/run" && env "$@" RELAY_TEST_PACKAGE_DIR="$package" \
        "$python" -m unittest discover -s "$tests" -t "$tests")
}

echo "-- from cmake --install, through PYTHONPATH"
cmake --preset release -DRELAY_BUILD_TESTS=OFF -DRELAY_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release >/dev/null
cmake --install build/release --prefix "$scratch/installed-here" >/dev/null
mv "$scratch/installed-here" "$scratch/prefix"
run_tests python3 "$scratch/prefix/lib/relay/python/relay" PYTHONPATH="$scratch/prefix/lib/relay/python"

echo "-- the README's Python parent, from the cmake install"
section="$(sed -n '/^## The Python package$/,/^## /p' README.md)"
echo "$section" | sed -n '/^```python$/,/^```$/p' | sed '1,1d;/^```$/,$d' > "$scratch/run/parent.py"
one_line="$(echo "$section" | grep -o "python3 -c 'import relay; .*'$")"
[ -s "$scratch/run/parent.py" ] && [ -n "$one_line" ] || { echo "no Python parent found in the README" >&2; exit 1; }
mkdir -p "$scratch/run/demo"
printf 'all:\n\t@echo compiling; echo a warning >&2; echo done\n' > "$scratch/run/demo/Makefile"
output="$(cd "$scratch/run" && PYTHONPATH="$scratch/prefix/lib/relay/python" python3 parent.py)"
echo "$output"
expected="make: Entering directory '$scratch/run/demo'
compiling
a warning
done
make: Leaving directory '$scratch/run/demo'
OUTPUT_ENDED 0"
[ "$output" = "$expected" ] || { echo "the README's Python parent did not show its command's output and ending" >&2; exit 1; }
output="$(cd "$scratch/run" && PYTHONPATH="$scratch/prefix/lib/relay/python" bash -euc "$one_line")"
[ "$output" = 0 ] || { echo "the README's one-line check printed $output, not the exit code 0" >&2; exit 1; }

echo "-- from pip install --no-build-isolation, offline, in a venv"
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
(cd "$scratch/run" && "$scratch/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation \
    "$relay_root/python")
package="$(cd "$scratch/run" && "$scratch/venv/bin/python" -c 'import os, relay; print(os.path.dirname(relay.__file__))')"
case "$package" in
    "$scratch/venv/"*) ;;
    *) echo "check-python: the venv imports relay from $package, not from its own site-packages" >&2; exit 1 ;;
esac
run_tests "$scratch/venv/bin/python" "$package"
echo "python: both installs pass"
