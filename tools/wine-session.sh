# Sourced by the test and client scripts: a Wine prefix of the build's own, initialised once,
# one wineserver kept alive for the run, and an Xvfb display for windows.
#   wine_session_start <prefix> <i686|x86_64> [need-display]     wine_session_stop

# True when this machine's kernel runs 32-bit Linux programs (Debian's wine32 needs that).
can_run_32bit_wine() {
    timeout 20 /usr/lib/wine/wine --version >/dev/null 2>&1
}

wine_session_start() {
    export WINEPREFIX="$1"
    TAVON_SESSION_ARCH="$2"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
    TAVON_XVFB_PID=""
    if [ "${3:-}" = "need-display" ] || [ -z "${DISPLAY:-}" ]; then
        local n=91
        while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
        TAVON_XVFB_PID=$!
        export DISPLAY=":$n"
        for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    fi
    local loader
    loader="$(dirname "${BASH_SOURCE[0]}")/wine-loader.sh"
    # One server for the whole run: each test process then starts in a fraction of a second.
    TAVON_WINESERVER=/usr/lib/wine/wineserver64
    [ -x "$TAVON_WINESERVER" ] || TAVON_WINESERVER=wineserver
    mkdir -p "$WINEPREFIX"
    "$TAVON_WINESERVER" -p || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        timeout 300 "$loader" "$TAVON_SESSION_ARCH" wineboot -i >/dev/null 2>&1 || true
    fi
    timeout 120 "$loader" "$TAVON_SESSION_ARCH" cmd /c exit >/dev/null 2>&1 || true
    if [ -n "$TAVON_XVFB_PID" ]; then
        # Our display has no window manager, and Wine waits two seconds for one whenever it
        # hides a window left to it: there every window is Wine's own.
        timeout 60 "$loader" "$TAVON_SESSION_ARCH" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
            >/dev/null 2>&1 || true
    fi
}

wine_session_stop() {
    "${TAVON_WINESERVER:-wineserver}" -k >/dev/null 2>&1 || true
    if [ -n "${TAVON_XVFB_PID:-}" ]; then
        kill "$TAVON_XVFB_PID" 2>/dev/null || true
        wait "$TAVON_XVFB_PID" 2>/dev/null || true
    fi
}
