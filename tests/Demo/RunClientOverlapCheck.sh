#!/usr/bin/env bash
# Two runs of the README's run command on one demo (test RunClientOverlap): the first is ended
# (Cancel at the client's first window, the cache root picker) and the second started at once,
# while the first winds down. The second must say that it waits for the first, show its window
# once the first has gone, and end only when told: the first's end must not end it.
#   RunClientOverlapCheck.sh <i686|x86_64> <build folder>
# The demo is a test folder of its own (TAVON_DEMO_DIR), whose Wine prefix is kept from one run
# of the test to the next (a new one is slow to make); its client folder and service state go
# before and after, so that the picker is each client's first window.
set -euo pipefail
arch="$1"
build="$(cd "$2" && pwd)"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
dir="$build/run-client-overlap"
demo="$dir/demo"
out="$dir/out"
rm -rf "$demo/client" "$demo/service-state" "$out"
mkdir -p "$demo" "$out"

check_name=RunClientOverlap
check_runs="first second third"
. "$repo/tests/Demo/RunClientCheckSupport.sh"
# Whatever happened, the runs end: their Wine session's programs are ended (the runs then end
# their peer and display themselves), and what is left of a run is ended by its id.
finish() {
    local name pid i
    for name in "${!run_pid[@]}"; do
        pid="${run_pid[$name]}"
        kill -0 "$pid" 2>/dev/null || continue
        WINEPREFIX="$demo/prefix" TMPDIR="$build/tmp" timeout 60 "$wineserver" -k >/dev/null 2>&1 || true
        for i in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$demo/client" "$demo/service-state" "$demo/run-client.lock" "$demo/run-client.lock.check" "$out"
}
trap finish EXIT

start_run() {   # <name>
    env -u DISPLAY TAVON_DEMO_DIR="$demo" TAVON_RUN_CLIENT_WAIT=300 \
        bash "$repo/tools/run-client.sh" --built "$arch" "$build" </dev/null >"$out/$1.log" 2>&1 &
    run_pid[$1]=$!
}
# Tells the run's client to end (Cancel at its picker).
tell_to_end() {   # <name>
    local said
    said="$(watch "$1" 60 cancel)"
    [[ "$said" == *cancelled* ]] || fail "the $1 run's picker was not there to be cancelled: the run ended its client untold (the watcher said: $said)"
}
waited() {   # <name>
    grep -qF "waiting for it to end" "$out/$1.log" || fail "the $1 run did not say that it waited for the run before it"
}

# A run ended, and the next started at once, while the first winds down.
start_run first
await_line first "run-client: the client shows on display" 600
tell_to_end first
start_run second
running first || fail "the first run had ended before the second started: the two did not overlap, and nothing was seen"
await_end first 300
picker_shown second
waited second

# A run started while another runs (its window shown), which then ends: without the turns, the
# third run's client would start in the second's Wine session and be ended with it. The third
# says that it waits (or, where runs take no turns, shows its own picker) before the second is
# told to end.
start_run third
for i in $(seq 3000); do
    grep -qF "waiting for it to end" "$out/third.log" && break
    if grep -qF "run-client: the client shows on display" "$out/third.log"; then
        said="$(watch third 300)"
        break
    fi
    running third || fail "the third run ended before it said anything of the second"
    sleep 0.2
done
tell_to_end second
await_end second 300
picker_shown third
waited third
tell_to_end third
await_end third 300
echo "RunClientOverlap: a run started while another wound down, and one started while another ran, each waited for it, showed its window and ended when told"
