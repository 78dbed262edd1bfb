#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the client under Wine against the
# demo service: the project's protocol peer with the demo account, a catalogue of one
# subscription holding the demo application, and a content server for it. The peer stops
# when the client ends. Where the kernel cannot run 32-bit code, the x86_64 build is started.
#
#   run-client.sh [client arguments...]
#       on the user's display (Xvfb when there is none); the client's folder, its settings and
#       caches stay in <build>/demo/client for the next run
#   run-client.sh --smoke
#       the same on a display of its own with a fresh client folder: a driver answers the
#       cache root picker, logs on as the demo user, pictures each window up to the main
#       window (or the end of start-up in a build without one) into <build>/run-client-shots
#       (TAVON_RUN_CLIENT_SHOTS names another folder) and ends the client; fails, saying why,
#       when any of that does not happen in time
#   run-client.sh --walk
#       a new user's whole walk on a display and in a Wine prefix of its own
#       (<build>/walk-prefix): a driver (tests/Demo/NewUserWalkDriver.cpp) installs the client
#       with the installer into a temporary folder, creates an account, subscribes, launches the
#       demo from its cache, logs out, logs on again, and uninstalls, with a picture of every
#       step in <build>/artefacts/new-user-walk (TAVON_WALK_SHOTS names another folder)
#   run-client.sh --cancel-timing
#       figures for the lead's notes: the smoke run's fresh client against a content server
#       that hangs on every read; a driver (tests/Demo/CancelTimingDriver.cpp) subscribes,
#       launches the demo, cancels, relaunches and exits right after a Cancel, and prints how
#       long the main window took to answer in each phase (TAVON_TIMING_CLIENT names another
#       client program to measure)
#   --built <i686|x86_64> <build folder>
#       skips setup and building (the test suite's entry)
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
smoke=""
walk=""
timing=""
arch=""
build=""
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1; shift ;;
        --walk) walk=1; shift ;;
        --cancel-timing) smoke=1; timing=1; shift ;;
        --built) arch="$2"; build="$(cd "$3" && pwd)"; shift 3 ;;
        *) break ;;
    esac
done
. tools/wine-session.sh
if [ -z "$build" ]; then
    bash tools/setup.sh
    bash tools/build.sh i686 build
    if can_run_32bit_wine; then
        arch=i686
        build="$(pwd)/build"
    else
        echo "run-client: this kernel does not run 32-bit code; starting the client built for x86_64"
        arch=x86_64
        build="$(pwd)/build-x86_64"
        bash tools/build.sh x86_64 "$build"
    fi
fi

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
stop_all() {
    if [ -n "$peer_pid" ]; then
        # The peer serves until its input ends.
        exec 7>&- || true
        local i
        for i in $(seq 100); do kill -0 "$peer_pid" 2>/dev/null || break; sleep 0.1; done
        kill "$peer_pid" 2>/dev/null || true
        wait "$peer_pid" 2>/dev/null || true
        peer_pid=""
    fi
    wine_session_stop
    rm -rf "$work"
}
trap stop_all EXIT

