#!/bin/sh
# Makes the test master key pair: RSA-1024 with the one-byte public exponent 17, so the public
# half is a 160-byte DER SubjectPublicKeyInfo, the form the client embeds. Only the test peer
# and the test-vector scripts use the private half; a deployment makes its own pair and
# configures the build with -DTAVON_MASTER_PUBLIC_KEY=<its public half>.
set -eu
cd "$(dirname "$0")"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:17 \
    -outform DER -out TestMasterPrivateKey.der
openssl pkey -inform DER -in TestMasterPrivateKey.der -pubout -outform DER -out TestMasterPublicKey.der
test "$(wc -c < TestMasterPublicKey.der)" -eq 160
