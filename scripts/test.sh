#!/usr/bin/env bash
# Runs every test tier of a build: unit and integration tests, page scripts in Qt WebEngine, and
# the real program end to end under a private X display with PulseAudio.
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
cd "$build" && ctest --output-on-failure --timeout 600 -j1
