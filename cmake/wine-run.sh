#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest: no debug output, and a prefix
# of the build tree's own (found beside CMakeCache.txt), never the user's.
set -euo pipefail
dir="$PWD"
while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do
    dir="$(dirname "$dir")"
done
[ -f "$dir/CMakeCache.txt" ] || dir="$PWD"
export WINEPREFIX="${RELAY_WINEPREFIX:-$dir/wine-prefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
case "$(file -b "$1" 2>/dev/null)" in
    *x86-64*) wine=wine64 ;;
    *) wine=wine ;;
esac
command -v "$wine" >/dev/null || wine=wine
exec "$wine" "$@"
