#!/usr/bin/env bash
# Side-by-side figures of the program and a bare Qt WebEngine view (bench/measure.py) under a
# private X display with a window manager and PulseAudio, as the end-to-end tests run.
#
#     bench/measure.sh BUILD_DIR [measure.py options]
# The build must be configured with TALVEN_BUILD_BENCH=ON and the stand-in origin.
set -euo pipefail
build=${1:?build folder}
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
port=$(sed -n 's/^TALVEN_SERVICE_ORIGIN:STRING=http:\/\/www\.talven\.localhost:\([0-9]*\)$/\1/p' "$build/CMakeCache.txt")
[[ -n "$port" ]] || { echo "$build is not built against the stand-in service" >&2; exit 2; }
source "$root/scripts/desktop-env.sh"
trap stop_desktop EXIT
start_display
start_sound
python3 "$here/measure.py" --talven "$build/talven" --bare "$build/bare_view" --port "$port" "$@"
