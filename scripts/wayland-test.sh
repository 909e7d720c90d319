#!/usr/bin/env bash
# The Wayland tier: the real program in a headless Wayland session (tests/wayland/run_session.sh).
# sway refuses to run as root, so as root the session runs as a system user of its own, from a copy
# of what it needs in a folder that user can read.
# Whatever the session leaves (a process of this run, a mount in its folders) is ended here too,
# and fails the tier.
#   wayland-test.sh [BUILD_FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/ci}
[[ $build = /* ]] || build=$root/$build
source "$root/scripts/tier-cleanup.sh"
tier_begin wayland
work=$(mktemp -d "${TMPDIR:-/tmp}/talven-wayland.XXXXXX")
# Checked as the one who started it all (root, when the session ran as a user of its own).
finish() {
  local status=0
  tier_unmount "$work" "Wayland tier" || status=1
  tier_end "$TALVEN_TIER_MARK" "Wayland tier" || status=1
  tier_remove "$work" "Wayland tier" || status=1
  return "$status"
}
trap 'finish' EXIT
cp "$build/talven" "$work/talven"
cp -r "$root/standin" "$work/standin"
mkdir "$work/tests" "$work/scripts" "$work/run"
cp -r "$root/tests/e2e" "$root/tests/wayland" "$work/tests/"
cp "$root/scripts/tier-cleanup.sh" "$work/scripts/"
if [[ $(id -u) -eq 0 ]]; then
  user=talven-wayland
  id "$user" >/dev/null 2>&1 || useradd --system --create-home --home-dir "/var/lib/$user" "$user"
  # XWayland's socket folder must belong to root (or to the session's user): made here as an X
  # server would make it, unless one already did.
  [[ -d /tmp/.X11-unix ]] || install -d -m 1777 /tmp/.X11-unix
  chown -R "$user" "$work"
  chmod 755 "$work"
  exec_as=(runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="/var/lib/$user"
           LANG=C.UTF-8 TMPDIR=/tmp TALVEN_TIER_MARK="$TALVEN_TIER_MARK")
else
  exec_as=(env)
fi
status=0
"${exec_as[@]}" bash "$work/tests/wayland/run_session.sh" "$work" "$work/run" || status=$?
trap - EXIT
if ! finish; then
  echo "Wayland tier: FAIL: the session left something behind (see above)" >&2
  ((status != 0)) || status=1
fi
exit "$status"
