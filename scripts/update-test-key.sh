#!/usr/bin/env bash
# Makes the update-signing key pair of a test build: an Ed25519 key made on this machine with
# openssl, kept in the build folder (never committed), and prints its public key in the form the
# program is built with (base64 DER SubjectPublicKeyInfo). The end-to-end tests sign their
# stand-in releases with the private half, found beside it.
#
#   cmake --preset ci -DTALVEN_UPDATE_PUBLIC_KEY="$(bash scripts/update-test-key.sh build/ci)"
set -euo pipefail
build=${1:?usage: update-test-key.sh <build folder>}
keys="$build/test-keys"
key="$keys/update-signer.pem"
mkdir -p "$keys"
if [ ! -s "$key" ]; then
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$key.new" 2>/dev/null)
  mv "$key.new" "$key"
fi
openssl pkey -in "$key" -pubout -outform DER | base64 -w0
echo
