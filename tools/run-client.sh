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
# Every word is a mode below, an option of the mode given, or an error that names it (and
# points to --help); words for the client itself go after "--".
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
#   run-client.sh --cancel-timing --exit [ROUNDS]
#       the time from Exit to the client's end, with every server answering at once: in each
#       of ROUNDS rounds (10; 1 to 999) a client started anew logs on, with the demo subscribed
#       and cached (the first round subscribes and launches it), and is told Exit as the tray's
#       menu tells it; the driver prints each round's time from the command's post to the
#       process's end, then the least, the median and the most; the clients' logs go to
#       <build>/cancel-timing-exit-client.N.log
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
# programs of its own Wine session alone. A run ends, with all it started, at Ctrl-C, when its
# terminal closes and when told to (kill); one that was killed outright and left programs
# running is found gone by the next run, which ends them and takes its place, saying so. The
# plain mode and /uninstall keep the demo in TAVON_DEMO_DIR when it is set (the tests' own),
# else in <build>/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
run_words="$*"

usage() {
    sed -n '2,/^set -euo pipefail$/p' "$repo/tools/run-client.sh" | sed -e '$d' -e 's/^# \{0,1\}//'
}
# A word the command does not know ends the run before anything starts: a mode's option given
# without its mode would otherwise start another run than the one asked for. The reason is the
# last thing on the screen; the usage waits for --help.
bad_usage() {
    echo "run-client: $*" >&2
    echo "run-client: tools/run-client.sh --help lists the modes and their options" >&2
    exit 2
}
mode=""
mode_word=""
variant=""
variant_word=""
authsilent=""
exitrounds=""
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
        --exit)
            set_variant "$1" exit
            exitrounds=10
            if [ $# -gt 1 ] && [[ "$2" =~ ^[1-9][0-9]{0,2}$ ]]; then
                exitrounds="$2"
                shift
            fi
            ;;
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
        "${authsilent:+:$authsilent}${exitrounds:+:$exitrounds}" "${reset:-0}" "${arch:-no}" "${printtargets:-0}" "${#client_args[@]}"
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
. tools/process-start.sh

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
# The filter outlives Ctrl-C and a closed terminal, so that what the run says while it ends
# still passes (it ends with the last program that writes to it).
exec 2> >(trap '' INT HUP; exec grep -v --line-buffered -F 'FS volume label and serial are not available' >&2)
work="$(mktemp -d /tmp/tavon-client.XXXXXX)"
run_lock=""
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
    # Whatever the end, all of it runs: a write to a closed terminal or a second signal does
    # not cut it short (each step below is bounded).
    trap '' HUP INT TERM PIPE
    set +eu
    # A run that waits for this one says that it is ending, not running.
    [ -z "$run_lock" ] || write_lock_record ending
    stop_peer
    wine_session_stop
    # The program waited for is Wine's (ended with the session above), a time limit over one,
    # or the build, whose process group is ended here.
    if [ -n "$waited_pid" ]; then
        local i
        [ -z "$waited_group" ] || kill -TERM -- "-$waited_pid" 2>/dev/null
        for i in $(seq 50); do kill -0 "$waited_pid" 2>/dev/null || break; sleep 0.1; done
        kill "$waited_pid" 2>/dev/null
        [ -z "$waited_group" ] || kill -KILL -- "-$waited_pid" 2>/dev/null
        waited_pid=""
    fi
    rm -rf "$work"
}
trap stop_all EXIT
# Ended by a signal (Ctrl-C where it runs, its terminal closed, a kill), the run still takes
# down what it started, and says why where it can.
on_signal() {   # <exit status> <what happened>
    trap '' HUP PIPE
    echo "run-client: $2: ending the programs of this run" 2>/dev/null
    exit "$1"
}
trap 'on_signal 130 "interrupted (Ctrl-C)"' INT
trap 'on_signal 143 "told to end (TERM)"' TERM
trap 'on_signal 129 "its terminal has closed (hang-up)"' HUP

