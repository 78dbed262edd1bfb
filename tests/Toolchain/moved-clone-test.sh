#!/usr/bin/env bash
# A clone that is copied or moved must build its own sources: tools/build.sh, run in the copy,
# configures the copied build folder again (its CMake cache names the first folder) and
# compiles what was edited there. Run on a small project laid out as the checkout is (the
# script and the toolchain files beside a top CMakeLists.txt), so that it takes seconds.
#   moved-clone-test.sh <i686|x86_64>
set -euo pipefail
arch="$1"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/first/tools" "$work/first/cmake"
cp "$repo/tools/build.sh" "$work/first/tools/"
cp "$repo/cmake/$arch-w64-mingw32.cmake" "$work/first/cmake/"
cat >"$work/first/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(MovedClone C)
add_executable(moved moved.c)
CMAKE
echo 'int main(void) { return 1; }' >"$work/first/moved.c"

# The compiler cache passes through: it must be the build, not a cache hit, that sees the edit.
run_build() {
    (cd "$1" && CCACHE_DISABLE=1 TAVON_JOBS=2 bash tools/build.sh "$arch" build) >"$work/build.log" 2>&1 \
        || { cat "$work/build.log" >&2; echo "moved-clone-test: the build in $1 failed" >&2; exit 1; }
}
objects_built_from() {   # the sources the build's compile commands name
    grep -rhoa -- "$1/moved.c" "$2/build/build.ninja" | head -n 1
}

check_built_its_own() {   # <clone>
    if [ -z "$(objects_built_from "$1" "$1")" ]; then
        echo "moved-clone-test: the build in $1 does not compile its own sources" >&2
        cat "$work/build.log" >&2
        exit 1
    fi
    if [ ! "$1/build/moved.exe" -nt "$1/moved.c" ]; then
        echo "moved-clone-test: the edited source in $1 was not compiled" >&2
        cat "$work/build.log" >&2
        exit 1
    fi
}

run_build "$work/first"
# A copy beside the first folder, which stays: its build must not go on building the first.
cp -a "$work/first" "$work/copy"
sleep 1   # a later time stamp than the first build's outputs, on any file system
echo 'int main(void) { return 2; }' >"$work/copy/moved.c"
run_build "$work/copy"
check_built_its_own "$work/copy"
# A move: the first folder is gone.
mv "$work/first" "$work/moved"
echo 'int main(void) { return 3; }' >"$work/moved/moved.c"
run_build "$work/moved"
check_built_its_own "$work/moved"
echo "moved-clone-test: a copy and a moved clone each configured again and built their own sources"