if [ -n "$walk" ]; then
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
    # Wine links the user's desktop to the home folder of the machine; the walk's shortcuts
    # belong on a desktop of the prefix's own.
    for d in "$WINEPREFIX"/drive_c/users/*/Desktop; do
        if [ -L "$d" ]; then rm -f "$d" && mkdir -p "$d"; fi
    done
elif [ -n "$smoke" ]; then
    # A fresh machine each time: a new client folder; the prefix is kept (making one is slow).
    client="$work/client"
    shots="${TAVON_RUN_CLIENT_SHOTS:-$build/run-client-shots}"
    mkdir -p "$client" "$shots"
    shots="$(cd "$shots" && pwd)"
    rm -f "$shots"/*.bmp
    wine_session_start "$build/smoke-prefix" "$arch" need-display
    # The timing run launches: the caches of an earlier run go.
    [ -n "$timing" ] && rm -rf "$WINEPREFIX/drive_c/TavonDemoCache"
    mkdir -p "$WINEPREFIX/drive_c/TavonDemoCache"
else
    client="$build/demo/client"
    mkdir -p "$client"
    wine_session_start "${TAVON_CLIENT_PREFIX:-$build/client-prefix}" "$arch"
fi

mkfifo "$work/peer-in"
peer_options=()
# The walk pictures the progress dialogs of a launch: over loopback they would close before
# anyone saw them.
[ -n "$walk" ] && peer_options=(--content-delay-ms 300)
[ -n "$timing" ] && peer_options=(--content-silent)
tools/wine-loader.sh "$arch" "$peer_program" --demo "$(winpath "$content")" "${peer_options[@]}" \
    <"$work/peer-in" >"$work/peer.log" 2>"$work/peer.err" &
peer_pid=$!
exec 7>"$work/peer-in"
if ! port="$(_wine_session_wait_line "$work/peer.log" 60)" || ! [[ "$port" =~ ^[0-9]+$ ]]; then
    echo "run-client: the demo peer did not start within 60 s" >&2
    cat "$work/peer.err" >&2 || true
    exit 1
fi

cat >"$client/TavonApp.cfg" <<EOF
# Written by tools/run-client.sh: the demo service of this run.
AuthenticationServerAdrs=127.0.0.1:$port
AutoUpdate=disable
ActivityLogEnable=enable
ActivityLogFlushMode=flush
ActivityLogFile=$(winpath "$client/Tavon.log")
EOF
status=0
if [ -n "$walk" ]; then
    echo "run-client: demo service on 127.0.0.1:$port; the new user's walk starts"
    timeout --kill-after=30 300 tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonNewUserWalkDriver.exe" \
        "$(winpath "$setup")" "$(winpath "$client/TavonApp.cfg")" "$(winpath "$shots")" 240 || status=$?
    # Every exchange must have reached the peer whole, the account's creation among them.
    if [ "$status" = 0 ] && { ! grep -q "command 1, acknowledged yes, 0 deviation" "$work/peer.log" ||
        grep -Eq "[1-9][0-9]* deviation" "$work/peer.log"; }; then
        echo "run-client: the demo peer saw no clean account creation or a deviation" >&2
        status=1
    fi
    if [ "$status" != 0 ]; then
        echo "run-client: the walk failed; pictures in $shots; the peer saw:" >&2
        cat "$work/peer.log" >&2
        echo "run-client: the client's log follows" >&2
        cat "$client/Tavon.log" >&2 2>/dev/null || true
    else
        echo "run-client: the walk passed; pictures in $shots"
    fi
    exit "$status"
fi
export TavonInstallPath="$(winpath "$client")"
export DOVREL_CONFIG_FILE="$(winpath "$client/TavonApp.cfg")"
echo "run-client: demo service on 127.0.0.1:$port; log on as the demo user (see README.md)"

if [ -n "$timing" ]; then
    timeout --kill-after=30 600 tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonCancelTimingDriver.exe" \
        "$(winpath "${TAVON_TIMING_CLIENT:-$client_program}")" "$(winpath "$client")" 'C:\TavonDemoCache' ||
        status=$?
elif [ -n "$smoke" ]; then
    timeout --kill-after=30 300 tools/wine-loader.sh "$arch" "$build/tests/Demo/TavonRunClientDriver.exe" \
        "$(winpath "$client_program")" "$(winpath "$client")" 'C:\TavonDemoCache' "$(winpath "$shots")" 240 ||
        status=$?
    # The logon must have reached the peer whole: command 2, acknowledged, no deviation.
    if [ "$status" = 0 ] && ! grep -q "command 2, acknowledged yes, 0 deviation" "$work/peer.log"; then
        echo "run-client: the demo peer saw no clean logon:" >&2
        cat "$work/peer.log" >&2
        status=1
    fi
    if [ "$status" != 0 ]; then
        echo "run-client: smoke run failed; pictures in $shots, the client's log follows" >&2
        cat "$client/Tavon.log" >&2 2>/dev/null || true
    else
        echo "run-client: smoke run passed; pictures in $shots"
    fi
else
    # Started in its folder, as the driver starts it, so that the configuration is found there.
    (cd "$client" && exec "$repo/tools/wine-loader.sh" "$arch" "$client_program" "$@") || status=$?
fi
exit "$status"
