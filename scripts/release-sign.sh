#!/usr/bin/env bash
# Signing a release of the client for the update site.
#
#   scripts/release-sign.sh keygen DIR        once: DIR/update-signing.key (secret, keep it offline)
#                                             and the public key as 64 hex digits for the build
#   scripts/release-sign.sh sign KEY INSTALLER   writes INSTALLER.sig next to it
#
# The signature is Ed25519 over the installer's 32-byte SHA-256 digest, 64 raw bytes: what the
# client checks before it runs a downloaded installer. The build takes the public key as
#   cmake -DCMAKE_CXX_FLAGS='-DVELLUMO_UPDATE_PUBKEY_HEX=\"<hex>\"' ...
# Publish INSTALLER (named vellumo-client-amd64-installer.exe or vellumo-client-x86_64-installer.run),
# INSTALLER.sig and version.txt on the update site.
set -euo pipefail

die() { echo "release-sign: $*" >&2; exit 2; }
command -v openssl >/dev/null || die "openssl is needed"

pubhex() { openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n'; }

case "${1:-}" in
  keygen)
    dir=${2:?usage: release-sign.sh keygen DIR}
    mkdir -p "$dir"
    key=$dir/update-signing.key
    [ ! -e "$key" ] || die "$key exists; refusing to replace a signing key"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$key")
    echo "secret key: $key"
    echo "public key: $(pubhex "$key")"
    ;;
  sign)
    key=${2:?usage: release-sign.sh sign KEY INSTALLER}
    installer=${3:?usage: release-sign.sh sign KEY INSTALLER}
    [ -f "$installer" ] || die "no installer at $installer"
    digest=$(mktemp)
    trap 'rm -f "$digest"' EXIT
    openssl dgst -sha256 -binary "$installer" > "$digest"
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$digest" -out "$installer.sig"
    [ "$(wc -c < "$installer.sig")" -eq 64 ] || die "the signature is not 64 bytes"
    echo "signed: $installer.sig (public key $(pubhex "$key"))"
    ;;
  *)
    sed -n '2,12p' "$0" >&2
    exit 2
    ;;
esac
