#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the client under Wine.
# Where the kernel cannot run 32-bit code, the same sources built for x86_64 are started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh i686 build
. tools/wine-session.sh
if can_run_32bit_wine; then
    arch=i686
    build="$(pwd)/build"
else
    echo "run-client: this kernel does not run 32-bit code; starting the client built for x86_64"
    arch=x86_64
    build="$(pwd)/build-x86_64"
    bash tools/build.sh x86_64 "$build"
fi
wine_session_start "${TAVON_CLIENT_PREFIX:-$build/client-prefix}" "$arch"
trap wine_session_stop EXIT
tools/wine-loader.sh "$arch" "$build/MorvaneProto/Client/Dovrel/Tavon.exe" "$@"
