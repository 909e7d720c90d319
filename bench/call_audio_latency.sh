#!/usr/bin/env bash
# Call audio latency of one build or several (bench/call_audio_latency.py) under a private X
# display with a window manager and PulseAudio, as the end-to-end tests run. Several builds are
# measured in the same run, taking turns, and their figures come side by side.
#
#     bench/call_audio_latency.sh BUILD_DIR [BUILD_DIR...] [--bursts N] [--rounds N] [--load]
# Every build must be configured with the same stand-in origin.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
binaries=()
port=
while [[ $# -gt 0 && $1 != --* ]]; do
  build=$(cd "$1" && pwd)
  shift
  this=$(sed -n 's/^TALVEN_SERVICE_ORIGIN:STRING=http:\/\/www\.talven\.localhost:\([0-9]*\)$/\1/p' "$build/CMakeCache.txt")
  [[ -n "$this" ]] || { echo "$build is not built against the stand-in service" >&2; exit 2; }
  [[ -z "$port" || "$port" == "$this" ]] || { echo "$build uses another stand-in port" >&2; exit 2; }
  port=$this
  [[ -x "$build/talven" ]] || { echo "$build/talven is not built" >&2; exit 2; }
  binaries+=("$build/talven")
done
[[ ${#binaries[@]} -gt 0 ]] || { echo "usage: $0 BUILD_DIR [BUILD_DIR...] [options]" >&2; exit 2; }
source "$root/scripts/desktop-env.sh"
trap stop_desktop EXIT
start_display
start_sound
TALVEN_BINARIES=$(IFS=:; echo "${binaries[*]}") TALVEN_E2E_PORT="$port" \
  python3 "$here/call_audio_latency.py" "$@"
