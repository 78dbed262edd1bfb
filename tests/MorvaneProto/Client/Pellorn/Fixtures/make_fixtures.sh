#!/bin/sh
# Writes the fixed update packages of the tests with the project's packaging tool and openssl,
# outside the code under test. RSASSA-PKCS1-v1_5 is deterministic, so a rerun gives the same
# bytes; the tests hold the expected field values written out from the layout.
#   TwoPrograms.tup           version 1.2.3.4, "Tavon.exe" then "Uninstall.exe", test key
#   TwoProgramsUntrusted.tup  the same programs and version, signed with the untrusted key
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
tool="$here/../../../../../tools/make-update-package.py"
keys="$here/../UpdateKey"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'stand-in client 1.2.3.4\r\n' > "$work/Tavon.exe"
printf 'uninstaller' > "$work/Uninstall.exe"
python3 "$tool" --key "$keys/TestUpdatePrivateKey.der" --version 1.2.3.4 \
    --output "$here/TwoPrograms.tup" "$work/Tavon.exe" "$work/Uninstall.exe"
python3 "$tool" --key "$keys/UntrustedTestUpdatePrivateKey.der" --version 1.2.3.4 \
    --output "$here/TwoProgramsUntrusted.tup" "$work/Tavon.exe" "$work/Uninstall.exe"
