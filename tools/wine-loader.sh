#!/bin/sh
# The Wine loader for a program's architecture: wine-loader.sh <i686|x86_64> <program> [args...]
# 32-bit programs need a kernel that runs 32-bit Linux code, for Debian's wine32.
arch="$1"
shift
# This Wine has no preloader to keep the low address space free before the C library takes
# its share. With address-space randomisation the C library's heap now and then reaches the
# page Wine must map at a fixed address, and that process (or a child it starts) fails with
# "failed to map the shared user data". Without randomisation the heap starts well below it.
# Where the kernel or a sandbox refuses that, Wine runs as it is.
norandom=""
if setarch "$(uname -m)" -R true 2>/dev/null; then
    norandom="setarch $(uname -m) -R"
fi
case "$arch" in
    x86_64) exec $norandom /usr/lib/wine/wine64 "$@" ;;
    *) export WINEARCH=win32; exec $norandom /usr/bin/wine "$@" ;;
esac
