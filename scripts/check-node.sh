#!/usr/bin/env bash
# The Node package relay-console-parent (node/). First the addon's source:
# the project's warnings, clang-tidy and cppcheck, and its Windows code
# compiled with MinGW-w64 (no Windows Node is here to build it against).
# Then the package as a user gets it:
# 1. npm pack in node/ (its prepack copies the relay's and the library's
#    sources into node/deps, which git ignores);
# 2. npm install ./TARBALL into an empty project: node-addon-api comes from
#    the npm registry, and the package's install step builds the relay and
#    the addon there with node-gyp against the system's Node headers;
# 3. the package's node --test tests against that install, from a folder
#    that holds no other relay, once with each driver: the poll driver
#    (the default on POSIX) and the thread driver (Windows' own, chosen here
#    with RELAY_NODE_DRIVER=thread);
# 4. the README's Node parent, run as written, from that project, with each
#    driver.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
node_packages=()
command -v node >/dev/null || node_packages+=(nodejs)
command -v npm >/dev/null || node_packages+=(npm)
if command -v node >/dev/null; then
    # A system Node's headers (nodesource's nodejs brings them; Debian's are in libnode-dev).
    [ -f "$(dirname "$(readlink -f "$(command -v node)")")/../include/node/node_api.h" ] || node_packages+=(libnode-dev)
fi
relay_setup_native make g++ g++-mingw-w64-x86-64-posix python3 "${node_packages[@]}"
cd "$relay_root"
scratch="$relay_root/build/node-check"
rm -rf "$scratch"
mkdir -p "$scratch/project" "$scratch/run"
export npm_config_audit=false npm_config_fund=false npm_config_update_notifier=false

echo "-- the addon's own source: the project's warnings as errors, clang-tidy and cppcheck where installed"
addon_includes=(-I include -I parent/include -I parent/src -isystem "$(dirname "$(readlink -f "$(command -v node)")")/../include/node")
(cd node && npm install --silent --ignore-scripts --no-save --no-package-lock >/dev/null)
addon_sources=(node/src/*.cpp)
addon_flags=(-std=c++17 -DNAPI_VERSION=8 -DNAPI_CPP_EXCEPTIONS -DNODE_ADDON_API_DISABLE_DEPRECATED
             -isystem node/node_modules/node-addon-api "${addon_includes[@]}")
g++ -fsyntax-only -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wcast-qual -Werror \
    "${addon_flags[@]}" "${addon_sources[@]}"
if command -v clang-tidy >/dev/null; then
    clang-tidy --quiet --warnings-as-errors='*' "${addon_sources[@]}" -- "${addon_flags[@]}" 2>/dev/null
fi
if command -v cppcheck >/dev/null; then
    cppcheck --quiet --error-exitcode=1 --enable=warning,portability --inline-suppr --std=c++17 \
        -I include -I parent/include -I parent/src "${addon_sources[@]}"
fi

echo "-- the addon's Windows code (the thread driver, the relay beside the addon), compiled with MinGW-w64"
# What node-gyp defines for an addon on Windows (Node's common.gypi and
# node-gyp's addon.gypi, node-addon-api's exceptions), with the project's
# warnings: no Windows Node is here to build against, so this shows that the
# Windows path compiles, not that it runs.
for source in "${addon_sources[@]}"; do
    x86_64-w64-mingw32-g++-posix -c -o /dev/null -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wcast-qual -Werror \
        -DWIN32 -D_CRT_SECURE_NO_DEPRECATE -D_CRT_NONSTDC_NO_DEPRECATE -D_HAS_EXCEPTIONS=1 -DUSING_UV_SHARED=1 \
        -DUSING_V8_SHARED=1 -DBUILDING_NODE_EXTENSION -DNODE_GYP_MODULE_NAME=relay_node "${addon_flags[@]}" "$source"
done
if command -v clang-tidy >/dev/null; then
    # clang-tidy of the same code, with MinGW-w64's headers and C++ library.
    mingw_gcc="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")"
    clang-tidy --quiet --warnings-as-errors='*' "${addon_sources[@]}" -- --target=x86_64-w64-mingw32 \
        -DWIN32 -D_HAS_EXCEPTIONS=1 -DBUILDING_NODE_EXTENSION -isystem "$mingw_gcc/include/c++" \
        -isystem "$mingw_gcc/include/c++/x86_64-w64-mingw32" -isystem /usr/x86_64-w64-mingw32/include \
        "${addon_flags[@]}" 2>/dev/null
fi

echo "-- npm pack"
tarball="$(cd node && npm pack --silent --pack-destination "$scratch")"
echo "$tarball"

echo "-- npm install ./$tarball into an empty project (builds the relay and the addon there)"
# node-gyp would download Node's headers into its devdir: it must not.
(cd "$scratch/project" && npm_config_devdir="$scratch/gyp-devdir" npm install --silent --no-save "../$tarball" >/dev/null)
[ ! -e "$scratch/gyp-devdir" ] || { echo "check-node: node-gyp fetched headers into $scratch/gyp-devdir" >&2; exit 1; }
package="$scratch/project/node_modules/relay-console-parent"
[ -x "$package/build/Release/relay" ] && [ -f "$package/build/Release/relay_node.node" ] || {
    echo "check-node: the install did not build the relay and the addon in $package/build/Release" >&2
    exit 1
}

echo "-- node --test, against the installed package, with the poll driver"
(cd "$scratch/run" && RELAY_NODE_PACKAGE="$package" node --test "$relay_root"/node/test/*.test.js "$relay_root"/node/test/*.test.mjs)
echo "-- node --test, against the installed package, with the thread driver"
(cd "$scratch/run" && RELAY_NODE_DRIVER=thread RELAY_NODE_PACKAGE="$package" node --test "$relay_root"/node/test/*.test.js "$relay_root"/node/test/*.test.mjs)

echo "-- the README's Node parent, from the project"
section="$(sed -n '/^## The Node package$/,/^## /p' README.md)"
echo "$section" | sed -n '/^```js$/,/^```$/p' | sed '1,1d;/^```$/,$d' > "$scratch/project/parent.js"
[ -s "$scratch/project/parent.js" ] || { echo "no Node parent found in the README" >&2; exit 1; }
mkdir -p "$scratch/project/demo"
printf 'all:\n\t@echo compiling; echo a warning >&2; echo done\n' > "$scratch/project/demo/Makefile"
expected="make: Entering directory '$scratch/project/demo'
compiling
a warning
done
make: Leaving directory '$scratch/project/demo'
outputEnded 0
watching
aborted SIGINT"
for driver in poll thread; do
    echo "(the $driver driver)"
    output="$(cd "$scratch/project" && RELAY_NODE_DRIVER=$driver node parent.js)"
    echo "$output"
    [ "$output" = "$expected" ] || { echo "the README's Node parent did not show its commands' output and endings" >&2; exit 1; }
done
echo "node: the packed package installs, builds and passes"
