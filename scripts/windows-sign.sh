#!/usr/bin/env bash
# Signs a Windows program with Authenticode (osslsigncode), with the certificate the build was
# given (cmake/windows-installer.cmake passes it in the environment):
#   TALVEN_SIGN_CERT           certificate chain, PEM or DER; or a PKCS#12 file (.p12, .pfx)
#   TALVEN_SIGN_KEY            its private key (not with PKCS#12)
#   TALVEN_SIGN_PASSWORD_FILE  optional: the key's password, read from this file so that it is
#                              on no command line
#   TALVEN_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server
#
#   windows-sign.sh IN [OUT]   signs IN into OUT; without OUT, IN in place (makensis's
#                              !finalize and !uninstfinalize hand over the file to sign)
set -euo pipefail
in=${1:?usage: windows-sign.sh IN [OUT]}
out=${2:-$in}
cert=${TALVEN_SIGN_CERT:?TALVEN_SIGN_CERT names no certificate}

args=(sign -h sha256 -n TALVEN -i https://www.talven.app)
case ${cert,,} in
  *.p12 | *.pfx) args+=(-pkcs12 "$cert") ;;
  *) args+=(-certs "$cert" -key "${TALVEN_SIGN_KEY:?TALVEN_SIGN_KEY names no key}") ;;
esac
if [[ -n ${TALVEN_SIGN_PASSWORD_FILE:-} ]]; then args+=(-readpass "$TALVEN_SIGN_PASSWORD_FILE"); fi
if [[ -n ${TALVEN_SIGN_TIMESTAMP_URL:-} ]]; then args+=(-ts "$TALVEN_SIGN_TIMESTAMP_URL"); fi

# Into a file beside the result, then renamed: a failed signing leaves no half-written program.
mkdir -p "$(dirname "$out")"
tmp=$(mktemp "$out.signing.XXXXXX")
trap 'rm -f "$tmp"' EXIT
rm -f "$tmp"
osslsigncode "${args[@]}" -in "$in" -out "$tmp" >/dev/null
mv -f "$tmp" "$out"
trap - EXIT
