#!/usr/bin/env bash
# The cache's crash tests over every write of their workload (the normal test run samples a
# few): each write is a process killed right after it, a journal replay, and lost unflushed
# writes. Prints the figures (writes swept, corrupt bytes served, extents lost per crash).
# Takes a few minutes; TAVON_CRASH_SWEEP_LIMIT (seconds, default 3600) bounds the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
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
trap wine_session_stop EXIT
wine_session_start "$build/wineprefix" "$arch"
TAVON_CRASH_SWEEP=all timeout --kill-after=30 "${TAVON_CRASH_SWEEP_LIMIT:-3600}" \
    tools/wine-run.sh "$build/wineprefix" "$arch" "$build/tests/MorvaneProto/Client/Src/TavonCacheTests.exe" \
    --gtest_filter='CacheCrashTest.*'
