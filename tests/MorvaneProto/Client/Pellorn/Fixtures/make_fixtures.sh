#!/bin/sh
# Writes the fixed update packages of the tests with the project's packaging tool and openssl,
# outside the code under test. RSASSA-PKCS1-v1_5 is deterministic, so a rerun gives the same
# bytes; the tests hold the expected field values written out from the layout.
#   TwoPrograms.tup           version 1.2.3.4, channel 0, "Tavon.exe" then "Uninstall.exe", test key
#   TwoProgramsUntrusted.tup  the same programs, version and channel, signed with the untrusted key
#   TwoProgramsRevision1.tup  kept as the tool of format revision 1 (no channel) wrote it: the
#                             reader refuses that revision, so it is not made again
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
tool="$here/../../../../../tools/make-update-package.py"
keys="$here/../UpdateKey"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'stand-in client 1.2.3.4\r\n' > "$work/Tavon.exe"
printf 'uninstaller' > "$work/Uninstall.exe"
python3 "$tool" --key "$keys/TestUpdatePrivateKey.der" --version 1.2.3.4 --channel 0 \
    --output "$here/TwoPrograms.tup" "$work/Tavon.exe" "$work/Uninstall.exe"
python3 "$tool" --key "$keys/UntrustedTestUpdatePrivateKey.der" --version 1.2.3.4 --channel 0 \
    --output "$here/TwoProgramsUntrusted.tup" "$work/Tavon.exe" "$work/Uninstall.exe"
