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
if [ "${1:-}" = "--in-session" ]; then
    arch="$2"
    build="$3"
    prefix="${WINEPREFIX:?the test run sets WINEPREFIX}"
else
    bash tools/build.sh i686 build
    . tools/wine-session.sh
    if can_run_32bit_wine; then
        arch=i686
        build="$(pwd)/build"
    else
        arch=x86_64
        build="$(pwd)/build-x86_64"
        bash tools/build.sh x86_64 "$build"
    fi
    prefix="$build/wineprefix"
fi
# The test program lives where its first test folder made it; ask the build, not a guess.
program="$(find "$build/tests" -name TavonCacheTests.exe -print -quit)"
if [ -z "$program" ]; then
    echo "crash-sweep: TavonCacheTests.exe is not in $build/tests" >&2
    exit 1
fi
if [ "${1:-}" != "--in-session" ]; then
    trap wine_session_stop EXIT
    wine_session_start "$prefix" "$arch"
fi
TAVON_CRASH_SWEEP="${TAVON_CRASH_SWEEP:-all}" timeout --kill-after=30 "${TAVON_CRASH_SWEEP_LIMIT:-3600}" \
    tools/wine-run.sh "$prefix" "$arch" "$program" --gtest_filter='CacheCrashTest.*'
