#!/usr/bin/env bash
# What the README's run command builds, and where its build writes (test RunClientBuild).
#   RunClientBuildCheck.sh <i686|x86_64> <build folder>
# 1. For each mode, the run command itself is run up to its build step, with a stand-in for
#    CMake on the PATH that records the call it is given and ends the run there. The programs
#    the targets of that call link (from the build's own graph, `ninja -t commands`, which lists
#    every command a fresh build of them runs) are the ones the mode starts and no other: no
#    test program waits for it to be built. `--print-targets` must name the same targets.
# 2. tools/build.sh, as the run command calls it, into a fresh build folder with an empty home
#    folder and no compiler cache named: the home folder stays empty and the cache is in the
#    build folder (one small target is built, so that a compile goes through the cache).
set -euo pipefail
arch="$1"
build="$(cd "$2" && pwd)"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
failed=0
fail() {
    echo "RunClientBuild: $*" >&2
    failed=1
}

fresh="$build/run-client-build-check"
rm -rf "$fresh"
mkdir -p "$fresh/stub"
# Stands in for CMake: records each call and fails, so that the run command ends at its build
# step, before it sets up a Wine session or starts anything.
cat >"$fresh/stub/cmake" <<EOF
#!/bin/sh
printf '%s\\n' "\$*" >>"$fresh/cmake-calls"
exit 97
EOF
chmod +x "$fresh/stub/cmake"

# The programs each mode starts beside the client (with the self-update program it carries),
# the peer and the demo application.
declare -A mode_programs=(
    [plain]=""
    ["/uninstall"]=""
    ["--smoke"]="TavonRunClientDriver.exe"
    ["--twice"]="TavonRunClientDriver.exe"
    ["--walk"]="Installer.exe Uninstall.exe TavonNewUserWalkDriver.exe"
    ["--cancel-timing"]="TavonCancelTimingDriver.exe"
    ["--cancel-timing --auth-silent 10"]="TavonCancelTimingDriver.exe"
)
for mode in plain /uninstall --smoke --twice --walk --cancel-timing "--cancel-timing --auth-silent 10"; do
    option="${mode#plain}"
    rm -f "$fresh/cmake-calls"
    status=0
    # shellcheck disable=SC2086
    (cd "$repo" && PATH="$fresh/stub:$PATH" timeout 300 bash tools/run-client.sh $option) >"$fresh/run.log" 2>&1 ||
        status=$?
    call="$(grep -m 1 -e '^--build ' "$fresh/cmake-calls" 2>/dev/null || true)"
    if [ -z "$call" ] && grep -q -e '^-S ' "$fresh/cmake-calls" 2>/dev/null; then
        fail "run-client.sh ${option:-(plain)} configures its build folder first ($(head -n 1 "$fresh/cmake-calls")): the check needs that folder as the test command built it"
        continue
    fi
    if [ -z "$call" ]; then
        fail "run-client.sh ${option:-(plain)} (exit $status) gave CMake no build call; its calls: $(cat "$fresh/cmake-calls" 2>/dev/null || echo none); it said:"
        tail -n 20 "$fresh/run.log" >&2
        continue
    fi
    if [[ "$call" != *" --target "* ]]; then
        fail "run-client.sh ${option:-(plain)} builds every target: its build step is \"cmake $call\""
        continue
    fi
    targets="${call##* --target }"
    # shellcheck disable=SC2086
    printed="$(bash "$repo/tools/run-client.sh" --print-targets $option | tr '\n' ' ' | sed 's/ $//')"
    if [ "$printed" != "$targets" ]; then
        fail "run-client.sh --print-targets ${option} prints \"$printed\", but its build step is given \"$targets\""
    fi
    # shellcheck disable=SC2086
    linked="$(ninja -C "$build" -t commands $targets |
        grep -oE -- '-o [^ ]+\.exe( |$)' | sed -e 's/^-o //' -e 's/ $//' | xargs -r -n1 basename | LC_ALL=C sort -u)"
    # shellcheck disable=SC2086
    expected="$(printf '%s\n' Tavon.exe Pellorn.exe TavonPeer.exe quillet.exe ${mode_programs[$mode]} | LC_ALL=C sort -u)"
    if [ "$linked" != "$expected" ]; then
        fail "run-client.sh ${option:-(plain)} builds $targets, which links:"
        comm -13 <(echo "$expected") <(echo "$linked") | sed 's/^/  more than it starts: /' >&2
        comm -23 <(echo "$expected") <(echo "$linked") | sed 's/^/  missing: /' >&2
    fi
done

mkdir -p "$fresh/home"
home_listing() {
    (cd "$fresh/home" && find . -printf '%y %s %p\n' | LC_ALL=C sort)
}
home_listing >"$fresh/home-before"
# A build into a folder that another build holds waits for it, bounded, and then refuses, having
# written nothing there: two builds at once would write the same files.
mkdir -p "$fresh/build"
status=0
(cd "$repo" && flock "$fresh/build/.build-lock" env TAVON_BUILD_WAIT=1 bash tools/build.sh "$arch" "$fresh/build" TavonDemoApp) \
    >"$fresh/held.log" 2>&1 || status=$?
if [ "$status" = 0 ] || ! grep -qF "another build of $fresh/build is under way: waiting for it to end, at most 1 s" "$fresh/held.log" ||
    ! grep -qF "still runs after 1 s: this one does not start" "$fresh/held.log"; then
    fail "tools/build.sh into a folder another build holds (exit $status) did not wait and refuse; it said:"
    sed 's/^/  /' "$fresh/held.log" >&2
elif [ -e "$fresh/build/build.ninja" ]; then
    fail "tools/build.sh into a folder another build holds configured it"
fi
status=0
(cd "$repo" && env -u CCACHE_DIR -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$fresh/home" \
    TAVON_JOBS=2 bash tools/build.sh "$arch" "$fresh/build" TavonDemoApp) >"$fresh/build.log" 2>&1 || status=$?
if [ "$status" != 0 ]; then
    cat "$fresh/build.log" >&2
    # A full disk fails a configure midway with little said: name the room left.
    fail "tools/build.sh $arch <fresh folder> TavonDemoApp failed ($status); room left where it builds: $(df -Pk "$fresh" | awk 'NR == 2 { print $4 " KB" }')"
elif [ ! -f "$fresh/build/demo/content/quillet.exe" ]; then
    fail "tools/build.sh $arch <fresh folder> TavonDemoApp built no demo application"
fi
if ! home_listing | diff -u "$fresh/home-before" - >&2; then
    fail "the build wrote into the empty home folder (above)"
fi
if command -v ccache >/dev/null 2>&1 && [ -z "$(find "$fresh/build/ccache" -type f -name '*R' 2>/dev/null | head -n 1)" ]; then
    fail "the build's compiler cache holds no result in <build>/ccache"
fi
if [ "$failed" != 0 ]; then
    echo "RunClientBuild: the fresh build is kept in $fresh" >&2
    exit 1
fi
rm -rf "$fresh"
echo "RunClientBuild: each mode links only what it starts; the build wrote nothing into the home folder and keeps its compiler cache in the build folder"
