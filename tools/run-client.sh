#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the client under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh i686 build
build="$(pwd)/build"
. tools/wine-session.sh
wine_session_start "${TAVON_CLIENT_PREFIX:-$build/client-prefix}" i686
trap wine_session_stop EXIT
tools/wine-loader.sh i686 "$build/MorvaneProto/Client/Dovrel/Tavon.exe" "$@"
