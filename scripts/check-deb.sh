#!/usr/bin/env bash
# The Debian packages: built with dpkg-buildpackage from a copy of the tree
# (build/deb, offline), checked with lintian (no errors, no warnings), then
# installed with apt into a clean Debian 12 root (a chroot made here with
# mmdebstrap, its tarball kept in build/deb-root between runs) and used
# there as a Debian user would: relay-run from /usr/bin, its manual page, the
# README and its docs/ in librelay-dev's doc directory, the
# README's C parent built with pkg-config and run, a CMake project with
# find_package(relay), the README's Python parent with /usr/bin/python3 and
# the Python package's tests on the installed module;
# then purged, and the root checked for any file of theirs left.
# Usage: scripts/check-deb.sh [--build-only]   (the packages land in build/deb)
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
relay_setup_native debhelper dh-python python3 scdoc lintian pkgconf man-db
cd "$relay_root"
version="$(dpkg-parsechangelog -S Version)"
packages=(librelay0 librelay-dev relay-run python3-relay)
out="$relay_root/build/deb"

echo "-- building the packages (dpkg-buildpackage -us -uc -b) in $out"
rm -rf "$out"
mkdir -p "$out/relay-$version"
# The tree as it stands, committed or not, without build trees.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C "$out/relay-$version"
else
    tar --exclude=./build -cf - . | tar -xf - -C "$out/relay-$version"
fi
(cd "$out/relay-$version" && dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) ||
    { tail -40 "$out/build.log" >&2; echo "check-deb: dpkg-buildpackage failed (all of it in $out/build.log)" >&2; exit 1; }
debs=()
for package in "${packages[@]}"; do
    deb="$(ls "$out/${package}_${version}_"*.deb)"
    debs+=("$deb")
    echo "$(basename "$deb"):"
    dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ {print "    /" substr($6, 3)}'
done

echo "-- lintian"
# Errors and warnings fail; the infos left are named in docs/debian.md.
lintian_output="$(lintian --display-info --tag-display-limit 0 "$out/relay_${version}_"*.changes 2>&1 |
                  grep -v 'running with root privileges' || true)"
[ -n "$lintian_output" ] && echo "$lintian_output"
if echo "$lintian_output" | grep -q '^[EW]: '; then
    echo "check-deb: lintian gives errors or warnings" >&2
    exit 1
fi
[ "${1:-}" = "--build-only" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    if [ "${CI:-}" = "true" ]; then
        echo "check-deb: the clean root is a chroot, which only root can make and enter; CI runs as root" >&2
        exit 1
    fi
    echo "check-deb: skipping the install into a clean root: it needs root (the packages are built and checked)"
    exit 0
fi
relay_setup_native mmdebstrap

# The mirror this machine's own apt sources name for Debian itself.
relay_debian_mirror() {
    local uri
    uri="$(grep -hsE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep -v security | head -1)"
    [ -n "$uri" ] || uri="$(grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
                             awk '{print $2}' | grep -v security | head -1)"
    echo "$uri"
}

# A Debian 12 with what a parent author has (a compiler, make, CMake,
# pkg-config, Python, man), made once: the packages under test bring the rest.
cache="$relay_root/build/deb-root"
base_packages="g++,make,cmake,pkgconf,python3,man-db"
if [ ! -f "$cache/base.tar" ] || [ "$(cat "$cache/base.packages" 2>/dev/null)" != "$base_packages" ]; then
    mirror="$(relay_debian_mirror)"
    [ -n "$mirror" ] || { echo "check-deb: no Debian mirror found in this machine's apt sources" >&2; exit 1; }
    echo "-- making the clean root (Debian 12 from $mirror, once: kept in $cache/base.tar)"
    mkdir -p "$cache"
    rm -f "$cache/base.tar" "$cache/base.packages"
    mmdebstrap --quiet --mode=root --format=tar --variant=apt --include="$base_packages" bookworm "$cache/base.tar.part" "$mirror"
    mv "$cache/base.tar.part" "$cache/base.tar"
    echo "$base_packages" > "$cache/base.packages"
fi

