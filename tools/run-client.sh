#!/usr/bin/env bash
# Installs what is missing, builds what the run starts and starts the client under Wine
# against the demo service: the project's protocol peer with the demo account, a catalogue of
# one subscription holding the demo application, and a content server for it. The peer stops
# when the client ends. Where the kernel cannot run 32-bit code, the x86_64 build is built and
# started, else the i686 one; the other width and the test programs wait for the test command.
# Nothing is written outside the build folder (the compiler cache too, unless CCACHE_DIR names
# one) but temporary files that go at the end (this script's, the compiler's, Xvfb's): Wine's
# links from the prefix's desktop and documents folders into the home folder are replaced by
# folders of the prefix's own, and Wine's server folder is made in the build's. The display the
# client shows on is printed.
#
# Every word is a mode below, an option of the mode given, or an error that prints this text;
# words for the client itself go after "--".
#
#   run-client.sh [--reset] [-- client arguments...]
#       on the user's display (Xvfb when there is none); the demo keeps everything in
#       <build>/demo for the next run: the client's folder with its settings, registry and
#       log (client), its Wine prefix (prefix) and the demo service's accounts, sessions and
#       ports (service-state). --reset deletes these first: a fresh machine and a fresh service
#   run-client.sh /uninstall
#       the client's uninstall mode on the demo's folders: it removes the demo's cache folder;
#       then says what was removed, what stays for the uninstaller (which the demo does not run)
#       and where the client's report is (<build>/demo/client/TavonUninstall.lst)
#   run-client.sh --smoke
#       the same on a display of its own with a fresh client folder: a driver answers the
#       cache root picker, logs on as the demo user, pictures each window up to the main
#       window (or the end of start-up in a build without one) into <build>/run-client-shots
#       (TAVON_RUN_CLIENT_SHOTS names another folder) and ends the client; fails, saying why,
#       when any of that does not happen in time
#   run-client.sh --twice
#       the README's first and next run, each as the plain mode runs (peer with its kept
#       state, a new Wine session), on a fresh demo folder and a home folder of its own
#       (<build>/run-client-twice, removed after a pass, kept after a failure): the
#       first logs on with "Remember password", subscribes and launches the demo; the second
#       must log on by itself and launch the demo from its cache. Fails, saying why, when a
#       step does not come, the home folder's listing changed or Wine's server made its folder
#       outside the build folder; pictures in <build>/run-client-shots (TAVON_RUN_CLIENT_SHOTS
#       names another folder), each run's client log (Tavon.1.log, Tavon.2.log) in the client's
#       folder
#   run-client.sh --walk
#       a new user's whole walk on a display and in a Wine prefix of its own
#       (<build>/walk-prefix): a driver (tests/Demo/NewUserWalkDriver.cpp) installs the client
#       with the installer into a temporary folder, creates an account, subscribes, launches the
#       demo from its cache, logs out, logs on again, and uninstalls, with a picture of every
#       step in <build>/artefacts/new-user-walk (TAVON_WALK_SHOTS names another folder)
#   run-client.sh --cancel-timing
#       figures, not a verdict: the smoke run's fresh client against a content server that
#       leaves every read unanswered with the link open; a driver
#       (tests/Demo/CancelTimingDriver.cpp) subscribes, launches the demo, cancels, relaunches
#       and exits right after a Cancel, and prints how long the main window took to answer in
#       each phase (TAVON_TIMING_CLIENT names another client program to measure); the
#       client's log goes to <build>/cancel-timing-client.log, pictures of the dialogs to
#       <build>/run-client-shots (TAVON_RUN_CLIENT_SHOTS names another folder)
#   run-client.sh --cancel-timing --silent-login
#       the same figures against a content server that answers until the demo's cache is
#       made, then holds every log-in silent with the link open: a double-click of the demo,
#       its dialog, Cancel, and a relaunch once the server answers again; the client's log
#       goes to <build>/cancel-timing-silent-login-client.log
#   run-client.sh --cancel-timing --slow-login
#       the same figures for a launch that makes the demo's cache against a content server
#       that answers each log-in 3 s late: every dialog from the double-click to the demo's
#       start, what each says and the spans with none on the screen; the client's log goes to
#       <build>/cancel-timing-slow-login-client.log
#   run-client.sh --cancel-timing --auth-silent [handshake|COMMAND]
#       the same figures for the authentication server: logged on with it answering, the
#       driver subscribes, double-clicks the demo, refreshes the account, unsubscribes and
#       exits (the log-out), each with the server silent at the handshake (or at the reply to
#       the command of that number), and cancels each wait's dialog; then, in a client started
#       anew for each, the user ends the client while a Refresh's wait's dialog shows (the tray
#       icon's Exit; the window closed as "End task" closes it) with the server answering the
#       log-out: fails unless the peer's log shows both log-outs acknowledged (with the server
#       silent at the content ticket's request, 10, the user ends the client during a launch's
#       wait for it instead, one that makes the demo's cache). Each client's log goes to
#       <build>/cancel-timing-auth-silent-client.N.log (N = 1, 2, 3 in the order they started),
#       the peer's to <build>/cancel-timing-auth-silent-peer.log
#   run-client.sh --cancel-timing --actions
#       the same figures with every server answering at once: the driver subscribes, launches
#       the demo twice (the first launch makes its cache), unsubscribes and exits, and prints
#       the window's longest wait over each action; the client's log goes to
#       <build>/cancel-timing-actions-client.log
#   run-client.sh --print-targets [mode]
#       prints the CMake targets the mode builds and ends
#   run-client.sh --help
#       prints this text
# With every mode:
#   --built <i686|x86_64> <build folder>
#       skips setup and building (the test suite's entry)
#
# Runs take turns on what they share: a run whose Wine prefix and folders another run of this
# command uses (or still winds down) waits for it to end, saying so, for at most
# TAVON_RUN_CLIENT_WAIT seconds (120), and then ends with the reason; the end of a run ends the
# programs of its own Wine session alone. The plain mode and /uninstall keep the demo in
# TAVON_DEMO_DIR when it is set (the tests' own), else in <build>/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
run_words="$*"

