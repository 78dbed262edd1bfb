#!/usr/bin/env bash
# Configures and builds: build.sh [i686|x86_64] [build folder] [target...]
# Everything, or only the named CMake targets and what they need. The programs are 32-bit
# (i686); the x86_64 build exists for test and demo runs on machines whose kernel cannot run
# 32-bit code.
set -euo pipefail
cd "$(dirname "$0")/.."
arch="${1:-i686}"
build="${2:-build}"
shift 2 || shift $#
targets=()
if [ $# -gt 0 ]; then
    targets=(--target "$@")
fi
# A compiler cache, where the machine has one. It lives in the build folder ("<build>/ccache"),
# so that a build writes nothing outside it, unless CCACHE_DIR names another: the user's choice,
# which lets a second clone reuse what the first compiled, as its entries are keyed on paths
# inside the checkout.
mkdir -p "$build"
# Two builds in one folder at once would write the same files (a run command started while
# another builds, or beside the test command): the second waits for the first, bounded, and
# says so. The lock is an open file the build's programs inherit: it goes when the last ends.
exec 9>>"$build/.build-lock"
if ! flock -n 9; then
    wait="${TAVON_BUILD_WAIT:-3600}"
    echo "build: another build of $build is under way: waiting for it to end, at most $wait s"
    if ! flock -w "$wait" 9; then
        echo "build: the other build of $build still runs after $wait s: this one does not start" >&2
        exit 1
    fi
fi
launcher=()
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_DIR="${CCACHE_DIR:-$(cd "$build" && pwd)/ccache}"
    export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# A build folder copied or moved with the clone names the first folder in its CMake cache, and
# would go on building that folder's sources: configure it anew for this one.
if [ -f "$build/CMakeCache.txt" ]; then
    configured_from="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
    if [ "$configured_from" != "$(pwd -P)" ]; then
        echo "build: $build was configured for $configured_from; configuring it again for $(pwd -P)"
        rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles" "$build/build.ninja"
    fi
fi
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/$arch-w64-mingw32.cmake" "${launcher[@]}"
fi
cmake --build "$build" -j"${TAVON_JOBS:-$(nproc)}" "${targets[@]}"
