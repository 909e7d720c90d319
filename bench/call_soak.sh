#!/usr/bin/env bash
# The call audio soak (bench/call_soak.py) under a private X display with a window manager and
# PulseAudio, as the end-to-end tests run.
#
#     bench/call_soak.sh [--minutes 120] [--period 30] [--out FOLDER]
# TALVEN_BINARY names the build to soak (build/soak/talven by default); it must be configured with
# the stand-in origin, on a port of its own so the soak can run beside the end-to-end tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
binary=$(realpath "${TALVEN_BINARY:-$root/build/soak/talven}")
[[ -x "$binary" ]] || { echo "$binary is not built" >&2; exit 2; }
port=$(sed -n 's/^TALVEN_SERVICE_ORIGIN:STRING=http:\/\/www\.talven\.localhost:\([0-9]*\)$/\1/p' \
  "$(dirname "$binary")/CMakeCache.txt")
[[ -n "$port" ]] || { echo "$binary is not built against the stand-in service" >&2; exit 2; }
# The plot uses Debian's python3-matplotlib, which only Debian's own interpreter sees.
python=${PYTHON:-/usr/bin/python3}
# Said now rather than after two hours of soak.
"$python" -c 'import matplotlib' 2>/dev/null ||
  { echo "the plot needs python3-matplotlib: apt-get install python3-matplotlib" >&2; exit 2; }
source "$root/scripts/desktop-env.sh"
trap stop_desktop EXIT
start_display
start_sound
TALVEN_BINARY="$binary" TALVEN_E2E_PORT="$port" "$python" "$here/call_soak.py" "$@"
