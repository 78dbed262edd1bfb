# Sourced by the test and client scripts: a Wine prefix of the build's own, initialised once,
# one wineserver kept alive for the run, and an Xvfb display for windows.
#   wine_session_start <prefix> <i686|x86_64> [need-display [desktop holder program]]
#   wine_session_stop
# wine_session_start returns only once what the programs need is there (display, server,
# prefix up to date, desktop), and fails, with its reason, when that cannot be had in time.
# With a desktop holder (the tests' TavonTestDesktop.exe) the desktop is made before the
# first test and kept until the session ends: see tests/Support/DesktopHolder.cpp for why.

# True when this machine's kernel runs 32-bit Linux programs (Debian's wine32 needs that).
can_run_32bit_wine() {
    timeout 20 /usr/lib/wine/wine --version >/dev/null 2>&1
}

# Waits until the file holds a line, for at most the given seconds; prints the line.
_wine_session_wait_line() {   # <file> <seconds>
    local i
    for i in $(seq $(($2 * 10))); do
        if [ -s "$1" ] && [ "$(wc -l <"$1")" -ge 1 ]; then
            head -n 1 "$1" | tr -d '\r'
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# The Wine server of a prefix of the width given. It must be the prefix's own width: a 64-bit
# server makes a new prefix a 64-bit installation, which the 32-bit loader then refuses.
wine_session_server() {   # <i686|x86_64>
    local server
    case "$1" in
        x86_64) server=/usr/lib/wine/wineserver64 ;;
        *) server=/usr/lib/wine/wineserver32 ;;
    esac
    [ -x "$server" ] || server=wineserver
    printf '%s\n' "$server"
}

wine_session_start() {
    export WINEPREFIX="$1"
    TAVON_SESSION_ARCH="$2"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
    TAVON_XVFB_PID=""
    TAVON_SESSION_DIR="$(mktemp -d /tmp/tavon-session.XXXXXX)"
    if [ "${3:-}" = "need-display" ] || [ -z "${DISPLAY:-}" ]; then
        # Xvfb picks a free display itself and names it only once it takes connections: no
        # race with other sessions for a number, and no test starts before the display works.
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
            3>"$TAVON_SESSION_DIR/display" >"$TAVON_SESSION_DIR/xvfb.log" 2>&1 &
        TAVON_XVFB_PID=$!
        local n
        if ! n="$(_wine_session_wait_line "$TAVON_SESSION_DIR/display" 60)"; then
            echo "wine-session: Xvfb did not start within 60 s" >&2
            cat "$TAVON_SESSION_DIR/xvfb.log" >&2
            wine_session_stop
            return 1
        fi
        export DISPLAY=":$n"
    fi
    local loader
    loader="$(dirname "${BASH_SOURCE[0]}")/wine-loader.sh"
    # One server for the whole run: each test process then starts in a fraction of a second.
    TAVON_WINESERVER="$(wine_session_server "$TAVON_SESSION_ARCH")"
    mkdir -p "$WINEPREFIX"
    timeout 60 "$TAVON_WINESERVER" -p || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        timeout 300 "$loader" "$TAVON_SESSION_ARCH" wineboot -i >/dev/null 2>&1 || true
    fi
    # Also brings an existing prefix up to date with the installed Wine, which every process
    # would otherwise wait for; and starts the prefix's services with no test's output.
    if ! timeout 300 "$loader" "$TAVON_SESSION_ARCH" cmd /c exit >/dev/null 2>&1; then
        echo "wine-session: Wine did not start a program in the prefix within 300 s" >&2
        wine_session_stop
        return 1
    fi
    # Wine links the user's desktop and documents folders to the home folder of the machine (or
    # to its Desktop, Documents, ...): whatever the programs put there, the client's shortcuts
    # first, belongs in the prefix, never in the home folder of whoever runs the tests or the demo.
    local d
    for d in "$WINEPREFIX"/drive_c/users/*/*; do
        if [ -L "$d" ]; then rm -f "$d" && mkdir -p "$d"; fi
    done
    # Wine draws the title bar's buttons with Marlett but does not look for it where Debian
    # puts it: without it the pictures of captioned windows show letters there.
    if [ -f /usr/share/wine/fonts/marlett.ttf ] && [ ! -f "$WINEPREFIX/drive_c/windows/Fonts/marlett.ttf" ]; then
        mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
        cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
    fi
    if [ -n "$TAVON_XVFB_PID" ]; then
        # Our display has no window manager, and Wine waits two seconds for one whenever it
        # hides a window left to it: there every window is Wine's own.
        if ! timeout 60 "$loader" "$TAVON_SESSION_ARCH" reg query 'HKCU\Software\Wine\X11 Driver' /v Managed \
            2>/dev/null | tr -d '\r' | grep -q 'REG_SZ[[:space:]]*N$'; then
            timeout 60 "$loader" "$TAVON_SESSION_ARCH" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
                >/dev/null 2>&1 || true
            # A program reads the setting when it starts: those of a new prefix that run already
            # (the desktop's, which keeps the notification area, among them) start again.
            timeout 60 "$TAVON_WINESERVER" -k >/dev/null 2>&1 || true
            timeout 60 "$TAVON_WINESERVER" -p || true
            timeout 300 "$loader" "$TAVON_SESSION_ARCH" cmd /c exit >/dev/null 2>&1 || true
        fi
    fi
    local holder="${4:-}"
    if [ -n "$holder" ]; then
        "$loader" "$TAVON_SESSION_ARCH" "$holder" </dev/null >"$TAVON_SESSION_DIR/desktop" 2>&1 &
        local answer
        answer="$(_wine_session_wait_line "$TAVON_SESSION_DIR/desktop" 120)" || answer="(nothing)"
        if [ "$answer" != "ready" ]; then
            echo "wine-session: the desktop holder did not get the desktop within 120 s: $answer" >&2
            wine_session_stop
            return 1
        fi
    fi
}

wine_session_stop() {
    # Ends every program of the prefix, the desktop holder included.
    if [ -n "${TAVON_WINESERVER:-}" ]; then
        timeout 60 "$TAVON_WINESERVER" -k >/dev/null 2>&1 || true
    fi
    if [ -n "${TAVON_XVFB_PID:-}" ]; then
        kill "$TAVON_XVFB_PID" 2>/dev/null || true
        local i
        for i in $(seq 50); do kill -0 "$TAVON_XVFB_PID" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$TAVON_XVFB_PID" 2>/dev/null || true
        wait "$TAVON_XVFB_PID" 2>/dev/null || true
        TAVON_XVFB_PID=""
    fi
    if [ -n "${TAVON_SESSION_DIR:-}" ]; then
        rm -rf "$TAVON_SESSION_DIR"
        TAVON_SESSION_DIR=""
    fi
}
