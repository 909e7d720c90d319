#!/usr/bin/env bash
# Runs the portal tests (shortcuts, screen picture) on private session buses: once per behaviour of the stand-in
# portal (everything granted, Ctrl+Shift+S refused, the question declined), and once with the
# system's own xdg-desktop-portal, which the bus starts on demand (Debian 12's has no
# GlobalShortcuts).
#   portal_shortcuts.sh TEST_BINARY
set -euo pipefail
binary=$1
here=$(cd "$(dirname "$0")" && pwd)
# Debian's PyGObject lives with Debian's own Python.
python=/usr/bin/python3
status=0
run() {
  local mode=$1; shift
  echo "== stand-in: $mode"
  PORTAL_STANDIN_MODE=$mode dbus-run-session -- bash -c '
    python=$1; standin=$2; binary=$3; shift 3
    if [[ $PORTAL_STANDIN_MODE != real-portal ]]; then
      "$python" "$standin" "$@" > "$XDG_RUNTIME_DIR_STANDIN" &
      for _ in $(seq 100); do grep -q ready "$XDG_RUNTIME_DIR_STANDIN" 2>/dev/null && break; sleep 0.1; done
      grep -q ready "$XDG_RUNTIME_DIR_STANDIN" || { echo "the stand-in portal did not start"; exit 1; }
    fi
    "$binary"' _ "$python" "$here/portal_standin.py" "$binary" "$@" || status=1
}
export XDG_RUNTIME_DIR_STANDIN=$(mktemp)
trap 'rm -f "$XDG_RUNTIME_DIR_STANDIN"' EXIT
run grant-all
run refuse-s --grant ctrl-shift-o,ctrl-shift-t
run cancel --answer 1
run real-portal
exit "$status"
