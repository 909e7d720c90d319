# Sourced by run.sh and test.sh: a private X display with a window manager and tray (icewm), and a
# private PulseAudio server with null sinks, for machines without a desktop (CI, servers).
# Sets DISPLAY, XDG_RUNTIME_DIR and PULSE_SERVER; `stop_desktop` ends what it started, and
# everything started under this desktop since (see tier-cleanup.sh), and fails when something
# of it is left.

source "$(dirname "${BASH_SOURCE[0]}")/tier-cleanup.sh"
_desktop_pids=()
_desktop_runtime=
_desktop_own_mark=

_desktop_mark() {
  [[ -n $_desktop_own_mark ]] && return
  tier_begin desktop
  _desktop_own_mark=$TALVEN_TIER_MARK
}

start_display() {
  _desktop_mark
  local n
  for n in $(seq 90 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break
  done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  _desktop_pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  # The window manager is test equipment: if it goes, the tests after it would fail for want of
  # one, so it is started again, and what it said is kept for the record. The loop ends once its
  # display has gone.
  (
    while xdpyinfo >/dev/null 2>&1; do
      icewm --replace >>"/tmp/icewm-$n.log" 2>&1
      echo "icewm ended ($?), starting it again" >>"/tmp/icewm-$n.log"
      sleep 0.5
    done
  ) &
  _desktop_pids+=($!)
  for _ in $(seq 1 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
}

start_sound() {
  _desktop_mark
  if [[ -n ${TALVEN_RUNTIME_DIR:-} ]]; then
    export XDG_RUNTIME_DIR=$TALVEN_RUNTIME_DIR
  else
    _desktop_runtime=$(mktemp -d /tmp/talven-runtime.XXXXXX)
    export XDG_RUNTIME_DIR=$_desktop_runtime
  fi
  chmod 700 "$XDG_RUNTIME_DIR"
  pulseaudio --daemonize=yes --exit-idle-time=-1 --system=false -n \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
    --load="module-null-sink sink_name=headset sink_properties=device.description=Headset" \
    >/dev/null 2>&1 || true
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
}

# The same sinks on PipeWire's PulseAudio server instead (PipeWire, WirePlumber, pipewire-pulse),
# for the tests that must hold on both servers. WirePlumber keeps what it restores (a stream's
# mute, for one) in a state folder of this run, so nothing is inherited from an earlier one.
start_pipewire_sound() {
  _desktop_mark
  _desktop_runtime=$(mktemp -d /tmp/talven-runtime.XXXXXX)
  export XDG_RUNTIME_DIR=$_desktop_runtime
  chmod 700 "$XDG_RUNTIME_DIR"
  mkdir -p "$XDG_RUNTIME_DIR/state"
  pipewire >"$XDG_RUNTIME_DIR/pipewire.log" 2>&1 &
  _desktop_pids+=($!)
  for _ in $(seq 1 50); do [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break; sleep 0.1; done
  # WirePlumber will not run without a session bus: one of its own.
  dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/wireplumber-bus" \
    >/dev/null 2>&1 &
  _desktop_pids+=($!)
  for _ in $(seq 1 50); do [[ -S $XDG_RUNTIME_DIR/wireplumber-bus ]] && break; sleep 0.1; done
  DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/wireplumber-bus" \
    XDG_STATE_HOME=$XDG_RUNTIME_DIR/state wireplumber >"$XDG_RUNTIME_DIR/wireplumber.log" 2>&1 &
  _desktop_pids+=($!)
  pipewire-pulse >"$XDG_RUNTIME_DIR/pipewire-pulse.log" 2>&1 &
  _desktop_pids+=($!)
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers >/dev/null
  pactl load-module module-null-sink sink_name=headset sink_properties=device.description=Headset >/dev/null
  pactl set-default-sink speakers
}

stop_desktop() {
  local status=0 pid
  pactl exit >/dev/null 2>&1 || pulseaudio --kill >/dev/null 2>&1 || true
  # Xvfb first: with its display gone, the window manager's loop ends too.
  for pid in "${_desktop_pids[@]}"; do kill "$pid" >/dev/null 2>&1 || true; done
  wait "${_desktop_pids[@]}" >/dev/null 2>&1 || true
  _desktop_pids=()
  if [[ -n $_desktop_own_mark ]]; then
    tier_end "$_desktop_own_mark" "desktop" || status=1
    _desktop_own_mark=
  fi
  if [[ -n $_desktop_runtime ]]; then
    tier_remove "$_desktop_runtime" "desktop" || status=1
    _desktop_runtime=
  fi
  return "$status"
}
