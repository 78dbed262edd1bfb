#!/bin/sh
# The Wine loader for a program's architecture: wine-loader.sh <i686|x86_64> <program> [args...]
# 32-bit programs need a kernel that runs 32-bit code (Debian's wine32) or a Wine built in
# its WoW64 mode (tools/setup.sh builds one where the kernel lacks 32-bit support).
arch="$1"
shift
if [ -x /opt/tavon-deps/wine/bin/wine ] && [ "${TAVON_WINE:-}" = wow64 ]; then
    exec /opt/tavon-deps/wine/bin/wine "$@"
fi
case "$arch" in
    x86_64) exec /usr/lib/wine/wine64 "$@" ;;
    *) export WINEARCH=win32; exec /usr/bin/wine "$@" ;;
esac
