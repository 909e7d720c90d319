#!/usr/bin/env bash
# Makes (or adds to) a release folder for the service, from built files:
#
#   OUT/download/  what the Windows program reads: the installer, its ".vsig" (Ed25519 over the
#                  version, the installer's name and its SHA-256) and "latest.yml"
#   OUT/apt/       the Debian repository the Linux package's source names (<origin>/apt):
#                  pool/main/t/talven/*.deb, dists/stable/main/binary-<arch>/Packages (with .gz
#                  and .xz), and dists/stable/Release, InRelease and Release.gpg signed with the
#                  release's OpenPGP key
#
# The service serves OUT/download at /download and OUT/apt at /apt. A release adds its package to
# the pool; the older versions stay there and the indexes are made again over all of them, so
# people on any version can still fetch theirs, and the newest is the one apt offers.
#
#   release.sh OUT [--deb FILE]... [--windows-installer FILE --version VERSION]
#
# The keys come from the environment, never from the repository:
#   TALVEN_RELEASE_GPG_KEY     the OpenPGP key (fingerprint or id) that signs the repository; its
#                              secret half in the GnuPG home GNUPGHOME (or ~/.gnupg). The package
#                              was built with its public half (TALVEN_ARCHIVE_KEY).
#   TALVEN_UPDATE_SIGNING_KEY  the Ed25519 private key (PEM) that signs the Windows installer;
#                              its public half is the build's TALVEN_UPDATE_PUBLIC_KEY.
#   TALVEN_UPDATE_PUBLIC_KEY   (optional) that public key as the build has it (base64 DER): the
#                              signature must verify with it, so a release signed with another
#                              key than the program trusts is never published.
#
# Nothing is published that the programs would refuse: the installer's signature is checked
# with the public key, and the repository's InRelease and Release.gpg with the keyring inside
# every package released (gpgv), before anything of them goes live.
#
# Needs dpkg-dev (dpkg-deb), apt-utils (apt-ftparchive), gnupg, openssl, xz-utils.
set -euo pipefail
usage() {
  echo "usage: release.sh OUT [--deb FILE]... [--windows-installer FILE --version VERSION]" >&2
  exit 2
}
fail() {
  echo "release: $*" >&2
  exit 1
}
[[ $# -ge 1 ]] || usage
out=$1
shift
debs=()
installer=
version=
while [[ $# -gt 0 ]]; do
  case $1 in
    --deb) debs+=("${2:?}"); shift 2 ;;
    --windows-installer) installer=${2:?}; shift 2 ;;
    --version) version=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
((${#debs[@]} > 0)) || [[ -n $installer ]] || fail "nothing to release: give --deb or --windows-installer"
mkdir -p "$out"
out=$(cd "$out" && pwd)

# ---- Windows: the installer, its signature and the feed
if [[ -n $installer ]]; then
  [[ -n $version ]] || fail "--windows-installer needs --version"
  [[ $version =~ ^[0-9]+(\.[0-9]+){0,3}(-[A-Za-z0-9.]+)?$ ]] || fail "not a version: $version"
  key=${TALVEN_UPDATE_SIGNING_KEY:?TALVEN_UPDATE_SIGNING_KEY names no Ed25519 key}
  name=$(basename "$installer")
  [[ $name != .* && $name != *..* && $name != *' ' && $name != *. ]] || fail "not a plain installer name: $name"
  mkdir -p "$out/download"
  digest=$(sha256sum "$installer" | cut -d' ' -f1)
  message=$(mktemp)
  trap 'rm -f "$message"' EXIT
  printf 'TALVEN-UPDATE\n%s\n%s\n%s' "$version" "$name" "$digest" >"$message"
  check=$(mktemp -d)
  trap 'rm -rf "$message" "$check"' EXIT
  signature=$(openssl pkeyutl -sign -inkey "$key" -rawin -in "$message" | base64 -w0)
  # What the program checks, checked here: 64 bytes of Ed25519 over the message, verifying with
  # the public key it is built with (or, without one given, the signing key's own).
  printf '%s' "$signature" | base64 -d >"$check/signature" 2>/dev/null || fail "the installer's signature is not base64"
  [[ $(stat -c %s "$check/signature") == 64 ]] ||
    fail "the installer's signature is $(stat -c %s "$check/signature") bytes, not the 64 of Ed25519 (is $key an Ed25519 key?)"
  if [[ -n ${TALVEN_UPDATE_PUBLIC_KEY:-} ]]; then
    printf '%s' "$TALVEN_UPDATE_PUBLIC_KEY" | tr -d ' \n' | base64 -d >"$check/public.der" 2>/dev/null &&
      openssl pkey -pubin -inform DER -in "$check/public.der" -out "$check/public.pem" 2>/dev/null ||
      fail "TALVEN_UPDATE_PUBLIC_KEY is not a base64 DER public key"
  else
    openssl pkey -in "$key" -pubout -out "$check/public.pem" 2>/dev/null || fail "cannot read the public half of $key"
  fi
  openssl pkeyutl -verify -pubin -inkey "$check/public.pem" -rawin -in "$message" \
    -sigfile "$check/signature" >/dev/null 2>&1 ||
    fail "the installer's signature does not verify with the public key${TALVEN_UPDATE_PUBLIC_KEY:+ TALVEN_UPDATE_PUBLIC_KEY}: nothing published"
  rm -rf "$message" "$check"
  trap - EXIT
  cp "$installer" "$out/download/$name.new"
  mv -f "$out/download/$name.new" "$out/download/$name"
  echo "$signature" >"$out/download/$name.vsig.new"
  mv -f "$out/download/$name.vsig.new" "$out/download/$name.vsig"
  # The feed last: until it names the new installer, nobody is sent for it.
  printf 'version: %s\npath: %s\nsha256: %s\nreleaseDate: %s\n' "$version" "$name" "$digest" \
    "$(date -u +%Y-%m-%d)" >"$out/download/latest.yml.new"
  mv -f "$out/download/latest.yml.new" "$out/download/latest.yml"
  echo "release: $out/download/$name ($version) with its .vsig and latest.yml"
fi

# ---- Debian: the pool, the indexes and their signatures
if ((${#debs[@]} > 0)); then
  gpg_key=${TALVEN_RELEASE_GPG_KEY:?TALVEN_RELEASE_GPG_KEY names no OpenPGP key}
  repo=$out/apt
  pool=$repo/pool/main/t/talven
  mkdir -p "$pool"
  # The keyring each package brings: the indexes must verify with it, or its people never get
  # this release.
  keyrings=$(mktemp -d)
  trap 'rm -rf "$keyrings"' EXIT
  for i in "${!debs[@]}"; do
    deb=${debs[$i]}
    [[ $(dpkg-deb -f "$deb" Package) == talven ]] || fail "$deb is not the talven package"
    member=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -m1 '/share/keyrings/talven-archive-keyring\.gpg$' || true)
    [[ -n $member ]] || fail "$deb brings no keyring (built without TALVEN_ARCHIVE_KEY): it has no update channel"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "$member" >"$keyrings/$i.gpg" || fail "cannot read the keyring of $deb"
  done
  for deb in "${debs[@]}"; do
    target=$pool/$(dpkg-deb -f "$deb" Package)_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb
    # A published version is never changed: people who fetched it have its checksum.
    if [[ -e $target ]]; then
      cmp -s "$deb" "$target" || fail "$(basename "$target") is in the pool already, with other contents"
      continue
    fi
    cp "$deb" "$target.new"
    mv "$target.new" "$target"
    echo "release: $target"
  done

  # Made in a folder beside the live one and swapped in at the end, so a failed run leaves the
  # published indexes as they were and apt never sees a Release whose files are half-written.
  dists=$repo/dists
  next=$(mktemp -d "$repo/.dists.XXXXXX")
  trap 'rm -rf "$next" "$keyrings"' EXIT
  mapfile -t arches < <(for f in "$repo"/pool/main/t/talven/*.deb; do dpkg-deb -f "$f" Architecture; done | grep -vx all | sort -u)
  ((${#arches[@]} > 0)) || arches=(amd64)
  for arch in "${arches[@]}"; do
    folder=$next/stable/main/binary-$arch
    mkdir -p "$folder"
    (cd "$repo" && apt-ftparchive --arch "$arch" packages pool/main) >"$folder/Packages"
    gzip -9nk "$folder/Packages"
    xz -9k "$folder/Packages"
  done
  (cd "$next/stable" && apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=TALVEN \
    -o APT::FTPArchive::Release::Label=TALVEN \
    -o APT::FTPArchive::Release::Suite=stable \
    -o APT::FTPArchive::Release::Codename=stable \
    -o APT::FTPArchive::Release::Components=main \
    -o "APT::FTPArchive::Release::Architectures=${arches[*]}" \
    -o "APT::FTPArchive::Release::Description=TALVEN desktop" \
    release .) >"$next/Release.tmp"
  mv "$next/Release.tmp" "$next/stable/Release"
  gpg_args=(--batch --yes --no-tty --local-user "$gpg_key" --digest-algo SHA512)
  gpg "${gpg_args[@]}" --clearsign --output "$next/stable/InRelease" "$next/stable/Release"
  gpg "${gpg_args[@]}" --armor --detach-sign --output "$next/stable/Release.gpg" "$next/stable/Release"
  for i in "${!debs[@]}"; do
    gpgv --keyring "$keyrings/$i.gpg" "$next/stable/InRelease" >"$keyrings/gpgv.log" 2>&1 &&
      gpgv --keyring "$keyrings/$i.gpg" "$next/stable/Release.gpg" "$next/stable/Release" >>"$keyrings/gpgv.log" 2>&1 ||
      { cat "$keyrings/gpgv.log" >&2; fail "the indexes signed with $gpg_key do not verify with the keyring of ${debs[$i]}: nothing published"; }
  done
  chmod -R a+rX "$next"
  if [[ -d $dists ]]; then
    mv "$dists" "$next.old"
    mv "$next" "$dists"
    rm -rf "$next.old"
  else
    mv "$next" "$dists"
  fi
  rm -rf "$keyrings"
  trap - EXIT
  echo "release: $dists/stable signed with $gpg_key ($(ls "$pool" | wc -l) packages in the pool)"
fi