# Runs a program of the run to its end, its exit status in $status. Bash runs a signal's trap
# only once the command in the foreground has ended, but at once during "wait": so a program
# that outlives the signal (one in a time limit's own process group, which a closed terminal
# does not reach) cannot hold the run's end back. It does not get the peer's input, which
# would keep the peer from ending before it.
waited_pid=""
waited_group=""
run_waited() {   # <command...>
    "$@" 7>&- &
    waited_pid=$!
    status=0
    wait "$waited_pid" || status=$?
    waited_pid=""
}
# The same, the program in a process group of its own (its id the group's).
run_waited_group() {   # <command...>
    waited_group=1
    run_waited setsid -w "$@"
    waited_group=""
}
# Runs a program from the folder given.
in_folder() {   # <folder> <command...>
    cd "$1" || exit 1
    shift
    exec "$@"
}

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
    # Only what this run starts: the test programs wait for the test command. The build runs
    # in a process group of its own, which the run's end ends whole: a signal to the run alone
    # would not reach its compilers.
    run_waited_group bash tools/build.sh "$arch" "$build" $(run_client_targets)
    [ "$status" = 0 ] || exit "$status"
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
# A run killed outright ends none of its programs, and they keep its lock: the lock's record
# names the run (its id and start time: a process that took the id later is not the run), its
# Wine session and its temporary folders, and a run that finds the holder gone ends what holds
# the lock (the session's programs through their server, then the rest) and takes its place.
# A waiting run opens the lock only while it holds "<lock>.check", as a run takes the lock and
# writes its record only then: so what holds the lock while a run looks is the holder's alone.
run_lock_note=""
run_session_prefix=""
hold_run_lock() {   # <lock file> <what the runs share>
    local file="$1" what="$2" wait="${TAVON_RUN_CLIENT_WAIT:-120}" end holder seen="" tried="" gone_since="" left
    if ! [[ "$wait" =~ ^[0-9]{1,6}$ ]]; then
        echo "run-client: TAVON_RUN_CLIENT_WAIT is a number of seconds, not \"$wait\"" >&2
        exit 2
    fi
    end=$((SECONDS + wait))
    exec 6>>"$file.check"
    while :; do
        # Held for a moment by each run that looks, and for the bounded steps of a take-over.
        if flock -w 120 6; then
            exec 8>>"$file"
            if flock -n 8; then
                take_run_lock "$file"
                [ -z "$seen" ] || echo "run-client: the other run has ended; this one starts"
                return 0
            fi
            exec 8>&-
            holder="$(lock_record_field "$file" holder)"
            if [ -n "$holder" ] && [ "$holder" != "$tried" ] && lock_holder_gone "$holder"; then
                # Gone for a second at least: not a run whose programs are ending as it ends.
                if [ -z "$gone_since" ]; then
                    gone_since="$SECONDS"
                elif [ $((SECONDS - gone_since)) -ge 1 ]; then
                    tried="$holder"
                    left="$(lock_holders_said "$file")"
                    echo "run-client: the run that held $what ($(holder_note "$file")) has gone, and what it started holds its lock: $left; ending that, to take its place"
                    end_gone_holder "$file"
                    exec 8>>"$file"
                    if flock -w 15 8; then
                        take_run_lock "$file"
                        echo "run-client: what the gone run left has ended; this run starts"
                        return 0
                    fi
                    exec 8>&-
                    echo "run-client: what the gone run left still holds its lock: $(lock_holders_said "$file")" >&2
                fi
            else
                gone_since=""
            fi
            flock -u 6
        fi
        if [ -z "$seen" ]; then
            seen="${holder:-unknown}"
            echo "run-client: another run of this command uses $what ($(holder_note "$file")): waiting for it to end, at most $wait s"
        elif [ -n "$holder" ] && [ "$holder" != "$seen" ]; then
            seen="$holder"
            echo "run-client: that run has ended, but another took $what first ($(holder_note "$file")): waiting for it to end, at most $((end > SECONDS ? end - SECONDS : 0)) s more"
        fi
        if [ "$SECONDS" -ge "$end" ]; then
            if [ -n "$tried" ] && [ "$tried" = "$holder" ]; then
                echo "run-client: the run that held $what ($(holder_note "$file")) has gone, but what holds its lock did not end within $wait s: $(lock_holders_said "$file"); this run does not start" >&2
            else
                echo "run-client: the other run ($(holder_note "$file")) still uses $what after $wait s: this run does not start; end that one first (Ctrl-C where it runs${holder:+, or kill ${holder%% *}})" >&2
            fi
            exit 1
        fi
        sleep 0.5
    done
}
# Takes the lock (fd 8, open and locked) and writes the record; lets go of the check.
take_run_lock() {   # <lock file>
    run_lock="$1"
    run_lock_note="pid $$, tools/run-client.sh ${run_words:-(plain)}, since $(date +%H:%M:%S)"
    write_lock_record
    flock -u 6
    exec 6>&-
}
# The lock's record: a line for the user, then this run's id and start time, its Wine session
# once it starts one, and its temporary folders.
write_lock_record() {   # [ending]
    [ -n "$run_lock" ] || return 0
    {
        printf '%s%s\n' "$run_lock_note" "${1:+, ending since $(date +%H:%M:%S)}"
        printf 'holder %s %s\n' "$$" "$(process_start "$$")"
        if [ -n "$run_session_prefix" ]; then
            printf 'arch %s\ntmp %s\nprefix %s\n' "$arch" "$TMPDIR" "$run_session_prefix"
        fi
        printf 'folder %s\n' "$work" ${TAVON_SESSION_DIR:+"$TAVON_SESSION_DIR"}
    } >"$run_lock" 2>/dev/null || true
}
# Starts the run's Wine session, named in the lock's record first: a later run that finds this
# one gone ends the session's programs through their server.
start_session() {   # <prefix> [need-display]
    run_session_prefix="$1"
    write_lock_record
    wine_session_start "$1" "$arch" ${2:+"$2"}
    write_lock_record
}
# The first value of a field of the lock's record (bounded: the file is in the build folder).
lock_record_field() {   # <lock file> <field>
    head -c 8192 "$1" 2>/dev/null | sed -n "s/^$2 //p" | head -n 1 || true
}
# Whether the run of a record's holder line ("<pid> <start time>") has gone.
lock_holder_gone() {   # <holder line>
    local pid="${1%% *}" start="${1#* }"
    [[ "$pid" =~ ^[0-9]{1,9}$ ]] || return 1
    [ "$(process_start "$pid")" != "$start" ]
}
# The processes that hold the lock as a run opened it (for appending; a reader of the file
# aside), one "<pid> <name>" a line.
lock_holders() {   # <lock file>
    local real pattern fd pid flags
    local -A listed=()
    real="$(readlink -f "$1")" || return 0
    pattern="$(printf '%s' "$real" | sed 's/[][*?\\]/\\&/g')"
    for fd in $(find /proc/[0-9]*/fd -maxdepth 1 -type l -lname "$pattern" 2>/dev/null || true); do
        pid="${fd#/proc/}"
        pid="${pid%%/*}"
        [ -z "${listed[$pid]:-}" ] || continue
        flags="$(sed -n 's/^flags:[[:space:]]*//p' "/proc/$pid/fdinfo/${fd##*/}" 2>/dev/null || true)"
        [[ "$flags" =~ ^[0-7]{1,12}$ ]] && (((8#$flags & 8#2000) != 0)) || continue
        listed[$pid]=1
        printf '%s %s\n' "$pid" "$(head -c 64 "/proc/$pid/comm" 2>/dev/null | tr -d '\n')"
    done
}
# They, for the user: "Xvfb (pid 12), wineserver64 (pid 14)".
lock_holders_said() {   # <lock file>
    lock_holders "$1" | awk '{ pid = $1; sub(/^[0-9]+ /, ""); printf "%s%s (pid %s)", (NR > 1 ? ", " : ""), $0, pid }
        END { if (NR == 0) printf "nothing that this run can see" }'
}
# Ends what a gone holder of the lock left: the programs of its Wine session through their
# server, then whatever else holds the lock (Xvfb among them), each bounded; removes its
# temporary folders.
end_gone_holder() {   # <lock file>
    local file="$1" prefix tmp old_arch pid i f
    prefix="$(lock_record_field "$file" prefix)"
    tmp="$(lock_record_field "$file" tmp)"
    old_arch="$(lock_record_field "$file" arch)"
    if [[ "$old_arch" =~ ^(i686|x86_64)$ ]] && [ -d "$prefix" ] && [ -d "$tmp" ]; then
        WINEPREFIX="$prefix" TMPDIR="$tmp" timeout 60 "$(wine_session_server "$old_arch")" -k >/dev/null 2>&1 || true
    fi
    for i in $(seq 100); do
        pid="$(lock_holders "$file" | cut -d ' ' -f 1 | tr '\n' ' ')"
        [ -n "$pid" ] || break
        if [ "$i" = 1 ]; then
            kill $pid 2>/dev/null || true
        elif [ "$i" = 80 ]; then
            kill -9 $pid 2>/dev/null || true
        fi
        sleep 0.1
    done
    head -c 8192 "$file" 2>/dev/null | sed -n 's/^folder //p' | while IFS= read -r f; do
        case "$f" in
            /tmp/tavon-client.?????? | /tmp/tavon-session.??????) rm -rf "$f" ;;
        esac
    done
}
# Who holds a run's lock, as its holder wrote it (bounded: the file is in the build folder).
holder_note() {   # <lock file>
    head -n 1 "$1" 2>/dev/null | head -c 300 | tr -d '\r\n' || true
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
    start_session "$build/walk-prefix" need-display
    say_display
    # The walk pictures the progress dialogs of a launch: over loopback they would close before
    # anyone saw them.
    start_peer "" --content-delay-ms 300
    write_config "$client"
    write_log_groups "$client"
    # The walk starts the client several times: each adds to the log rather than starting it anew.
    echo "ActivityLogCreateMode=append" >>"$client/TavonApp.cfg"
    echo "run-client: demo service on 127.0.0.1:$port; the new user's walk starts"
    # The driver's own limit comes first, so that a walk too slow for it still says where it was.
    run_waited timeout --kill-after=30 330 tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonNewUserWalkDriver.exe" \
        "$(winpath "$setup")" "$(winpath "$client/TavonApp.cfg")" "$(winpath "$shots")" 300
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
    start_session "$build/smoke-prefix" need-display
    say_display
    # The timing run launches: the caches of an earlier run go.
    [ -n "$timing" ] && rm -rf "$WINEPREFIX/drive_c/TavonDemoCache"
    mkdir -p "$WINEPREFIX/drive_c/TavonDemoCache"
    if [ -n "$timing" ]; then
        timing_args=()
        timing_limit=600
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
        elif [ "$variant" = exit ]; then
            start_peer ""
            timing_args=(--exit "$exitrounds")
            # Each round starts a client and logs it on: at a high load that takes a while.
            timing_limit=$((300 + 90 * exitrounds))
            timing_log="$build/cancel-timing-exit-client.log"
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
        run_waited timeout --kill-after=30 "$timing_limit" tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonCancelTimingDriver.exe" \
            "$(winpath "${TAVON_TIMING_CLIENT:-$client_program}")" "$(winpath "$client")" 'C:\TavonDemoCache' \
            "${timing_args[@]}"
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
    run_waited timeout --kill-after=30 300 tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonRunClientDriver.exe" \
        "$(winpath "$client_program")" "$(winpath "$client")" 'C:\TavonDemoCache' "$(winpath "$shots")" 240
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
        pass_name="the first run, which logs on"
        [ "$pass" = first ] || pass_name="the next run, which must log on by itself"
        start_session "$prefix" need-display
        say_display
        start_peer "-$pass" --state "$(winpath "$state")"
        write_config "$client" "Tavon.$number.log"
        echo "run-client: run $number of 2 ($pass_name); demo service on 127.0.0.1:$port"
        run_waited timeout --kill-after=30 300 tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonRunClientDriver.exe" \
            "$(winpath "$client_program")" "$(winpath "$client")" "$cache_root" "$(winpath "$shots")" 240 "$pass"
        stop_peer
        wine_session_stop
        if [ "$status" = 0 ] && grep -Eq "[1-9][0-9]* deviation" "$peer_log"; then
            echo "run-client: the demo peer saw a deviation in run $number of 2" >&2
            status=1
        fi
        if [ "$status" != 0 ]; then
            echo "run-client: run $number of 2 failed; pictures in $shots, its folders in $twice_dir; the peer saw:" >&2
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
start_session "$prefix"
start_peer "" --state "$(winpath "$state")"
write_config "$client"
export TavonInstallPath="$(winpath "$client")"
export DOVREL_CONFIG_FILE="$(winpath "$client/TavonApp.cfg")"
if [ "$mode" = uninstall ]; then
    # A report of an earlier uninstall would be told as this one's when the client writes none.
    report="$client/TavonUninstall.lst"
    rm -f "$report"
    echo "run-client: the client's uninstall mode on the demo: its folder $client, its Wine prefix $prefix"
    run_waited in_folder "$client" "$repo/tools/wine-loader.sh" "$arch" "$client_program" /uninstall
    if ! say_uninstall_report "$report"; then
        status=1
    elif [ "$status" != 0 ]; then
        echo "run-client: the client's uninstall mode ended with code $status" >&2
    fi
    exit "$status"
fi
echo "run-client: demo service on 127.0.0.1:$port, its state kept in $state; its account: demo@example.net, password quillet-demo (a client that remembers it logs on by itself)"
echo "run-client: the client's folder is $client, its Wine prefix $prefix"
say_display
# Started in its folder, as the driver starts it, so that the configuration is found there.
run_waited in_folder "$client" "$repo/tools/wine-loader.sh" "$arch" "$client_program" ${client_args[@]+"${client_args[@]}"}
exit "$status"
