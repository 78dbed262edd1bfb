#!/usr/bin/env bash
# The README's run command ended from outside (test RunClientHangUp).
#   RunClientHangUpCheck.sh <i686|x86_64> <build folder>
# 1. Its terminal closes (SIGHUP to its process group) while its client shows its first window:
#    the run ends, and nothing it started stays (every process that held its lock: Xvfb, Wine's
#    server and services, the client, the peer; and its process group); the next run on the
#    same demo starts without waiting.
# 2. That run is killed outright while its window shows, and leaves its programs running: the
#    next run says that the holder has gone, ends what it left, and shows its window.
# 3. That run is told to end (TERM to it alone): nothing it started stays.
# 4. Its terminal closes while it builds (a stand-in for CMake that builds for minutes): the run
#    ends with its build, and the next run's build starts without waiting.
# 5. A run that waits while the lock passes from one live holder to another (stand-ins that
#    hold it as a run does) says so, and at its limit names the one that holds it then and how
#    to end it; it takes over from neither.
# The demo is a test folder of its own (TAVON_DEMO_DIR), whose Wine prefix is kept from one run
# of the test to the next; its client folder and service state go before and after, so that the
# picker is each client's first window.
set -euo pipefail
arch="$1"
build="$(cd "$2" && pwd)"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
dir="$build/run-client-hangup"
demo="$dir/demo"
out="$dir/out"
lock="$demo/run-client.lock"
rm -rf "$demo/client" "$demo/service-state" "$out"
mkdir -p "$demo" "$out/stub-building" "$out/stub-quick"

# Stand-ins for CMake on the PATH: one that builds until it is ended, one that ends the run's
# build step at once; both write down their calls.
cat >"$out/stub-building/cmake" <<EOF
#!/bin/sh
printf '%s %s\\n' "\$\$" "\$*" >>"$out/building-calls"
exec sleep 600
EOF
cat >"$out/stub-quick/cmake" <<EOF
#!/bin/sh
printf '%s\\n' "\$*" >>"$out/quick-calls"
exit 97
EOF
chmod +x "$out/stub-building/cmake" "$out/stub-quick/cmake"

check_name=RunClientHangUp
check_runs="window killed takeover building next-build waiting"
. "$repo/tests/Demo/RunClientCheckSupport.sh"
# "pid:start" of every process that held a run's lock, as seen while its window showed.
declare -A run_family=()
alive() {   # <pid:start>
    [ -n "$(process_start "${1%%:*}")" ] && [ "$(process_start "${1%%:*}")" = "${1#*:}" ]
}
# Whatever happened, what the runs started ends: by the test's own record of it.
finish() {
    local name entry
    for name in "${!run_pid[@]}"; do
        kill -TERM -- "-${run_pid[$name]}" 2>/dev/null || true
    done
    WINEPREFIX="$demo/prefix" TMPDIR="$build/tmp" timeout 60 "$wineserver" -k >/dev/null 2>&1 || true
    for name in "${!run_family[@]}"; do
        for entry in ${run_family[$name]}; do
            alive "$entry" && kill -9 "${entry%%:*}" 2>/dev/null || true
        done
    done
    rm -rf "$demo/client" "$demo/service-state" "$lock" "$lock.check" "$out"
}
trap finish EXIT

# A run in a session of its own, as a terminal starts it: its id is its process group's.
start_run() {   # <name> [run-client words...]
    local name="$1" end=$((SECONDS + 20))
    shift
    setsid env -u DISPLAY TAVON_DEMO_DIR="$demo" TAVON_RUN_CLIENT_WAIT=300 \
        bash "$repo/tools/run-client.sh" "$@" </dev/null >"$out/$name.log" 2>&1 &
    run_pid[$name]=$!
    while [ "$SECONDS" -lt "$end" ]; do
        [ "$(ps -o pgid= -p "${run_pid[$name]}" 2>/dev/null | tr -d ' ')" = "${run_pid[$name]}" ] && return 0
        running "$name" || return 0
        sleep 0.1
    done
    fail "the $name run did not become a process group of its own"
}
# The processes that hold the demo's lock, as "pid:start".
lock_family() {
    local real fd pid start
    real="$(readlink -f "$lock")"
    for fd in $(find /proc/[0-9]*/fd -maxdepth 1 -type l -lname "$real" 2>/dev/null || true); do
        pid="${fd#/proc/}"
        pid="${pid%%/*}"
        start="$(process_start "$pid")"
        [ -z "$start" ] || echo "$pid:$start"
    done | sort -u | tr '\n' ' '
}
# Nothing of the run stays: of the processes that held its lock, and of its process group.
await_nothing_left() {   # <name> <seconds>
    local end=$((SECONDS + $2)) entry left
    while :; do
        left=""
        for entry in ${run_family[$1]}; do
            alive "$entry" && left+=" $(head -c 64 "/proc/${entry%%:*}/comm" 2>/dev/null) (pid ${entry%%:*})"
        done
        left+="$(pgrep -g "${run_pid[$1]}" 2>/dev/null | sed 's/^/ group member pid /' | tr -d '\n' || true)"
        [ -n "$left" ] || return 0
        [ "$SECONDS" -lt "$end" ] || break
        sleep 0.2
    done
    fail "the $1 run's programs stay $2 s after its end:$left"
}
# The run's client shows its picker; what holds the run's lock then is its family.
window_shown() {   # <name>
    picker_shown "$1"
    run_family[$1]="$(lock_family)"
    [[ " ${run_family[$1]} " == *" ${run_pid[$1]}:"* ]] || fail "the $1 run does not hold the demo's lock (held by: ${run_family[$1]})"
}
not_waited() {   # <name>
    if grep -qF "waiting for it to end" "$out/$1.log"; then
        fail "the $1 run waited for a run that had ended"
    fi
}

