#!/usr/bin/env bash
# The Windows build: the libraries from Debian's sources (scripts/windows-deps.sh), then the
# portable core, the Windows adapters and their tests cross-compiled with mingw-w64, and the
# tests run under wine. Expects the test display and sound server to be up (scripts/test.sh).
# At the end the prefix's wine server and everything of wine this tier started are ended, and
# the tier fails when something is left.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/tier-cleanup.sh
tier_begin windows
started=$SECONDS
bash scripts/windows-deps.sh build/windows-deps
echo "windows: libraries ready after $((SECONDS - started)) s"
# The run's own keys, none of them committed: the update signer's (the installer tests publish
# the next release signed with it), and a throwaway code-signing certificate with which
# talven.exe, the uninstaller and the installer are signed (the tests verify the signatures).
signing=build/windows/test-signing
if ! openssl x509 -checkend 86400 -noout -in "$signing/cert.pem" >/dev/null 2>&1; then
  mkdir -p "$signing"
  (umask 077 && head -c 24 /dev/urandom | base64 >"$signing/password")
  openssl req -x509 -newkey rsa:3072 -keyout "$signing/key.pem" -passout "file:$signing/password" \
    -out "$signing/cert.pem" -days 30 -subj "/CN=TALVEN test signing" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" 2>/dev/null
fi
# No network here, so no time-stamp server: the signatures are made without time stamps.
echo "windows: signing without time stamps (no network for a time-stamp server)"
cmake --preset windows -DTALVEN_UPDATE_PUBLIC_KEY="$(bash scripts/update-test-key.sh build/windows)" \
  -DTALVEN_SIGN_CERT="$root/$signing/cert.pem" -DTALVEN_SIGN_KEY="$root/$signing/key.pem" \
  -DTALVEN_SIGN_PASSWORD_FILE="$root/$signing/password" -DTALVEN_SIGN_TIMESTAMP=OFF >/dev/null
cmake --build --preset windows
echo "windows: built after $((SECONDS - started)) s"

# A wine prefix of the build's own. No question about Mono or Gecko (mscoree, mshtml): the tests
# need neither, and the installer's dialog would wait for a click.
export WINEPREFIX=$root/build/windows/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d"
end_wine() {
  local status=0
  # The wine server ends every program of its prefix; then whatever else the tier started.
  wineserver -k 2>/dev/null || true
  timeout 30 wineserver -w 2>/dev/null || true
  tier_end "$TALVEN_TIER_MARK" "windows tier" || status=1
  return "$status"
}
trap 'end_wine' EXIT
timeout 300 wineboot --init >/dev/null 2>&1 || true
status=0
# Verbose: the log then shows every case, and the reason of each one wine cannot run.
ctest --preset windows --verbose || status=1
# The program itself under wine, against the stand-in WebView2 runtime and service (it says
# why when it skips: no talven.exe built yet).
python3 tests/windows/e2e/run.py || status=1
# The installer, the uninstaller and the update chain from this version to the next.
installer_started=$SECONDS
TALVEN_UPDATE_SIGNING_KEY="$root/build/windows/test-keys/update-signer.pem" \
  python3 tests/windows/e2e/test_installer.py || status=1
echo "windows: installer tests took $((SECONDS - installer_started)) s"
# An installer's quit over a program that holds an update of its own starts no second installer.
TALVEN_UPDATE_SIGNING_KEY="$root/build/windows/test-keys/update-signer.pem" \
  python3 tests/windows/e2e/test_quit_keeps_update.py || status=1
trap - EXIT
end_wine || status=1
echo "windows: tests done after $((SECONDS - started)) s"
exit "$status"
