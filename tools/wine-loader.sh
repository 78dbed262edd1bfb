#!/bin/sh
# The Wine loader for a program's architecture: wine-loader.sh <i686|x86_64> <program> [args...]
# 32-bit programs need a kernel that runs 32-bit Linux code, for Debian's wine32.
arch="$1"
shift
case "$arch" in
    x86_64) exec /usr/lib/wine/wine64 "$@" ;;
    *) export WINEARCH=win32; exec /usr/bin/wine "$@" ;;
esac
