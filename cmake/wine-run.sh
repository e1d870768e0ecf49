#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest: no debug output, and a prefix
# of the build tree's own (found beside CMakeCache.txt), never the user's.
#
# With RELAY_WINE_ROOT set (scripts/windows.sh sets it), Wine is the one in
# that chroot (Wine 10, which can deliver a console Ctrl+Break), and the
# program runs under a pseudo-terminal, since Wine gives a program a console
# only when it has a terminal. Its output goes to a file inside the terminal
# (written to the console it would come wrapped in escape sequences) and is
# passed on afterwards; the exit code is the program's.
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

if [ -z "${RELAY_WINE_ROOT:-}" ]; then
    command -v "$wine" >/dev/null || wine=wine
    exec "$wine" "$@"
fi

# Debian 13's wine runs both kinds of program.
wine=wine
out="$(mktemp "$dir/wine-output.XXXXXX")"
trap 'rm -f "$out"' EXIT
inner="cd $(printf '%q' "$PWD") && exec env WINEPREFIX=$(printf '%q' "$WINEPREFIX") WINEDEBUG=-all"
inner+=" WINEDLLOVERRIDES=$(printf '%q' "$WINEDLLOVERRIDES") XDG_RUNTIME_DIR=/tmp HOME=/root $wine"
for argument in "$@"; do
    inner+=" $(printf '%q' "$argument")"
done
inner+=" >$(printf '%q' "$out") 2>&1"
status=0
SHELL=/bin/bash script -qefc "chroot $(printf '%q' "$RELAY_WINE_ROOT") /bin/bash -c $(printf '%q' "$inner")" /dev/null \
    >/dev/null </dev/null || status=$?
cat "$out"
exit "$status"