root="$cache/root"
rm -rf "$root"
mkdir -p "$root"
tar -xf "$cache/base.tar" -C "$root"
mkdir -p "$root/tmp/check/debs"
cp "${debs[@]}" "$root/tmp/check/debs/"
cp README.md "$root/tmp/check/"
cp -r docs "$root/tmp/check/docs"
cp -r python/tests "$root/tmp/check/python-tests"
cat > "$root/tmp/check/run.sh" <<'INNER'
#!/bin/bash
# Inside the clean root, as root, with no variables of the build around.
set -euo pipefail
cd /tmp/check
snapshot() { # every file and directory outside the scratch places, and its kind
    find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /run -o -path /var/cache \
        -o -path /var/log -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /root \) -prune -o -printf '%y %p\n' |
        sort
}
snapshot > before.txt

echo "-- apt-get install ./*.deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./debs/*.deb >apt.log 2>&1 || { cat apt.log; exit 1; }
for package in librelay0 librelay-dev relay-run python3-relay; do
    dpkg -L "$package" >> files.txt
done

echo "-- relay-run -- sh -c 'exit 3'"
[ "$(command -v relay-run)" = /usr/bin/relay-run ] || { echo "relay-run is not /usr/bin/relay-run" >&2; exit 1; }
status=0
relay-run -- sh -c 'echo out; echo err >&2; exit 3' > run.txt 2>&1 || status=$?
cat run.txt
[ "$status" = 3 ] || { echo "relay-run gave $status, not the command's 3" >&2; exit 1; }
[ "$(cat run.txt)" = "out"$'\n'"err" ] || { echo "relay-run did not pass the command's output on" >&2; exit 1; }

echo "-- man -w"
for page in relay-run "1 relay" "3 relay"; do
    # shellcheck disable=SC2086
    found="$(man -w $page)"
    echo "man $page: $found"
    MANWIDTH=80 man $page 2>/dev/null | grep -q 'SEE ALSO' || { echo "man $page shows no page" >&2; exit 1; }
done

echo "-- the README and its docs/ in librelay-dev's doc directory, and the files the pages name"
doc=/usr/share/doc/librelay-dev
for file in README.md docs/*.md; do
    [ -f "$doc/$file.gz" ] || [ -f "$doc/$file" ] || { echo "librelay-dev does not ship $file in $doc" >&2; exit 1; }
done
for named in $(zcat /usr/share/man/man*/relay*.gz | sed 's/\\&//g' | grep -o '/usr/share/doc/[A-Za-z0-9._/-]*' | sort -u); do
    [ -e "$named" ] || { echo "a manual page names $named, which is not there" >&2; exit 1; }
    echo "named by a page: $named"
done

echo "-- the README's C parent, with pkg-config relay"
section="$(sed -n '/^## The C interface$/,/^## /p' README.md)"
echo "$section" | sed -n '/^```c$/,/^```$/p' | sed '1d;$d' > parent.c
build_line="$(echo "$section" | sed -n '/^```sh$/,/^```$/p' | grep '^cc ')"
[ -s parent.c ] && [ -n "$build_line" ] || { echo "no C parent found in the README" >&2; exit 1; }
echo "pkg-config --cflags --libs relay: $(pkg-config --cflags --libs relay)"
env -u PKG_CONFIG_PATH bash -euc "$build_line"
output="$(cd / && env -u LD_LIBRARY_PATH /tmp/check/parent)"
echo "$output"
case "$output" in
    "out"$'\n'"err"$'\n'"the command's output ended; the command exited with code 0 ("*) ;;
    *) echo "the README's C parent did not show its command's output and ending" >&2; exit 1 ;;
esac

echo "-- a CMake project: find_package(relay), relay::relay_c, relay::parent, relay::relay"
mkdir -p consumer
cat > consumer/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer C CXX)
find_package(relay 0.1 REQUIRED)
foreach(target relay::relay relay::relay_c relay::parent)
    if(NOT TARGET ${target})
        message(FATAL_ERROR "find_package(relay) gave no ${target}")
    endif()
