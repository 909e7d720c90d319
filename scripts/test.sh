#!/usr/bin/env bash
# Runs every test tier of a build: unit and integration tests, page scripts in Qt WebEngine, and
# the real program end to end under a private X display with PulseAudio, and in a headless
# Wayland session (scripts/wayland-test.sh). Then the unit and
# integration tests under AddressSanitizer with UndefinedBehaviorSanitizer, and the tests that run
# threads under ThreadSanitizer, each built in a folder of its own (scripts/sanitize.sh). The
# Windows build runs its tests under wine in between (scripts/windows-test.sh). Every fuzz target
# then runs briefly (scripts/fuzz.sh), and the Debian package is built, installed, run and removed
# last (scripts/package-test.sh), then updated through PackageKit
# (scripts/package-update-test.sh). Each tier ends what it started and fails when something of it
# is left (scripts/tier-cleanup.sh); so does the desktop here, at the end.
set -uo pipefail
build=${1:-build/ci}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/desktop-env.sh"
trap stop_desktop EXIT
start_display
start_sound
# Chromium inside Qt WebEngine cannot use its sandbox as root in a container, nor a GPU here.
export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
status=0
(cd "$build" && ctest --output-on-failure --timeout 600 -j1) || status=1
# The program in a headless Wayland session with XWayland and the desktop portals.
bash "$here/wayland-test.sh" "$build" || status=1
# Call audio of the call's program alone, on PipeWire's PulseAudio server as well.
bash "$here/pipewire-test.sh" "$build" || status=1
# The Windows adapters and the portable tests, cross-built and run under wine on the same display
# and sound server.
bash "$here/windows-test.sh" || status=1
for preset in asan tsan; do
  bash "$here/sanitize.sh" "$preset" || status=1
done
# Every fuzz target for a short while, from its seed corpus, under the sanitizers.
bash "$here/fuzz.sh" 20 || status=1
# The Debian package: built in build/pkg, installed, run from /usr/bin on this display, removed.
bash "$here/package-test.sh" || status=1
# Its updates as Debian delivers them: the package's apt source, a repository made by
# scripts/release.sh, and PackageKit and polkitd on a private system bus in a mount namespace.
bash "$here/package-update-test.sh" || status=1
trap - EXIT
stop_desktop || status=1
exit "$status"
