#!/usr/bin/env bash
# Call audio latency of one build (bench/call_audio_latency.py) under a private X display with a
# window manager and PulseAudio, as the end-to-end tests run. The same script measures any build,
# so two builds are compared by running this once for each.
#
#     bench/call_audio_latency.sh BUILD_DIR [--bursts N] [--load]
# The build must be configured with the stand-in origin.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
port=$(sed -n 's/^TALVEN_SERVICE_ORIGIN:STRING=http:\/\/www\.talven\.localhost:\([0-9]*\)$/\1/p' "$build/CMakeCache.txt")
[[ -n "$port" ]] || { echo "$build is not built against the stand-in service" >&2; exit 2; }
[[ -x "$build/talven" ]] || { echo "$build/talven is not built" >&2; exit 2; }
source "$root/scripts/desktop-env.sh"
trap stop_desktop EXIT
start_display
start_sound
TALVEN_BINARY="$build/talven" TALVEN_E2E_PORT="$port" python3 "$here/call_audio_latency.py" "$@"
