#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test under Wine.
# Extra arguments go to ctest (for example -R BlobTest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh i686 build
. tools/wine-session.sh
if can_run_32bit_wine; then
    arch=i686
    build="$(pwd)/build"
else
    # The same sources, built for x86_64, run natively under Wine's 64-bit loader.
    echo "run-tests: this kernel does not run 32-bit code; running the tests built for x86_64"
    arch=x86_64
    build="$(pwd)/build-x86_64"
    bash tools/build.sh x86_64 "$build"
fi
trap wine_session_stop EXIT
wine_session_start "$build/wineprefix" "$arch" need-display "$build/tests/TavonTestDesktop.exe"
# Each test has its own time limit; this one bounds the run as a whole, discovery included.
# The window tests share one display, pointer and foreground with the tests beside them: a test
# that fails is run once more, and both runs stay in the log, so that a test that passes only the
# second time is seen and mended rather than hidden (TAVON_TEST_RETRY=0 runs each test once).
retry=()
if [ "${TAVON_TEST_RETRY:-1}" != 0 ]; then
    retry=(--repeat until-pass:2)
fi
# Tests leave nothing in their prefix: a temporary folder of a test (CTempFolder's "tavontest_*")
# that this run left in the prefix's Temp is named and fails the run; one an earlier run left is
# not this run's.
test_leftovers() { { find "$build"/wineprefix/drive_c/users/*/Temp -maxdepth 1 -name 'tavontest_*' 2>/dev/null || true; } | LC_ALL=C sort; }
leftovers_before="$(test_leftovers)"
status=0
timeout --kill-after=60 "${TAVON_TEST_RUN_LIMIT:-7200}" \
    ctest --test-dir "$build" -j"${TAVON_JOBS:-$(nproc)}" --output-on-failure "${retry[@]}" "$@" || status=$?
leftovers="$(LC_ALL=C comm -13 <(printf '%s\n' "$leftovers_before") <(test_leftovers) | sed '/^$/d')"
if [ -n "$leftovers" ]; then
    echo "run-tests: the tests left these folders in the prefix's Temp (a test's clean-up did not run, or a process it started still held them):" >&2
    while IFS= read -r folder; do
        echo "  $folder: $(cd "$folder" && find . -mindepth 1 -maxdepth 2 | sed 's|^\./||' | sort | tr '\n' ' ')" >&2
    done <<<"$leftovers"
    [ "$status" != 0 ] || status=1
fi
exit "$status"
