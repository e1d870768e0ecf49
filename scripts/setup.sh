# Sourced by the other scripts: installs what a fresh Debian 12 machine lacks
# for a native build, when it can (root with apt-get), or says what to install.
set -euo pipefail

relay_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

relay_missing_packages() {
    local missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    command -v g++ >/dev/null || missing+=(g++)
    [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
    command -v prlimit >/dev/null || missing+=(util-linux)
    command -v valgrind >/dev/null || missing+=(valgrind)
    command -v scdoc >/dev/null || missing+=(scdoc) # the manual pages
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    echo "${missing[@]:-}"
}

relay_apt_updated=0
relay_install() {
    [ "$#" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "relay: missing packages: $*; install them (apt-get install $*) and run again" >&2
        return 1
    fi
    if [ "$relay_apt_updated" -eq 0 ]; then
        apt-get update -qq
        relay_apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

relay_setup_native() {
    # shellcheck disable=SC2046
    relay_install $(relay_missing_packages "$@")
}
