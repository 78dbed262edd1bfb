#!/bin/sh
# Runs a Windows program under Wine in a build's own prefix:
#   wine-run.sh <prefix> <i686|x86_64> <program> [args...]
prefix="$1"
arch="$2"
shift 2
export WINEPREFIX="$prefix"
# Wine's own errors stay on: a program that Wine could not start or that it ended must not
# fail with no word of why. Its fix-me notes are noise.
export WINEDEBUG="${TAVON_WINEDEBUG:-fixme-all}"
export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
exec "$(dirname "$0")/wine-loader.sh" "$arch" "$@"
