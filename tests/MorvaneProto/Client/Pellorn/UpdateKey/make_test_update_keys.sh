#!/bin/sh
# Makes the test update key pairs (RSA-2048): the test key, whose public half the build embeds in
# Pellorn unless it is configured with -DTAVON_UPDATE_PUBLIC_KEY=<DER file>, and a second,
# untrusted key that signs the tests' wrongly signed packages. Private halves are DER and
# exist only for the tests and the fixture script; a deployment makes its own pair and keeps
# its private half off the build machines.
set -eu
cd "$(dirname "$0")"
for name in TestUpdate UntrustedTestUpdate; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -out ${name}PrivateKey.der
    openssl pkey -inform DER -in ${name}PrivateKey.der -pubout -outform DER -out ${name}PublicKey.der
done
