#!/usr/bin/env bash
# The swap loop end to end, through the real "Tavon.exe /uninstall": in each round another user's
# host program exchanges a folder on the way below an application's cache folder with a link to
# the user's own folder of files of the same names, in a tight loop, while the client removes the
# cache folder (tests/MorvaneProto/Client/Dovrel/UninstallSwapLoopTest.cpp). Prints, per round and
# in all, the user's files deleted, changed and unmarked, and the client's files that went.
#   tools/swap-loop.sh [rounds [names...]]        (20 rounds each of 300 and of 3000 names unless told)
# The test program, and so the client it starts and the swapper, run pinned to the cores of
# TAVON_SWAP_CORES (0,1 unless told) beside two busy loops pinned to the same cores; Wine's server
# is not pinned. Uses the x86_64 build where the kernel runs no 32-bit code, and builds the test
# program first (TAVON_JOBS jobs). Exits non-zero when a round reached a file of the user's. The
# whole output of each size is kept in <build>/swap-loop-<names>.log.
# TAVON_SWAP_WATCH=1 starts instead a swapper that knows no name in advance: it watches the cache
# root, the cache folder and "sub" (and any folder it can below them) and exchanges every name that
# appears there; with TAVON_SWAP_AS_UID=<uid> (Wine run as root) it does so as that local user, the
# folders on the way made writable, and their parents traversable, by others. Each round then
# prints the names it learnt and its exchanges' outcomes by system error. TAVON_SWAP_WATCH=knowing:
# the watching swapper also knows "sub" from the start and exchanges it through the handle it
# took on the cache folder, wherever that folder goes.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-20}"
shift || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(300 3000)
cores="${TAVON_SWAP_CORES:-0,1}"
. tools/wine-session.sh
if can_run_32bit_wine; then arch=i686; build="$(pwd)/build"; else arch=x86_64; build="$(pwd)/build-x86_64"; fi
bash tools/build.sh "$arch" "$build" TavonClientTests
program="$build/tests/MorvaneProto/Client/Dovrel/TavonClientTests.exe"
[ -f "$program" ] || program="$(find "$build/tests" -name TavonClientTests.exe | head -n 1)"
busy=()
stop_all() {
    local pid
    for pid in ${busy[@]+"${busy[@]}"}; do kill "$pid" 2>/dev/null || true; done
    for pid in ${busy[@]+"${busy[@]}"}; do wait "$pid" 2>/dev/null || true; done
    wine_session_stop
}
trap stop_all EXIT
# A prefix of its own: the test runs' session on the build's prefix may be up meanwhile.
wine_session_start "$build/swap-loop-prefix" "$arch"
for n in 1 2; do
    taskset -c "$cores" sh -c 'while :; do :; done' &
    busy+=($!)
done
kind="${TAVON_SWAP_WATCH:+watch}"
[ "${TAVON_SWAP_WATCH:-}" != knowing ] || kind=knowing
status=0
for n in "${names[@]}"; do
    echo "swap-loop: $rounds rounds, $n names on the way${TAVON_SWAP_WATCH:+, a watching swapper}${TAVON_SWAP_AS_UID:+ as uid $TAVON_SWAP_AS_UID}, pinned to cores $cores beside ${#busy[@]} busy loops"
    out="$build/swap-loop-$n.log"
    rc=0
    TAVON_TEST_STUCK_S=$((rounds * 300 + 60)) TAVON_SWAP_LOOP="$rounds $n${kind:+ $kind}" timeout --kill-after=30 $((rounds * 300 + 120)) \
        taskset -c "$cores" tools/wine-loader.sh "$arch" "$program" \
        --gtest_filter=UninstallSwapLoop.ALoopExchangingAFolderOnTheWayReachesNoneOfTheUsersFiles >"$out" 2>&1 || rc=$?
    tr -d '\r' <"$out" | grep -E '^swap loop|Failure|FAILED|SKIPPED|reached|did not' || true
    echo "swap-loop: the whole output is in $out (exit $rc)"
    [ "$rc" = 0 ] || status=1
done
exit "$status"
