#!/bin/sh
# Runs a Windows program under Wine in a build's own prefix:
#   wine-run.sh <prefix> <i686|x86_64> <program> [args...]
prefix="$1"
arch="$2"
shift 2
export WINEPREFIX="$prefix"
export WINEDEBUG="${TAVON_WINEDEBUG:--all}"
export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
exec "$(dirname "$0")/wine-loader.sh" "$arch" "$@"
