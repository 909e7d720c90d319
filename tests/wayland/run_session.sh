#!/usr/bin/env bash
# Runs the Wayland end-to-end tests inside a headless Wayland session of their own: sway with its
# headless backend and XWayland, a private session bus, PipeWire, and xdg-desktop-portal with the
# wlroots back end (screenshots) and the GTK one (its permission questions). Run as the session's
# user (sway refuses to run as root); scripts/wayland-test.sh sets that up.
#   run_session.sh WORK_FOLDER [RUNTIME_FOLDER]
# WORK_FOLDER holds talven, standin/, tests/e2e/, tests/wayland/ and scripts/tier-cleanup.sh;
# RUNTIME_FOLDER, a new folder by default, becomes the session's XDG_RUNTIME_DIR.
# At the end the session is ended whole: sway, the bus and everything it started (PipeWire,
# WirePlumber, the portals, the document portal's FUSE mount in the runtime folder), and the
# script fails when something of it is left.
set -uo pipefail
work=$1
source "$(dirname "$0")/../../scripts/tier-cleanup.sh"
# Marked by the tier that runs the session, or by the session itself.
[[ -n ${TALVEN_TIER_MARK:-} ]] || tier_begin wayland-session
runtime=${2:-$(mktemp -d "${TMPDIR:-/tmp}/talven-wl-run.XXXXXX")}
mkdir -p "$runtime"
chmod 700 "$runtime"
session_pid=
end_session() {
  local status=0
  if [[ -n $session_pid ]] && kill -0 "$session_pid" 2>/dev/null; then
    # swaymsg may report a failure: sway can go before it answers.
    swaymsg exit >/dev/null 2>&1
    # dbus-run-session ends its bus once sway has gone.
    for _ in $(seq 100); do kill -0 "$session_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$session_pid" 2>/dev/null; then
      echo "Wayland session: sway did not end on swaymsg exit"
    fi
  fi
  # While the document portal still serves it, its mount goes cleanly.
  tier_unmount "$runtime" "Wayland session" || status=1
  tier_end "$TALVEN_TIER_MARK" "Wayland session" || status=1
  wait 2>/dev/null
  tier_remove "$runtime" "Wayland session" || status=1
  return "$status"
}
trap 'end_session' EXIT
cat > "$runtime/sway.conf" <<CONF
xwayland force
output HEADLESS-1 resolution 1920x1080 bg #336699 solid_color
# Windows float at their own size, so that the desktop shows around them: a picture of
# XWayland's root window would show black there.
for_window [class=".*"] floating enable
# swaybar hosts StatusNotifierItem icons: the tray of this session.
bar {
  position top
  tray_output *
}
exec sh -c 'dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE; printf "%s\n%s\n%s\n%s\n" "\$WAYLAND_DISPLAY" "\$DISPLAY" "\$DBUS_SESSION_BUS_ADDRESS" "\$SWAYSOCK" > "$runtime/session.tmp"; mv "$runtime/session.tmp" "$runtime/session"'
CONF
export XDG_RUNTIME_DIR=$runtime XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# PipeWire is no child of the bus and would outlive it: the session's shell ends it after sway.
dbus-run-session -- sh -c "pipewire >'$runtime/pipewire.log' 2>&1 & pw=\$!
  sway -c '$runtime/sway.conf'; s=\$?; kill \$pw 2>/dev/null; wait \$pw; exit \$s" \
  >"$runtime/sway.log" 2>&1 &
session_pid=$!
for _ in $(seq 200); do [[ -s $runtime/session ]] && break; sleep 0.1; done
if [[ ! -s $runtime/session ]]; then
  echo "the Wayland session did not start:"; cat "$runtime/sway.log"; exit 1
fi
{
  read -r WAYLAND_DISPLAY; read -r DISPLAY; read -r DBUS_SESSION_BUS_ADDRESS; read -r SWAYSOCK
} < "$runtime/session"
# SWAYSOCK: `swaymsg exit` at the end finds this sway by it (there may be others).
export WAYLAND_DISPLAY DISPLAY DBUS_SESSION_BUS_ADDRESS SWAYSOCK
# The tray the program looks for at start: swaybar's StatusNotifierWatcher.
for _ in $(seq 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null |
    grep -q true && break
  sleep 0.1
done
echo "Wayland session: $WAYLAND_DISPLAY, XWayland $DISPLAY"
(cd "$work/tests/wayland" && TALVEN_BINARY="$work/talven" /usr/bin/python3 -m unittest -v test_wayland)
status=$?
if ((status != 0)); then
  echo "--- sway and portal log"; tail -n 40 "$runtime/sway.log"
fi
trap - EXIT
end_session || status=1
exit "$status"
