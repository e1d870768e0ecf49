#!/usr/bin/env bash
# The Windows leg: builds the relay, the library, relay-run and the whole
# suite with the MinGW-w64 cross compilers on this machine and runs the suite
# under Wine 10, which can deliver a console Ctrl+Break to a process group
# (Debian 12's Wine 8 cannot). Wine 10 comes from Debian 13, in a chroot kept
# in the build tree between runs (build/wine10/root) and set up here when
# missing; that needs root.
# Usage: scripts/windows.sh [mingw32|mingw64 ...] [-- CTEST-ARGUMENTS]   (default: both)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$relay_root"

relay_host_packages="g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix debootstrap file bsdutils"
wine_root="$relay_root/build/wine10/root"
wine_suite=trixie

# One Windows leg at a time on a machine: the legs share the chroot, its
# mounts and the wineserver's clean-up. flock holds the lock and closes it
# before it runs this script again (-o), so that no wineserver or program
# started here inherits it and holds it past the leg's end.
wine_lock="$(dirname "$wine_root")/lock"
if [ "${RELAY_WINDOWS_LOCK:-}" != "$wine_lock" ] && command -v flock >/dev/null; then
    mkdir -p "$(dirname "$wine_lock")"
    RELAY_WINDOWS_LOCK="$wine_lock" exec flock -o "$wine_lock" "$0" "$@"
fi

# The mirror this machine's own apt sources name for Debian itself.
relay_debian_mirror() {
    local uri
    uri="$(grep -hsE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -v security | head -1)"
    [ -n "$uri" ] || uri="$(grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
                             awk '{print $2}' | grep -v security | head -1)"
    echo "$uri"
}

# Says why the leg cannot run, or nothing when it can (installing what it can).
relay_windows_unavailable() {
    local missing=()
    for package in $relay_host_packages; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    if [ "$(id -u)" -ne 0 ]; then
        echo "the Windows leg runs Wine 10 in a Debian 13 chroot, which only root can set up and enter" \
             "(run it as root${missing[*]:+; it also needs: ${missing[*]}})"
        return 0
    fi
    if [ "${#missing[@]}" -gt 0 ] && ! relay_install "${missing[@]}" 2>/dev/null; then
        echo "the Windows leg needs: ${missing[*]} (apt-get install ${missing[*]})"
    fi
}

relay_mounted=()
relay_mount() { # bind-mounts $1 at $2, remembered for the clean-up
    mkdir -p "$2"
    mountpoint -q "$2" || mount --bind "$1" "$2"
    relay_mounted+=("$2")
}

relay_wine_cleanup() {
    if [ -x "$wine_root/usr/bin/wineserver" ]; then
        for prefix in "$relay_root"/build/mingw*/wine-prefix; do
            [ -d "$prefix" ] && chroot "$wine_root" env WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
        done
        sleep 0.5
    fi
    local i
    for ((i = ${#relay_mounted[@]} - 1; i >= 0; i--)); do
        umount "${relay_mounted[$i]}" 2>/dev/null || umount -l "${relay_mounted[$i]}" 2>/dev/null || true
    done
    relay_mounted=()
}

relay_wine_enter() {
    trap relay_wine_cleanup EXIT
    relay_mount /proc "$wine_root/proc"
    relay_mount /sys "$wine_root/sys"
    relay_mount /dev "$wine_root/dev"
    relay_mount /dev/pts "$wine_root/dev/pts"
    relay_mount "$relay_root" "$wine_root$relay_root" # the same paths inside as outside
}

relay_wine_setup() {
    # Inside the chroot /usr/bin/wine is a link into its own /etc: look for it there.
    [ -f "$wine_root/.relay-ready" ] && chroot "$wine_root" test -x /usr/bin/wine && return 0
    local mirror
    mirror="$(relay_debian_mirror)"
    [ -n "$mirror" ] || { echo "relay: no Debian mirror found in this machine's apt sources" >&2; return 1; }
    echo "== setting up Wine 10 (Debian $wine_suite) in $wine_root from $mirror"
    relay_wine_cleanup
    # Never remove a tree that still has something mounted in it (a leg that
    # was killed before its clean-up): that would reach into the host's /dev.
    if findmnt -rn -o TARGET | grep -q "^$wine_root/"; then
        echo "relay: $wine_root still has mounts in it; unmount them (umount -R) and run again" >&2
        return 1
    fi
    rm -rf "$wine_root"
    mkdir -p "$wine_root"
    debootstrap --variant=minbase "$wine_suite" "$wine_root" "$mirror" >/dev/null
    relay_wine_enter
    chroot "$wine_root" sh -c 'dpkg --add-architecture i386 && apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine wine32:i386 wine64 >/dev/null'
    touch "$wine_root/.relay-ready"
}

presets=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    presets+=("$1")
    shift
done
[ "${1:-}" = "--" ] && shift
ctest_arguments=("$@")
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

relay_wine_setup
relay_wine_enter
export RELAY_WINE_ROOT="$wine_root"
echo "== Wine: $(chroot "$wine_root" wine --version 2>/dev/null)"

for preset in "${presets[@]}"; do
    echo "== Windows leg: $preset (tests under Wine 10)"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    prefix="$relay_root/build/$preset/wine-prefix"
    # One prefix of our own, made once, and one server for the whole run.
    chroot "$wine_root" env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        XDG_RUNTIME_DIR=/tmp HOME=/root wineboot -i >/dev/null 2>&1 || true
    chroot "$wine_root" env WINEPREFIX="$prefix" wineserver -p 2>/dev/null || true
    ctest --preset "$preset" "${ctest_arguments[@]}"
    (cd "build/$preset" && cpack -G ZIP >/dev/null && ls -1 relay-*.zip)
    chroot "$wine_root" env WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
done