usage() {
    sed -n '2,/^set -euo pipefail$/p' "$repo/tools/run-client.sh" | sed -e '$d' -e 's/^# \{0,1\}//'
}
# A word the command does not know ends the run before anything starts: a mode's option given
# without its mode would otherwise start another run than the one asked for.
bad_usage() {
    echo "run-client: $*" >&2
    echo "run-client: the usage follows (tools/run-client.sh --help)" >&2
    usage >&2
    exit 2
}
mode=""
mode_word=""
variant=""
variant_word=""
authsilent=""
reset=""
arch=""
build=""
printtargets=""
client_args=()
set_mode() {   # <word> <mode>
    [ -z "$mode" ] || bad_usage "$mode_word and $1 are two modes: give one"
    mode="$2"
    mode_word="$1"
}
set_variant() {   # <word> <variant>
    [ -z "$variant" ] || bad_usage "$variant_word and $1 are two ways of --cancel-timing: give one"
    variant="$2"
    variant_word="$1"
}
while [ $# -gt 0 ]; do
    case "$1" in
        --help | -h) usage; exit 0 ;;
        --smoke) set_mode "$1" smoke ;;
        --walk) set_mode "$1" walk ;;
        --twice) set_mode "$1" twice ;;
        --cancel-timing) set_mode "$1" cancel-timing ;;
        /uninstall | /UNINSTALL | /Uninstall) set_mode "$1" uninstall ;;
        --reset) reset=1 ;;
        --silent-login) set_variant "$1" silent-login ;;
        --slow-login) set_variant "$1" slow-login ;;
        --actions) set_variant "$1" actions ;;
        --auth-silent)
            set_variant "$1" auth-silent
            authsilent=handshake
            if [ $# -gt 1 ] && [[ "$2" =~ ^(handshake|[0-9]+)$ ]]; then
                authsilent="$2"
                shift
            fi
            ;;
        --print-targets) printtargets=1 ;;
        --built)
            [ $# -ge 3 ] || bad_usage "--built takes the width (i686 or x86_64) and the build folder"
            [[ "$2" =~ ^(i686|x86_64)$ ]] || bad_usage "--built: the width is i686 or x86_64, not \"$2\""
            [ -d "$3" ] || bad_usage "--built: the build folder $3 is not there"
            arch="$2"
            build="$(cd "$3" && pwd)"
            shift 2
            ;;
        --)
            shift
            client_args=("$@")
            break
            ;;
        *) bad_usage "\"$1\" is neither a mode nor an option of this command (words for the client go after --)" ;;
    esac
    shift
