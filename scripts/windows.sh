#!/usr/bin/env bash
# The Windows leg: builds the relay, the library, relay-run and the whole
# suite with the MinGW-w64 cross compilers and runs the suite under Wine.
# Usage: scripts/windows.sh [mingw32|mingw64 ...]   (default: both)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$relay_root"

relay_windows_packages="g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 file"

# Says why the leg cannot run, or nothing when it can (installing what it can).
relay_windows_unavailable() {
    local missing=()
    for package in $relay_windows_packages; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
        relay_apt_updated=0
        if relay_install "${missing[@]}" 2>/dev/null; then
            return 0
        fi
    fi
    echo "the Windows leg needs: ${missing[*]} (dpkg --add-architecture i386; apt-get install ${missing[*]})"
}

presets=("$@")
[ "${#presets[@]}" -eq 0 ] && presets=(mingw32 mingw64)

reason="$(relay_windows_unavailable)"
if [ -n "$reason" ]; then
    if [ "${CI:-}" = "true" ]; then
        echo "relay: $reason; CI requires the Windows leg" >&2
        exit 1
    fi
    echo "relay: skipping the Windows leg: $reason"
    exit 0
fi

for preset in "${presets[@]}"; do
    echo "== Windows leg: $preset (tests under Wine)"
    cmake --preset "$preset" >/dev/null
    export WINEPREFIX="$relay_root/build/$preset/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # One prefix of our own and one server for the whole run, ended after it.
    wineboot -i >/dev/null 2>&1 || true
    wineserver -p 2>/dev/null || true
    trap 'WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true' EXIT
    cmake --build --preset "$preset"
    ctest --preset "$preset"
    (cd "build/$preset" && cpack -G ZIP >/dev/null && ls -1 relay-*.zip)
    wineserver -k 2>/dev/null || true
    trap - EXIT
done
