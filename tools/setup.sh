#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: a second run with everything present only checks and returns.
set -euo pipefail

DEPS_DIR="${TAVON_DEPS_DIR:-/opt/tavon-deps}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES="wine wine32 wine64 xvfb g++-mingw-w64-i686 mingw-w64 libz-mingw-w64-dev googletest cmake ninja-build dpkg-dev imagemagick fonts-wine ccache x11vnc"

need_packages() {
    dpkg --print-foreign-architectures | grep -qx i386 || return 0
    for p in $PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || return 0
    done
    return 1
}

if need_packages; then
    $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $PACKAGES
fi

# Crypto++ is not packaged for the cross targets: build it once per target from Debian's
# source package. The 64-bit build serves test runs on machines that cannot run 32-bit code.
ensure_cryptopp_source() {
    src_list=/etc/apt/sources.list.d/tavon-deb-src.sources
    if [ ! -f "$src_list" ]; then
        # Same archives as the machine's own list, for source packages.
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
        else
            grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' | $SUDO tee "$src_list" >/dev/null
        fi
        $SUDO apt-get update -q
    fi
}

build_cryptopp() {   # <target triplet> <install folder>
    local triplet="$1" dest="$2"
    if [ -f "$dest/lib/libcryptopp.a" ] && [ -f "$dest/include/cryptopp/aes.h" ]; then
        return
    fi
    ensure_cryptopp_source
    local work
    work=$(mktemp -d)
    (cd "$work" && apt-get source -q libcrypto++ >/dev/null 2>&1)
    local srcdir
    srcdir=$(find "$work" -maxdepth 1 -type d -name 'libcrypto++-*' | head -n 1)
    [ -n "$srcdir" ] || { echo "setup: Crypto++ source not found" >&2; exit 1; }
    make -C "$srcdir" -f GNUmakefile-cross \
        CXX="$triplet-g++-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib" \
        CXXFLAGS="-DNDEBUG -O2 -msse2" static -j"$(nproc)" >"$work/build.log" 2>&1 \
        || { tail -n 40 "$work/build.log" >&2; exit 1; }
    $SUDO mkdir -p "$dest/lib" "$dest/include/cryptopp"
    $SUDO cp "$srcdir/libcryptopp.a" "$dest/lib/"
    $SUDO cp "$srcdir"/*.h "$dest/include/cryptopp/"
    rm -rf "$work"
}

build_cryptopp i686-w64-mingw32 "$DEPS_DIR/cryptopp-i686"
build_cryptopp x86_64-w64-mingw32 "$DEPS_DIR/cryptopp-x86_64"
echo "setup: dependencies present (Crypto++ in $DEPS_DIR)"