done
# The client's own uninstall mode, given as a client argument, is the /uninstall run.
if [ -z "$mode" ] && [ ${#client_args[@]} -eq 1 ] && [ "${client_args[0],,}" = /uninstall ]; then
    set_mode "${client_args[0]}" uninstall
    client_args=()
fi
if [ -z "$mode" ]; then
    mode=plain
    mode_word="the plain run"
fi
if [ -n "$variant" ] && [ "$mode" != cancel-timing ]; then
    bad_usage "$variant_word is an option of --cancel-timing, not of $mode_word"
fi
if [ -n "$reset" ] && [ "$mode" != plain ]; then
    bad_usage "--reset is an option of the plain run, not of $mode_word"
fi
if [ ${#client_args[@]} -gt 0 ] && [ "$mode" != plain ]; then
    bad_usage "words for the client (after --) go with the plain run, not with $mode_word"
fi
# What the command line asked for, for the test of its parsing; nothing is run.
if [ -n "${TAVON_RUN_CLIENT_PARSE_ONLY:-}" ]; then
    printf 'mode=%s variant=%s%s reset=%s built=%s print-targets=%s client=%s' "$mode" "$variant" \
        "${authsilent:+:$authsilent}" "${reset:-0}" "${arch:-no}" "${printtargets:-0}" "${#client_args[@]}"
    [ ${#client_args[@]} -eq 0 ] || printf '[%s]' "${client_args[@]}"
    printf '\n'
    exit 0
fi
smoke=""
walk=""
twice=""
timing=""
case "$mode" in
    smoke) smoke=1 ;;
    walk) walk=1 ;;
    twice) twice=1 ;;
    cancel-timing) smoke=1; timing=1 ;;
esac
. tools/wine-session.sh

# The CMake targets this mode starts: the client, the demo service's peer and the demo
# application (the content it serves), and the mode's driver.
run_client_targets() {
    echo Tavon TavonPeer TavonDemoApp
    if [ -n "$walk" ]; then
        echo Installer Uninstall TavonNewUserWalkDriver
    elif [ -n "$timing" ]; then
        echo TavonCancelTimingDriver
    elif [ -n "$smoke" ] || [ -n "$twice" ]; then
        echo TavonRunClientDriver
    fi
}
if [ -n "$printtargets" ]; then
    run_client_targets
    exit 0
fi
# Wine says at each program's start that it cannot read the volume label and serial of drive
# Z: (the machine's root) from its disk device: nothing the user can act on, so it is kept off
# the terminal. Every other line passes.
exec 2> >(grep -v --line-buffered -F 'FS volume label and serial are not available' >&2)
if [ -z "$build" ]; then
    bash tools/setup.sh
    if can_run_32bit_wine; then
        arch=i686
        build="$(pwd)/build"
    else
        echo "run-client: this kernel does not run 32-bit code; starting the client built for x86_64"
        arch=x86_64
        build="$(pwd)/build-x86_64"
    fi
    # Only what this run starts: the test programs wait for the test command.
    bash tools/build.sh "$arch" "$build" $(run_client_targets)
fi

# Wine's server keeps its socket and lock in a folder of its own under the temporary folder
# (named in the prefix's file "wineserver", and left there after the server ends): in the build
# folder, with the rest of the run. Wine reaches it by a relative path, so a deep build folder
# does not make the socket's path too long.
mkdir -p "$build/tmp"
export TMPDIR="$build/tmp"

# "/x/y" as Wine's "Z:\x\y".
winpath() {
    printf 'Z:%s' "$1" | tr / '\\'
}

client_program="$build/MorvaneProto/Client/Dovrel/Tavon.exe"
peer_program="$build/tests/Peer/TavonPeer.exe"
content="$build/demo/content"
for f in "$client_program" "$peer_program" "$content/quillet.exe"; do
    if [ ! -f "$f" ]; then
        echo "run-client: $f is missing; build first" >&2
        exit 1
    fi
done

work="$(mktemp -d /tmp/tavon-client.XXXXXX)"
peer_pid=""
stop_peer() {
    if [ -n "$peer_pid" ]; then
        # The peer serves until its input ends, then writes its state a last time.
        exec 7>&- || true
        local i
        for i in $(seq 100); do kill -0 "$peer_pid" 2>/dev/null || break; sleep 0.1; done
        kill "$peer_pid" 2>/dev/null || true
        wait "$peer_pid" 2>/dev/null || true
        peer_pid=""
    fi
}
stop_all() {
    # A run that waits for this one says that it is ending, not running.
    [ -z "$run_lock" ] || printf ', ending since %s' "$(date +%H:%M:%S)" >>"$run_lock" 2>/dev/null || true
    stop_peer
    wine_session_stop
    rm -rf "$work"
}
trap stop_all EXIT
# Ended by a signal (Ctrl-C where it runs), the run still takes down what it started.
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the demo peer with its output in $work/peer<tag>.log and .err; sets $port.
start_peer() {   # <tag> [peer options...]
    local tag="$1"
    shift
    peer_log="$work/peer$tag.log"
    peer_err="$work/peer$tag.err"
    rm -f "$work/peer-in"
    mkfifo "$work/peer-in"
    tools/wine-loader.sh "$arch" "$peer_program" --demo "$(winpath "$content")" "$@" \
        <"$work/peer-in" >"$peer_log" 2>"$peer_err" &
    peer_pid=$!
    exec 7>"$work/peer-in"
    if ! port="$(_wine_session_wait_line "$peer_log" 60)" || ! [[ "$port" =~ ^[0-9]+$ ]]; then
        echo "run-client: the demo peer did not start within 60 s" >&2
        cat "$peer_err" >&2 || true
        exit 1
    fi
    # What the peer has to say about its kept state: a damaged file set aside, a port taken.
    cat "$peer_err" >&2 || true
}

write_config() {   # <client folder> [log file name]
    cat >"$1/TavonApp.cfg" <<EOF
# Written by tools/run-client.sh: the demo service of this run.
AuthenticationServerAdrs=127.0.0.1:$port
AutoUpdate=disable
ActivityLogEnable=enable
ActivityLogFlushMode=flush
ActivityLogFile=$(winpath "$1/${2:-Tavon.log}")
EOF
}

# The log's groups that say what the client did with its caches and servers: a driver that
# waited on the client in vain reports the log's last lines.
write_log_groups() {   # <client folder>
    cat >>"$1/TavonApp.cfg" <<EOF
ActivityLogGroupAccount=enable
ActivityLogContextAccountCaches=enable
ActivityLogGroupCacheManager=enable
ActivityLogContextCacheManagerAll=enable
ActivityLogGroupCacheLoaderThread=enable
ActivityLogContextCacheLoaderThreadLoad=enable
ActivityLogGroupCsComm=enable
ActivityLogContextCsCommConnection=enable
ActivityLogContextCsCommReads=enable
ActivityLogContextCsCommManifestOps=enable
EOF
}

# Keeps the logs of a mode's clients beside the build, as the client's folder goes with the run.
# A driver that starts the client anew numbers each ended client's log in its folder
# (Tavon.1.log, Tavon.2.log, ...); the last client's is Tavon.log. One client: one log, as named.
keep_client_logs() {   # <client folder> <kept log, ending in .log>
    local base="${2%.log}" n=1
    rm -f "$2" "$base".[0-9]*.log
    if [ ! -f "$1/Tavon.1.log" ]; then
        cp "$1/Tavon.log" "$2" 2>/dev/null || true
        kept_logs="the client's log is in $2"
        return
    fi
    while [ "$n" -lt 1000 ] && [ -f "$1/Tavon.$n.log" ]; do
        cp "$1/Tavon.$n.log" "$base.$n.log"
        n=$((n + 1))
    done
    cp "$1/Tavon.log" "$base.$n.log" 2>/dev/null || true
    kept_logs="the logs of its $n clients, in the order they started, are in $base.1.log to $base.$n.log"
}

# Where the client's windows are, and how to look at them on a display of the script's own.
say_display() {
    if [ -n "${TAVON_XVFB_PID:-}" ]; then
        echo "run-client: the client shows on display $DISPLAY, an Xvfb display of its own (no display was set)"
        echo "run-client:   to watch it: x11vnc -display $DISPLAY -localhost -nopw, then a VNC viewer on localhost:5900"
        echo "run-client:   to take a picture: import -display $DISPLAY -window root shot.png"
    else
        echo "run-client: the client shows on display $DISPLAY"
    fi
}

# The demo's folder: the client's folder, its Wine prefix and the service's state.
demo_layout() {   # <demo folder>
    client="$1/client"
    prefix="$1/prefix"
    state="$1/service-state"
}

# A lock for the folders a mode's runs share, its Wine prefix above all: the end of a run stops
# its prefix's Wine server, which ends every program of that prefix, so a second run on it would
# lose its client without a word. The lock is an open file that every program the run starts
# inherits (Wine's server, its services and Xvfb among them): it is let go only once the last of
# them has gone, when the run's session is wholly down. A second run waits for that, bounded,
# saying so.
run_lock=""
hold_run_lock() {   # <lock file> <what the runs share>
    local file="$1" what="$2" wait="${TAVON_RUN_CLIENT_WAIT:-120}"
    if ! [[ "$wait" =~ ^[0-9]{1,6}$ ]]; then
        echo "run-client: TAVON_RUN_CLIENT_WAIT is a number of seconds, not \"$wait\"" >&2
        exit 2
    fi
    exec 8>>"$file"
    if ! flock -n 8; then
        echo "run-client: another run of this command uses $what ($(holder_note "$file")): waiting for it to end, at most $wait s"
        if ! flock -w "$wait" 8; then
            echo "run-client: the other run ($(holder_note "$file")) still uses $what after $wait s: this run does not start; end that one first (its client's Exit, or Ctrl-C where it runs)" >&2
            exit 1
        fi
        echo "run-client: the other run has ended; this one starts"
    fi
    run_lock="$file"
    printf 'pid %s, tools/run-client.sh %s, since %s' "$$" "${run_words:-(plain)}" "$(date +%H:%M:%S)" >"$file"
}
# Who holds a run's lock, as its holder wrote it (bounded: the file is in the build folder).
holder_note() {   # <lock file>
    head -c 300 "$1" 2>/dev/null | tr -d '\r\n' || true
}

# A field of the client's uninstall report as written ("%" and two hex digits for "%", "|" and
# control characters); a Windows path on drive Z: or C: as the machine's path.
report_field() {   # <field>
    local field="$1" text="" hex
    while [[ "$field" =~ ^([^%]*)%([0-9A-Fa-f]{2})(.*)$ ]]; do
        hex="${BASH_REMATCH[2]}"
        text+="${BASH_REMATCH[1]}"
        # Control characters are shown as "?": the terminal is told a path, not sent codes.
        if [ $((16#$hex)) -lt 32 ]; then text+="?"; else text+="$(printf '%b' "\\x$hex")"; fi
        field="${BASH_REMATCH[3]}"
    done
    text+="$field"
    case "$text" in
        [Zz]:\\*) text="${text:2}"; text="${text//\\//}" ;;
        [Cc]:\\*) text="$prefix/drive_c/${text:3}"; text="${text//\\//}" ;;
    esac
    printf '%s' "$text"
}
# What the client's uninstall mode did, from its report: what it removed, what stays and why,
# and what it leaves for the uninstaller, which the demo does not run.
say_uninstall_report() {   # <report file>
    if [ ! -f "$1" ]; then
        echo "run-client: the client's uninstall mode wrote no report ($1 is not there): what it did is not known" >&2
        return 1
    fi
    local line kind fields removed=0 n=0
    local -a f done=() left=()
    while IFS= read -r line && [ "$n" -lt 10000 ]; do
        n=$((n + 1))
        line="${line%$'\r'}"
        kind="${line%%|*}"
        fields="${line#*|}"
        IFS='|' read -r -a f <<<"$fields"
        case "$kind" in
            removed) removed=1; done+=("removed the cache folder $(report_field "${f[0]}")") ;;
            left) done+=("the cache folder $(report_field "${f[0]}") stays: it holds $(report_field "${f[1]:-}")") ;;
            kept) done+=("the cache folder $(report_field "${f[0]}") stays: $(report_field "${f[1]:-}")") ;;
            failed) done+=("not done: $(report_field "${f[0]}")") ;;
            remains) done+=("stays, in use: $(report_field "${f[0]}")") ;;
            link) left+=("left for the uninstaller: the link $(report_field "${f[0]}")") ;;
            folder) left+=("left for the uninstaller: the folder $(report_field "${f[0]}")") ;;
            *) done+=("a line of the report not known here: $(report_field "$line")") ;;
        esac
    done <"$1"
    [ "$removed" = 1 ] || done=("no cache folder was removed" ${done[@]+"${done[@]}"})
    for line in ${done[@]+"${done[@]}"} ${left[@]+"${left[@]}"}; do
        echo "run-client: $line"
    done
    [ ${#left[@]} -eq 0 ] ||
        echo "run-client: the demo does not run the uninstaller: what is left for it stays until tools/run-client.sh --reset (or deleting $demo_dir)"
    echo "run-client: the client's report is $1"
}

if [ -n "$walk" ]; then
    hold_run_lock "$build/walk-prefix.lock" "the walk's Wine prefix $build/walk-prefix"
    shots="${TAVON_WALK_SHOTS:-$build/artefacts/new-user-walk}"
    mkdir -p "$shots"
    shots="$(cd "$shots" && pwd)"
    rm -f "$shots"/*.bmp
    # The client's settings and log; the driver puts the settings beside the installed client.
    client="$work/client"
    setup="$work/setup"
    mkdir -p "$client" "$setup"
    # The programs as they ship together: the installer copies the others from its own folder.
    for f in "$client_program" "$build/MorvaneProto/Tools/Installer/Installer/Installer.exe" \
        "$build/MorvaneProto/Tools/Installer/Uninstaller/Uninstall.exe"; do
        if [ ! -f "$f" ]; then
            echo "run-client: $f is missing; build first" >&2
            exit 1
        fi
        cp "$f" "$setup/"
    done
    wine_session_start "$build/walk-prefix" "$arch" need-display
    say_display
    # The walk pictures the progress dialogs of a launch: over loopback they would close before
    # anyone saw them.
    start_peer "" --content-delay-ms 300
    write_config "$client"
    write_log_groups "$client"
    # The walk starts the client several times: each adds to the log rather than starting it anew.
    echo "ActivityLogCreateMode=append" >>"$client/TavonApp.cfg"
    status=0
    echo "run-client: demo service on 127.0.0.1:$port; the new user's walk starts"
    # The driver's own limit comes first, so that a walk too slow for it still says where it was.
    timeout --kill-after=30 330 tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonNewUserWalkDriver.exe" \
        "$(winpath "$setup")" "$(winpath "$client/TavonApp.cfg")" "$(winpath "$shots")" 300 || status=$?
    # Every exchange must have reached the peer whole, the account's creation among them.
    if [ "$status" = 0 ] && { ! grep -q "command 1, acknowledged yes, 0 deviation" "$peer_log" ||
        grep -Eq "[1-9][0-9]* deviation" "$peer_log"; }; then
        echo "run-client: the demo peer saw no clean account creation or a deviation" >&2
        status=1
    fi
    if [ "$status" != 0 ]; then
        echo "run-client: the walk failed; pictures in $shots; the peer saw:" >&2
        cat "$peer_log" >&2
        echo "run-client: the client's log follows" >&2
        cat "$client/Tavon.log" >&2 2>/dev/null || true
    else
        echo "run-client: the walk passed; pictures in $shots"
    fi
    exit "$status"
fi

if [ -n "$smoke" ]; then
    hold_run_lock "$build/smoke-prefix.lock" "the Wine prefix $build/smoke-prefix"
    # A fresh machine each time: a new client folder; the prefix is kept (making one is slow).
    client="$work/client"
    shots="${TAVON_RUN_CLIENT_SHOTS:-$build/run-client-shots}"
    mkdir -p "$client" "$shots"
    shots="$(cd "$shots" && pwd)"
    rm -f "$shots"/*.bmp
    wine_session_start "$build/smoke-prefix" "$arch" need-display
    say_display
    # The timing run launches: the caches of an earlier run go.
    [ -n "$timing" ] && rm -rf "$WINEPREFIX/drive_c/TavonDemoCache"
    mkdir -p "$WINEPREFIX/drive_c/TavonDemoCache"
    if [ -n "$timing" ]; then
        timing_args=()
        timing_log="$build/cancel-timing-client.log"
        if [ "$variant" = silent-login ]; then
            switch="$work/silent-login.switch"
            rm -f "$switch" "$switch.applied"
            start_peer "" --content-silent-login-while "$(winpath "$switch")"
            timing_args=(--silent-login "$(winpath "$switch")")
            timing_log="$build/cancel-timing-silent-login-client.log"
        elif [ "$variant" = actions ]; then
            start_peer ""
            timing_args=(--actions)
            timing_log="$build/cancel-timing-actions-client.log"
        elif [ "$variant" = slow-login ]; then
            start_peer "" --content-login-delay-ms 3000
            timing_args=(--slow-login)
            timing_log="$build/cancel-timing-slow-login-client.log"
        elif [ -n "$authsilent" ]; then
            switch="$work/auth-silent.switch"
            rm -f "$switch" "$switch.applied"
            start_peer "" --auth-silent "$authsilent" --auth-silent-while "$(winpath "$switch")"
            timing_args=(--auth-silent "$(winpath "$switch")" "$(winpath "$peer_log")" "$authsilent")
            timing_log="$build/cancel-timing-auth-silent-client.log"
        else
            start_peer "" --content-silent
        fi
        write_config "$client"
        # The log names who holds the cache when a relaunch is refused; it is kept beside the
        # build, as the client's folder goes with the run.
        write_log_groups "$client"
        export TavonInstallPath="$(winpath "$client")"
        export DOVREL_CONFIG_FILE="$(winpath "$client/TavonApp.cfg")"
        export TAVON_SCREENSHOT_DIR="$(winpath "$shots")"
        status=0
        timeout --kill-after=30 600 tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonCancelTimingDriver.exe" \
            "$(winpath "${TAVON_TIMING_CLIENT:-$client_program}")" "$(winpath "$client")" 'C:\TavonDemoCache' \
            "${timing_args[@]}" || status=$?
        keep_client_logs "$client" "$timing_log"
        if [ -n "$authsilent" ]; then
            cp "$peer_log" "$build/cancel-timing-auth-silent-peer.log"
            # The two Exits during a wait each end in a log-out that the server acknowledged.
            logouts="$(grep -c ": command 4, acknowledged yes, 0 deviation" "$peer_log" || true)"
            echo "run-client: the peer saw $logouts acknowledged log-out(s); its log is in $build/cancel-timing-auth-silent-peer.log"
            if [ "$status" = 0 ] && [ "$logouts" -lt 2 ]; then
                echo "run-client: an Exit during a wait did not log out at the server" >&2
                status=1
            fi
        fi
        echo "run-client: $kept_logs; pictures in $shots"
        exit "$status"
    fi
    start_peer ""
    write_config "$client"
    export TavonInstallPath="$(winpath "$client")"
    export DOVREL_CONFIG_FILE="$(winpath "$client/TavonApp.cfg")"
    echo "run-client: demo service on 127.0.0.1:$port; the driver logs on as the demo user"
    status=0
    timeout --kill-after=30 300 tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonRunClientDriver.exe" \
        "$(winpath "$client_program")" "$(winpath "$client")" 'C:\TavonDemoCache' "$(winpath "$shots")" 240 ||
        status=$?
    # The logon must have reached the peer whole: command 2, acknowledged, no deviation.
    if [ "$status" = 0 ] && ! grep -q "command 2, acknowledged yes, 0 deviation" "$peer_log"; then
        echo "run-client: the demo peer saw no clean logon:" >&2
        cat "$peer_log" >&2
        status=1
    fi
    if [ "$status" != 0 ]; then
        echo "run-client: smoke run failed; pictures in $shots, the client's log follows" >&2
        cat "$client/Tavon.log" >&2 2>/dev/null || true
    else
        echo "run-client: smoke run passed; pictures in $shots"
    fi
    exit "$status"
fi

if [ -n "$twice" ]; then
    # A fresh clone's demo folder, and a home folder of the check's own, so that what other
    # programs of the machine do to the real one cannot disturb the comparison. Both in the
    # build folder (a prefix is large); kept after a failure, to be looked at.
    twice_dir="$build/run-client-twice"
    hold_run_lock "$twice_dir.lock" "$twice_dir"
    rm -rf "$twice_dir"
    demo_layout "$twice_dir/demo"
    mkdir -p "$client"
    export HOME="$twice_dir/home"
    mkdir -p "$HOME"
    echo "# The home folder of tools/run-client.sh --twice." >"$HOME/.profile"
    home_listing() {
        (cd "$HOME" && find . -printf '%y %s %p\n' | LC_ALL=C sort)
    }
    home_listing >"$work/home-before"
    shots="${TAVON_RUN_CLIENT_SHOTS:-$build/run-client-shots}"
    mkdir -p "$shots"
    shots="$(cd "$shots" && pwd)"
    rm -f "$shots"/*.bmp
    export TavonInstallPath="$(winpath "$client")"
    export DOVREL_CONFIG_FILE="$(winpath "$client/TavonApp.cfg")"
    # What the README says the picker offers: a folder in the client's, where the client starts.
    cache_root="$(winpath "$client")\\TavonCache"
    number=0
    for pass in first again; do
        # Each run's client keeps its own log, numbered in the order they ran.
        number=$((number + 1))
        wine_session_start "$prefix" "$arch" need-display
        say_display
        start_peer "-$pass" --state "$(winpath "$state")"
        write_config "$client" "Tavon.$number.log"
        echo "run-client: the $pass run; demo service on 127.0.0.1:$port"
        status=0
        timeout --kill-after=30 300 tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonRunClientDriver.exe" \
            "$(winpath "$client_program")" "$(winpath "$client")" "$cache_root" "$(winpath "$shots")" 240 "$pass" ||
            status=$?
        stop_peer
        wine_session_stop
        if [ "$status" = 0 ] && grep -Eq "[1-9][0-9]* deviation" "$peer_log"; then
            echo "run-client: the demo peer saw a deviation in the $pass run" >&2
            status=1
        fi
        if [ "$status" != 0 ]; then
            echo "run-client: the $pass run failed; pictures in $shots, its folders in $twice_dir; the peer saw:" >&2
            cat "$peer_log" "$peer_err" >&2
            echo "run-client: the client's log ($client/Tavon.$number.log) follows" >&2
            cat "$client/Tavon.$number.log" >&2 2>/dev/null || true
            exit "$status"
        fi
    done
    # Wine's server made its folder for the prefix in the build's temporary folder (this Wine
    # names the folder in the prefix's file "wineserver").
    if [ -f "$prefix/wineserver" ] && [ ! -d "$build/tmp/$(cat "$prefix/wineserver")" ]; then
        echo "run-client: Wine's server folder of $prefix, $(cat "$prefix/wineserver"), is not in $build/tmp" >&2
        exit 1
    fi
    # Each client kept its log: the second run's never took the place of the first one's.
    for n in 1 2; do
        if [ ! -f "$client/Tavon.$n.log" ]; then
            echo "run-client: run $n's client left no log of its own ($client/Tavon.$n.log)" >&2
            exit 1
        fi
    done
    home_listing >"$work/home-after"
    if ! diff -u "$work/home-before" "$work/home-after" >&2; then
        echo "run-client: the two runs changed the home folder $HOME (above)" >&2
        exit 1
    fi
    rm -rf "$twice_dir"
    echo "run-client: both runs passed and the home folder is as it was; pictures in $shots"
    exit 0
fi

demo_dir="${TAVON_DEMO_DIR:-$build/demo}"
mkdir -p "$demo_dir"
demo_dir="$(cd "$demo_dir" && pwd)"
hold_run_lock "$demo_dir/run-client.lock" "the demo's folders in $demo_dir"
demo_layout "$demo_dir"
if [ -n "$reset" ]; then
    echo "run-client: starting afresh: deleting $client, $prefix and $state"
    rm -rf "$client" "$prefix" "$state" "$state.new" "$state.damaged"
fi
prefix="${TAVON_CLIENT_PREFIX:-$prefix}"
mkdir -p "$client"
wine_session_start "$prefix" "$arch"
start_peer "" --state "$(winpath "$state")"
write_config "$client"
export TavonInstallPath="$(winpath "$client")"
export DOVREL_CONFIG_FILE="$(winpath "$client/TavonApp.cfg")"
if [ "$mode" = uninstall ]; then
    # A report of an earlier uninstall would be told as this one's when the client writes none.
    report="$client/TavonUninstall.lst"
    rm -f "$report"
    echo "run-client: the client's uninstall mode on the demo: its folder $client, its Wine prefix $prefix"
    status=0
    (cd "$client" && exec "$repo/tools/wine-loader.sh" "$arch" "$client_program" /uninstall) || status=$?
    if ! say_uninstall_report "$report"; then
        status=1
    elif [ "$status" != 0 ]; then
        echo "run-client: the client's uninstall mode ended with code $status" >&2
    fi
    exit "$status"
fi
echo "run-client: demo service on 127.0.0.1:$port, its state kept in $state; log on as the demo user (see README.md)"
echo "run-client: the client's folder is $client, its Wine prefix $prefix"
say_display
status=0
# Started in its folder, as the driver starts it, so that the configuration is found there.
(cd "$client" && exec "$repo/tools/wine-loader.sh" "$arch" "$client_program" "${client_args[@]}") || status=$?
exit "$status"