endforeach()
add_executable(c-parent ../parent.c)
target_link_libraries(c-parent PRIVATE relay::relay_c)
add_executable(cxx-parent main.cpp)
target_link_libraries(cxx-parent PRIVATE relay::parent)
target_compile_definitions(cxx-parent PRIVATE RELAY_EXECUTABLE="$<TARGET_FILE:relay::relay>")
CMAKE
cat > consumer/main.cpp <<'CPP'
#include <relay/parent.h>
#include <iostream>
int main()
{
    relay::Options options; // no relay named: the package's own
    options.commandLine = relay::quoteCommandLine({"sh", "-c", "echo from the C++ library"});
    std::string output;
    relay::Run run(options);
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    std::cout << "relay::relay is " << RELAY_EXECUTABLE << "\n" << output << outcome.describe() << "\n";
    return outcome.ending() == relay::Ending::outputEnded && output == "from the C++ library\n" ? 0 : 1;
}
CPP
cmake -S consumer -B consumer/build >cmake.log 2>&1 || { cat cmake.log; exit 1; }
cmake --build consumer/build >>cmake.log 2>&1 || { cat cmake.log; exit 1; }
(cd / && env -u LD_LIBRARY_PATH /tmp/check/consumer/build/c-parent) | tail -1
(cd / && /tmp/check/consumer/build/cxx-parent)

echo "-- the README's Python parent, with /usr/bin/python3"
section="$(sed -n '/^## The Python package$/,/^## /p' README.md)"
echo "$section" | sed -n '/^```python$/,/^```$/p' | sed '1,1d;/^```$/,$d' > parent.py
[ -s parent.py ] || { echo "no Python parent found in the README" >&2; exit 1; }
mkdir -p demo
printf 'all:\n\t@echo compiling; echo a warning >&2; echo done\n' > demo/Makefile
output="$(env -u PYTHONPATH /usr/bin/python3 parent.py)"
echo "$output"
[ "$(echo "$output" | tail -1)" = "OUTPUT_ENDED 0" ] || { echo "the README's Python parent failed" >&2; exit 1; }
/usr/bin/python3 - <<'PY'
import relay, relay._native as native
maps = open("/proc/self/maps").read()
assert relay.__file__.startswith("/usr/lib/python3/dist-packages/relay/"), relay.__file__
assert native.LIBRARY == "librelay.so.0", native.LIBRARY
assert "/usr/lib/x86_64-linux-gnu/librelay.so.0" in maps or "/librelay.so.0" in maps, "no librelay.so.0 mapped"
print("import relay: %s, on the system's %s" % (relay.__file__,
      [line.split()[-1] for line in maps.splitlines() if "librelay.so" in line][0]))
PY

echo "-- the Python package's tests, on the installed module"
cc -std=c99 $(pkg-config --cflags relay) -o python-tests/layout python-tests/layout.c
RELAY_TEST_PACKAGE_DIR=/usr/lib/python3/dist-packages/relay RELAY_TEST_LAYOUT=/tmp/check/python-tests/layout \
    /usr/bin/python3 -m unittest discover -s python-tests -t python-tests > python-tests.log 2>&1 ||
    { cat python-tests.log; echo "the Python package's tests failed on the installed module" >&2; exit 1; }
tail -3 python-tests.log

echo "-- apt-get purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq librelay0 librelay-dev relay-run python3-relay >>apt.log 2>&1 ||
    { cat apt.log; exit 1; }
left=0
while read -r path; do
    if [ -e "$path" ] && [ ! -d "$path" ]; then
        echo "left after the purge: $path" >&2
        left=1
    fi
done < files.txt
snapshot > after.txt
if ! diff before.txt after.txt >&2; then
    echo "the purge left the root other than it found it (above)" >&2
    left=1
fi
for package in librelay0 librelay-dev relay-run python3-relay; do
    if dpkg-query -W -f='${db:Status-Abbrev}\n' "$package" 2>/dev/null | grep -q .; then
        echo "dpkg still knows $package after the purge" >&2
        left=1
    fi
done
[ "$left" = 0 ]
echo "purged: nothing of theirs is left"
INNER
chmod +x "$root/tmp/check/run.sh"

echo "-- in the clean root ($root)"
# A mount namespace of its own: the mounts end with it, whatever happens.
unshare --mount --propagation private sh -euc '
    mount -t proc proc "$1/proc"
    mount -t tmpfs -o mode=1777 tmpfs "$1/dev/shm"
    exec chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 /tmp/check/run.sh
' sh "$root"
rm -rf "$root"
echo "deb: the packages build, pass lintian, install, work and purge cleanly"
