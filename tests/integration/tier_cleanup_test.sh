#!/usr/bin/env bash
# scripts/tier-cleanup.sh on real processes and (as root) a real mount: what a tier started is
# found wherever it went and ended, what it did not start is left alone.
set -uo pipefail
source "$(dirname "$0")/../../scripts/tier-cleanup.sh"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
started=()
scratch=$(mktemp -d "${TMPDIR:-/tmp}/talven-tier-test.XXXXXX")
# Whatever happens, the test ends what it started itself.
trap 'kill -KILL "${started[@]}" 2>/dev/null; umount -l "$scratch"/* 2>/dev/null; rm -rf "$scratch"' EXIT

tier_begin tier-test
mark=$TALVEN_TIER_MARK
sleep 300 &
started+=($!)
plain=$!
# A daemon: a session of its own, its parent gone.
setsid sh -c 'sleep 301 & echo $! >"$1"' sh "$scratch/daemon.pid"
for _ in $(seq 50); do [[ -s $scratch/daemon.pid ]] && break; sleep 0.1; done
daemon=$(cat "$scratch/daemon.pid")
started+=("$daemon")
# One that ignores SIGTERM.
bash -c 'trap "" TERM; while :; do sleep 1; done' &
stubborn=$!
started+=("$stubborn")
# Not of this tier: no mark.
env -u TALVEN_TIER_MARK sleep 302 &
stranger=$!
started+=("$stranger")

mapfile -t found < <(tier_pids "$mark")
for pid in "$plain" "$daemon" "$stubborn"; do
  [[ " ${found[*]} " == *" $pid "* ]] || fail "tier_pids misses $pid (found: ${found[*]})"
done
[[ " ${found[*]} " != *" $stranger "* ]] || fail "tier_pids lists the unmarked $stranger"
[[ " ${found[*]} " != *" $$ "* ]] || fail "tier_pids lists its caller"

output=$(tier_end "$mark" "tier test") || fail "tier_end failed: $output"
[[ $output == *"sleep 301"* ]] || fail "tier_end does not say what it ended: $output"
for pid in "$plain" "$daemon" "$stubborn"; do
  # A child of this shell stays a zombie until waited for: ended all the same.
  state=$(ps -o stat= -p "$pid" 2>/dev/null)
  [[ -z $state || $state == Z* ]] || fail "$pid still runs after tier_end ($state)"
done
kill -0 "$stranger" 2>/dev/null || fail "tier_end ended the unmarked $stranger"
[[ -z $(tier_end "$mark" "tier test") ]] || fail "tier_end with nothing left says something"

if [[ $(id -u) -eq 0 ]]; then
  folder="$scratch/run folder"
  mkdir -p "$folder/doc" "$folder/other"
  mount -t tmpfs tier-test "$folder/doc" || fail "cannot mount a tmpfs for the test"
  mount -t tmpfs tier-test "$folder/other" || fail "cannot mount a tmpfs for the test"
  touch "$folder/doc/file"
  mapfile -t points < <(tier_mounts "$scratch")
  [[ ${#points[@]} -eq 2 && " ${points[*]} " == *" $folder/doc "* ]] ||
    fail "tier_mounts lists: ${points[*]}"
  tier_remove "$folder" "tier test" >/dev/null || fail "tier_remove failed"
  [[ ! -e $folder ]] || fail "$folder is still there"
  [[ -z $(tier_mounts "$scratch") ]] || fail "still mounted: $(tier_mounts "$scratch")"
else
  echo "not root: the mount cases are left out"
fi

((failures == 0)) && echo "tier cleanup: all checks passed"
exit $((failures > 0))
