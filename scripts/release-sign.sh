#!/usr/bin/env bash
# Signing a release of the client for the update site.
#
#   scripts/release-sign.sh keygen DIR
#       once: DIR/update-signing.key (secret, keep it offline) and the public key as 64 hex digits
#   scripts/release-sign.sh sign KEY INSTALLER VERSION PLATFORM
#       writes INSTALLER.manifest.json (product, platform, version, file, size, sha256) and
#       INSTALLER.manifest.json.sig (Ed25519 over the manifest's exact bytes, 64 raw bytes)
#
# PLATFORM is windows-amd64 or linux-x86_64; INSTALLER is named as on the update site
# (vellumo-client-amd64-installer.exe or vellumo-client-x86_64-installer.run). The client installs
# only an installer whose signed manifest names this product, its platform and a version newer
# than its own and equal to the one version.txt offered, with the exact size and SHA-256.
# Build the product with the public key:  cmake --preset dist -DVELLUMO_UPDATE_PUBKEY_HEX=<hex>
# Publish version.txt (the same VERSION), INSTALLER and both manifest files on the update site.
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
    usage="usage: release-sign.sh sign KEY INSTALLER VERSION PLATFORM"
    key=${2:?$usage}
    installer=${3:?$usage}
    version=${4:?$usage}
    platform=${5:?$usage}
    [ -f "$installer" ] || die "no installer at $installer"
    [[ $version =~ ^[0-9]{1,9}(\.[0-9]{1,9})*$ ]] || die "the version must be dotted numbers, like 0.2.4: $version"
    case "$platform" in windows-amd64|linux-x86_64) ;; *) die "the platform is windows-amd64 or linux-x86_64" ;; esac
    file=$(basename -- "$installer")
    [[ $file =~ ^[A-Za-z0-9._-]+$ ]] || die "the installer's name must be plain: $file"
    size=$(stat -c %s -- "$installer")
    sha=$(openssl dgst -sha256 -r "$installer" | cut -c1-64)
    manifest=$installer.manifest.json
    printf '{"product":"vellumo-client","platform":"%s","version":"%s","file":"%s","size":%s,"sha256":"%s"}\n' \
      "$platform" "$version" "$file" "$size" "$sha" > "$manifest"
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$manifest" -out "$manifest.sig"
    [ "$(wc -c < "$manifest.sig")" -eq 64 ] || die "the signature is not 64 bytes"
    echo "signed: $manifest and $manifest.sig (public key $(pubhex "$key"))"
    ;;
  *)
    sed -n '2,17p' "$0" >&2
    exit 2
    ;;
esac