# 1. The terminal closes while the window shows.
start_run window --built "$arch" "$build"
window_shown window
kill -HUP -- "-${run_pid[window]}"
await_end window 180
await_nothing_left window 60
grep -qF "run-client: its terminal has closed (hang-up): ending the programs of this run" "$out/window.log" ||
    fail "the window run did not say why it ended"

# 2. The next run starts at once; killed outright, it leaves its programs, which the run after
#    it ends.
start_run killed --built "$arch" "$build"
window_shown killed
not_waited killed
kill -9 "${run_pid[killed]}"
await_end killed 60
left="$(lock_family)"
[ -n "$left" ] || fail "the killed run left nothing holding its lock: the take-over is not tried"
start_run takeover --built "$arch" "$build"
await_line takeover "run-client: what the gone run left has ended; this run starts" 300
grep -qF "run-client: the run that held the demo's folders in $demo (pid ${run_pid[killed]}," "$out/takeover.log" ||
    fail "the run that took over did not name the gone run"
window_shown takeover
await_nothing_left killed 30

# 3. Told to end, the run alone.
kill -TERM "${run_pid[takeover]}"
await_end takeover 180
await_nothing_left takeover 60
grep -qF "run-client: told to end (TERM): ending the programs of this run" "$out/takeover.log" ||
    fail "the run told to end did not say why it ended"

# 4. The terminal closes while the run builds: its build ends with it, and the next build does
#    not wait for it.
PATH="$out/stub-building:$PATH" start_run building
end=$((SECONDS + 300))
while [ "$SECONDS" -lt "$end" ]; do
    [ -s "$out/building-calls" ] && break
    running building || fail "the building run ended before its build"
    sleep 0.2
done
[ -s "$out/building-calls" ] || fail "the building run did not start its build within 300 s"
# The run's process group and its build (the stand-in's process among it).
run_family[building]="$({ pgrep -g "${run_pid[building]}"; cut -d ' ' -f 1 "$out/building-calls"; } |
    while read -r pid; do echo "$pid:$(process_start "$pid")"; done | tr '\n' ' ')"
kill -HUP -- "-${run_pid[building]}"
await_end building 60
await_nothing_left building 30
PATH="$out/stub-quick:$PATH" start_run next-build
await_end next-build 300
[ -s "$out/quick-calls" ] || fail "the run after the building one did not reach its build"
if grep -qF "is under way: waiting" "$out/next-build.log"; then
    fail "the run after the building one waited for its build"
fi
# 5. Stand-ins for runs: each takes the lock as a run does (its record written under the check
#    lock, which it holds while it waits for the lock itself: "<name>.next" says so), then holds
#    it, alive, until it is killed.
stand_in() {   # <name>
    (
        exec 6>>"$lock.check"
        flock 6
        : >"$out/$1.next"
        exec 8>>"$lock"
        flock 8
        me="$BASHPID"
        printf 'pid %s, a stand-in run (%s)\nholder %s %s\n' "$me" "$1" "$me" "$(process_start "$me")" >"$lock"
        flock -u 6
        exec 6>&- sleep 300 </dev/null >/dev/null 2>&1
    ) &
    run_pid[$1]=$!
    run_family[$1]="$!:$(process_start "$!")"
}
await_holder() {   # <name>
    local end=$((SECONDS + 30))
    while [ "$SECONDS" -lt "$end" ]; do
        grep -qF "a stand-in run ($1)" "$lock" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "the stand-in $1 did not take the lock"
}
stand_in first-holder
await_holder first-holder
setsid env -u DISPLAY TAVON_DEMO_DIR="$demo" TAVON_RUN_CLIENT_WAIT=20 \
    bash "$repo/tools/run-client.sh" --built "$arch" "$build" </dev/null >"$out/waiting.log" 2>&1 &
run_pid[waiting]=$!
await_line waiting "a stand-in run (first-holder)): waiting for it to end, at most 20 s" 60
stand_in second-holder
end=$((SECONDS + 30))
while [ ! -f "$out/second-holder.next" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
[ -f "$out/second-holder.next" ] || fail "the stand-in second-holder did not come next"
kill "${run_pid[first-holder]}"
await_holder second-holder
await_end waiting 120
grep -qF "that run has ended, but another took the demo's folders in $demo first (pid ${run_pid[second-holder]}, a stand-in run (second-holder))" "$out/waiting.log" ||
    fail "the waiting run did not say that another run took the lock first"
grep -qF "the other run (pid ${run_pid[second-holder]}, a stand-in run (second-holder)) still uses the demo's folders in $demo after 20 s: this run does not start; end that one first (Ctrl-C where it runs, or kill ${run_pid[second-holder]})" "$out/waiting.log" ||
    fail "the waiting run did not refuse naming the run that held the lock then"
! grep -qF "has gone" "$out/waiting.log" || fail "the waiting run took a live run for gone"
kill "${run_pid[second-holder]}"
echo "RunClientHangUp: a run whose terminal closed, mid-window and mid-build, and one told to end left nothing running; one killed outright was taken over by the next, which ended what it left; a run that waited named each run that held the lock in turn"
