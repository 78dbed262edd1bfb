#!/usr/bin/env bash
# Figures, not a test: the shipped client's unsubscribe and version-changing launch while a host
# program exchanges the application's cache folder with a link to a folder of the user's in a
# tight loop (the removal benchmark's swapper), ROUNDS rounds each. The client and the driver run
# pinned to CORES with two busy loops on the same cores, in a Wine prefix of the build's own
# (<build>/linked-cache-prefix). Prints per round what reached the user's folder and what the
# client said, then the sums; ends with 1 when a user's file was reached in any round.
#
#   tools/linked-cache-swap-loop.sh <i686|x86_64> <build folder> [ROUNDS (20)] [CORES (2,3)]
#
# Builds nothing: build Tavon, TavonDemoApp, TavonLinkedCacheDriver and TavonTestDesktop first.
set -euo pipefail
cd "$(dirname "$0")/.."
arch="${1:?width: i686 or x86_64}"
build="$(cd "${2:?build folder}" && pwd)"
rounds="${3:-20}"
cores="${4:-2,3}"
[[ "$rounds" =~ ^[0-9]{1,4}$ ]] || { echo "linked-cache-swap-loop: rounds is a number, not \"$rounds\"" >&2; exit 2; }
. tools/wine-session.sh
mkdir -p "$build/tmp"
export TMPDIR="$build/tmp"
busy=()
stop_all() {
    local pid
    for pid in ${busy[@]+"${busy[@]}"}; do kill "$pid" 2>/dev/null || true; done
    wine_session_stop
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
wine_session_start "$build/linked-cache-prefix" "$arch" need-display "$build/tests/TavonTestDesktop.exe"
for n in 1 2; do
    taskset -c "$cores" bash -c 'while :; do :; done' &
    busy+=($!)
done
status=0
for action in unsubscribe version; do
    echo "linked-cache-swap-loop: $action, $rounds rounds, pinned to cores $cores with two busy loops"
    taskset -c "$cores" timeout --kill-after=30 $((rounds * 90 + 300)) tools/wine-loader.sh "$arch" \
        "$build/tests/Demo/TavonLinkedCacheDriver.exe" "$build/MorvaneProto/Client/Dovrel/Tavon.exe" \
        "$build/demo/content" "$build/artefacts/linked-cache-swap-loop" "$action" "$rounds" || status=1
done
exit "$status"
