#!/usr/bin/env bash
# Runs the Wayland end-to-end tests inside a headless Wayland session of their own: sway with its
# headless backend and XWayland, a private session bus, PipeWire, and xdg-desktop-portal with the
# wlroots back end (screenshots) and the GTK one (its permission questions). Run as the session's
# user (sway refuses to run as root); scripts/wayland-test.sh sets that up.
#   run_session.sh WORK_FOLDER
# WORK_FOLDER holds talven, standin/, tests/e2e/ and tests/wayland/.
set -uo pipefail
work=$1
runtime=$(mktemp -d "${TMPDIR:-/tmp}/talven-wl-run.XXXXXX")
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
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
exec sh -c 'dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE; printf "%s\n%s\n%s\n" "\$WAYLAND_DISPLAY" "\$DISPLAY" "\$DBUS_SESSION_BUS_ADDRESS" > "$runtime/session.tmp"; mv "$runtime/session.tmp" "$runtime/session"'
CONF
export XDG_RUNTIME_DIR=$runtime XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- sh -c "pipewire >'$runtime/pipewire.log' 2>&1 & exec sway -c '$runtime/sway.conf'" \
  >"$runtime/sway.log" 2>&1 &
session_pid=$!
for _ in $(seq 200); do [[ -s $runtime/session ]] && break; sleep 0.1; done
if [[ ! -s $runtime/session ]]; then
  echo "the Wayland session did not start:"; cat "$runtime/sway.log"; exit 1
fi
{ read -r WAYLAND_DISPLAY; read -r DISPLAY; read -r DBUS_SESSION_BUS_ADDRESS; } < "$runtime/session"
export WAYLAND_DISPLAY DISPLAY DBUS_SESSION_BUS_ADDRESS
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
swaymsg exit >/dev/null 2>&1 || kill "$session_pid" 2>/dev/null
wait "$session_pid" 2>/dev/null
if ((status != 0)); then
  echo "--- sway and portal log"; tail -n 40 "$runtime/sway.log"
fi
exit "$status"
