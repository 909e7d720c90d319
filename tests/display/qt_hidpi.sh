#!/usr/bin/env bash
# Runs the HiDPI bounds test on an X server of its own: one 1920x1080 screen split into two
# RandR monitors side by side, no window manager, Qt scaling everything by 2.
set -euo pipefail
test_binary=$1
n=
for candidate in $(seq 150 199); do
  [[ -e /tmp/.X11-unix/X$candidate || -e /tmp/.X$candidate-lock ]] || { n=$candidate; break; }
done
[[ -n $n ]] || { echo "no free display number" >&2; exit 1; }
# -noreset: the monitors set below would go with the server's reset when xrandr disconnects.
Xvfb ":$n" -noreset -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true' EXIT
export DISPLAY=":$n"
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
# Monitor sizes in pixels and millimetres (96 dpi), then their places. The left one takes the
# screen's output, which then has no automatic monitor of its own.
xrandr --setmonitor left 960/254x1080/286+0+0 screen >/dev/null
xrandr --setmonitor right 960/254x1080/286+960+0 none
QT_SCALE_FACTOR=2 QTWEBENGINE_DISABLE_SANDBOX=1 QT_LOGGING_RULES=qt.webenginecontext=false \
  "$test_binary"
