#!/usr/bin/env bash
# The cache's crash tests over every write of their workload (the normal test run samples a
# few): each write is a process killed right after it, a journal replay, and lost unflushed
# writes. Prints the figures (writes swept, corrupt bytes served, extents lost per crash).
# Takes a few minutes; TAVON_CRASH_SWEEP_LIMIT (seconds, default 3600) bounds the whole run.
#   crash-sweep.sh                          builds, starts a Wine session and sweeps every write
#   crash-sweep.sh --in-session <arch> <build folder>
#                                           runs inside a session that is up already (the test
#                                           run's own entry, with TAVON_CRASH_SWEEP=<n> for a
#                                           sample of n writes)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/sweep-session.sh
trap '${session_stop:-true}' EXIT
sweep_session TavonCacheTests.exe "$@"
# A whole sweep runs one test far longer than a test of the normal run may: the program's own
# bound on a test that does not end is the sweep's, a little short of it so that its report of
# where the threads wait comes before the kill.
limit="${TAVON_CRASH_SWEEP_LIMIT:-3600}"
TAVON_CRASH_SWEEP="${TAVON_CRASH_SWEEP:-all}" TAVON_TEST_STUCK_S="$((limit > 40 ? limit - 20 : limit))" \
    timeout --kill-after=30 "$limit" \
    tools/wine-run.sh "$prefix" "$arch" "$program" --gtest_filter='CacheCrashTest.*'
