# What the sweep scripts share (sourced, from the repository's root): where the tests were
# built and a Wine session to run them in.
#   sweep_session <test program file name> [--in-session <arch> <build folder>]
# Without --in-session it builds, starts a Wine session of its own and sets session_stop to
# what ends it (the caller's exit trap runs it); with it, the session of the test run is used
# and session_stop does nothing. Sets arch, build, prefix and program.
sweep_session() {
    local name="$1"
    shift
    session_stop=true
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
    program="$(find "$build/tests" -name "$name" -print -quit)"
    if [ -z "$program" ]; then
        echo "$(basename "$0"): $name is not in $build/tests" >&2
        exit 1
    fi
    if [ "${1:-}" != "--in-session" ]; then
        session_stop=wine_session_stop
        wine_session_start "$prefix" "$arch"
    fi
}
