#!/usr/bin/env bash
# Installs the release build into a scratch prefix, moves the prefix
# elsewhere (the package is relocatable), and builds a small parent program
# against it with find_package(relay): with Options::relay left empty it runs
# the package's own relay, which the package also names as relay::relay; and
# the README's C parent built with pkg-config against the C interface, and
# its C++ parent with find_package(relay) as the README builds it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scratch="$root/build/install-check"
rm -rf "$scratch"
cmake --preset release -DRELAY_BUILD_TESTS=OFF -DRELAY_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release >/dev/null
cmake --install "$root/build/release" --prefix "$scratch/installed-here" >/dev/null
mv "$scratch/installed-here" "$scratch/prefix"
mkdir -p "$scratch/consumer"
cat > "$scratch/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
find_package(relay 0.1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE relay::parent)
target_compile_definitions(consumer PRIVATE RELAY_EXECUTABLE="$<TARGET_FILE:relay::relay>")
CMAKE
cat > "$scratch/consumer/main.cpp" <<'CPP'
#include <relay/parent.h>
#include <csignal>
#include <filesystem>
#include <iostream>
int main()
{
    std::signal(SIGCHLD, SIG_IGN); // a host that lets the system reap its children
    relay::Options options; // no relay named: the package's own
    options.commandLine = relay::quoteCommandLine({"pwd"});
    options.workingDirectory = "/";
    std::string output;
    relay::Run run(options);
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    std::cout << "relay::relay is " << RELAY_EXECUTABLE << "\n" << output << outcome.describe() << "\n";
    return outcome.ending() == relay::Ending::outputEnded && output == "/\n" &&
                   std::filesystem::exists(RELAY_EXECUTABLE)
               ? 0
               : 1;
}
CPP
cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer/build" >/dev/null
"$scratch/consumer/build/consumer"

# The README's C parent, built with the README's own command against the
# package's relay.pc, and run: the C interface's library and its relay.
mkdir -p "$scratch/c-parent"
section="$(sed -n '/^## The C interface$/,/^## /p' "$root/README.md")"
echo "$section" | sed -n '/^```c$/,/^```$/p' | sed '1d;$d' > "$scratch/c-parent/parent.c"
build_line="$(echo "$section" | sed -n '/^```sh$/,/^```$/p' | grep '^cc ')"
[ -s "$scratch/c-parent/parent.c" ] && [ -n "$build_line" ] || { echo "no C parent found in the README" >&2; exit 1; }
(cd "$scratch/c-parent" && PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig" bash -euc "$build_line")
output="$(cd / && "$scratch/c-parent/parent")"
echo "$output"
case "$output" in
    "out"$'\n'"err"$'\n'"the command's output ended; the command exited with code 0 ("*) ;;
    *) echo "the README's C parent did not show its command's output and ending" >&2; exit 1 ;;
esac

# The README's C++ parent, with its CMakeLists.txt and its build line (the
# prefix it names is the scratch one here), run in a folder with a demo.
mkdir -p "$scratch/cxx-parent/demo"
section="$(sed -n '/^## The C++ library$/,/^## /p' "$root/README.md")"
echo "$section" | sed -n '/^```cpp$/,/^```$/p' | sed '1d;$d' > "$scratch/cxx-parent/parent.cpp"
echo "$section" | sed -n '/^```cmake$/,/^```$/p' | sed '1d;$d' > "$scratch/cxx-parent/CMakeLists.txt"
build_line="$(echo "$section" | sed -n '/^```sh$/,/^```$/p' | grep '^cmake ')"
[ -s "$scratch/cxx-parent/parent.cpp" ] && [ -s "$scratch/cxx-parent/CMakeLists.txt" ] && [ -n "$build_line" ] ||
    { echo "no C++ parent found in the README" >&2; exit 1; }
printf 'all:\n\t@echo compiling; echo a warning >&2; echo done\n' > "$scratch/cxx-parent/demo/Makefile"
all_output="$(cd "$scratch/cxx-parent" && bash -euc "${build_line//\/opt\/relay/$scratch/prefix}")" ||
    { echo "$all_output"; echo "the README's C++ parent did not build or run" >&2; exit 1; }
output="$(echo "$all_output" | tail -4)" # the build says its own first
echo "$output"
case "$output" in
    "compiling"$'\n'"a warning"$'\n'"done"$'\n'"the command's output ended; the command exited with code 0 ("*) ;;
    *) echo "the README's C++ parent did not show its command's output and ending" >&2; exit 1 ;;
esac
