#!/usr/bin/env bash
# The call-audio end-to-end tests that must hold on both sound servers, again on PipeWire's
# PulseAudio server (PipeWire, WirePlumber and pipewire-pulse, see start_pipewire_sound), with a
# display of their own. The rest of the end-to-end tier runs on PulseAudio (scripts/test.sh).
#   pipewire-test.sh [BUILD_FOLDER]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/ci}
[[ $build = /* ]] || build=$root/$build
port=$(sed -n 's/^TALVEN_SERVICE_ORIGIN:STRING=http:\/\/www\.talven\.localhost:\([0-9]*\)$/\1/p' "$build/CMakeCache.txt")
[[ -n "$port" ]] || { echo "$build is not built against the stand-in service" >&2; exit 2; }
source "$root/scripts/desktop-env.sh"
trap stop_desktop EXIT
start_display
start_pipewire_sound
export QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
status=0
(cd "$root/tests/e2e" &&
  TALVEN_BINARY="$build/talven" TALVEN_STANDIN_MEETING="$build/tests/talven_standin_meeting" \
    TALVEN_E2E_PORT="$port" python3 -m unittest -v test_call_program_audio) || status=1
trap - EXIT
stop_desktop || status=1
exit "$status"
