# Sourced by the checks that drive several runs of the README's run command on one demo: each
# run's output in "$out/<name>.log", its id in run_pid[<name>], its client's first window the
# cache root picker. Before sourcing, the check sets arch, build, repo, demo and out, and
# check_name (its test's name, which starts its messages) and check_runs (the names of its runs,
# whose output a failure shows, in that order). Sets wineserver, picker and run_pid.

. "$repo/tools/process-start.sh"
. "$repo/tools/wine-session.sh"
wineserver="$(wine_session_server "$arch")"
picker="Specify Tavon Cache Root Folder"
declare -A run_pid=()

fail() {
    echo "$check_name: $*" >&2
    local name
    for name in $check_runs; do
        if [ -f "$out/$name.log" ]; then
            echo "$check_name: the $name run said:" >&2
            sed 's/^/  /' "$out/$name.log" >&2
        fi
    done
    exit 1
}
running() {   # <name>
    kill -0 "${run_pid[$1]}" 2>/dev/null && [ "$(ps -o stat= -p "${run_pid[$1]}" | cut -c1)" != Z ]
}
# The waits below count seconds, not rounds: a round can take long on a loaded machine.
await_line() {   # <name> <text> <seconds>
    local end=$((SECONDS + $3))
    while [ "$SECONDS" -lt "$end" ]; do
        grep -qF -- "$2" "$out/$1.log" && return 0
        running "$1" || { grep -qF -- "$2" "$out/$1.log" && return 0; fail "the $1 run ended before it said \"$2\""; }
        sleep 0.2
    done
    fail "the $1 run did not say \"$2\" within $3 s"
}
await_end() {   # <name> <seconds>
    local end=$((SECONDS + $2))
    while [ "$SECONDS" -lt "$end" ]; do
        running "$1" || { wait "${run_pid[$1]}" 2>/dev/null || true; return 0; }
        sleep 0.2
    done
    fail "the $1 run did not end within $2 s"
}
# The watcher looks at the run's windows from inside its Wine session and on its display, and
# with "cancel" presses Cancel on the picker.
watch() {   # <name> <seconds> [cancel]
    local display
    display="$(sed -n 's/^run-client: the client shows on display \(:[0-9]*\).*/\1/p' "$out/$1.log" | head -n 1)"
    [ -n "$display" ] || fail "the $1 run named no display"
    WINEPREFIX="$demo/prefix" TMPDIR="$build/tmp" DISPLAY="$display" WINEDEBUG=-all \
        WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d" \
        timeout $(($2 + 60)) "$repo/tools/wine-loader.sh" "$arch" "$build/tests/Demo/TavonWindowWatch.exe" \
        "$picker" "$2" ${3:-} </dev/null 2>/dev/null | tr -d '\r' || true
}
# Its client's picker shown, and the run still going until it is ended.
picker_shown() {   # <name>
    local said
    await_line "$1" "run-client: the client shows on display" 600
    said="$(watch "$1" 300)"
    [[ "$said" == shown* ]] || fail "the $1 run's client showed no cache root picker (the watcher said: $said)"
    running "$1" || fail "the $1 run ended before it was told to end"
}
