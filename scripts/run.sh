#!/usr/bin/env bash
# Starts the stand-in service and the program built against it. Without a display it starts a
# private X server (with a window manager and PulseAudio), waits for the page, saves a screenshot
# to build/screenshot.png and keeps running until interrupted (or for RUN_SECONDS).
set -euo pipefail
build=${1:-build/dev}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
port=$(sed -n 's/.*"TALVEN_SERVICE_ORIGIN": "http:\/\/www\.talven\.localhost:\([0-9]*\)".*/\1/p' "$root/CMakePresets.json" | head -1)
source "$here/desktop-env.sh"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" >/dev/null 2>&1 || true; done
  stop_desktop
}
trap cleanup EXIT INT TERM

python3 "$root/standin/server.py" --port "$port" &
pids+=($!)

headless=0
if [[ -z "${DISPLAY:-}" ]]; then
  headless=1
  start_display
  start_sound
fi
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
[[ $headless -eq 1 ]] && export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"

"$root/$build/talven" &
pids+=($!)
echo "TALVEN is running against http://www.talven.localhost:$port (Ctrl-C ends both)"

if [[ $headless -eq 1 ]]; then
  for _ in $(seq 1 60); do
    xwininfo -root -tree 2>/dev/null | grep -q '"TALVEN"' && break
    sleep 0.5
  done
  sleep 5  # let the page paint
  import -window root "$root/build/screenshot.png" && echo "screenshot: $root/build/screenshot.png"
fi
if [[ -n "${RUN_SECONDS:-}" ]]; then sleep "$RUN_SECONDS"; else wait "${pids[-1]}"; fi
