#!/usr/bin/env bash
# The self-update's kill sweep over every kill point of a two- and a three-program update (the
# normal test run samples a few): the updater killed right after each step, halfway through
# each write and while it waits for a running client, then recovered once by the next updater
# and once by the next client start. Prints the figure "N kill points, M mixed" (M must be 0).
# TAVON_UPDATE_SWEEP_LIMIT (seconds, default 1800) bounds the whole run.
#   update-sweep.sh                         builds, starts a Wine session and sweeps every point
#   update-sweep.sh --in-session <arch> <build folder>
#                                           runs inside a session that is up already (the test
#                                           run's own entry, with TAVON_UPDATE_SWEEP=<n> for a
#                                           sample of n points)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/sweep-session.sh
log="$(mktemp)"
trap 'rm -f "$log"; ${session_stop:-true}' EXIT
sweep_session TavonPellornTests.exe "$@"
status=0
TAVON_UPDATE_SWEEP="${TAVON_UPDATE_SWEEP:-all}" timeout --kill-after=30 "${TAVON_UPDATE_SWEEP_LIMIT:-1800}" \
    tools/wine-run.sh "$prefix" "$arch" "$program" --gtest_filter='UpdateInstallerTest.Killed*' | tee "$log" || status=$?
# The figures of both sweeps, added up.
awk '{ sub(/\r$/, "") }
     /^[0-9]+ kill points, [0-9]+ mixed$/ { points += $1; mixed += $4; runs++ }
     END { if (runs != 2) { print "update-sweep: " runs + 0 " of 2 sweeps reported"; exit 1 }
           print points " kill points, " mixed " mixed"; exit mixed != 0 }' "$log" || status=1
exit "$status"
