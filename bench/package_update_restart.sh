#!/usr/bin/env bash
# The installed package's update from the person's "Restart now" to the new version's main
# window on screen: PackageKit installs 0.4.7 from the local repository (release.sh's, served from
# 127.0.0.1), the program ends and starts again as /usr/bin/talven 0.4.7. Runs the package update
# tier (scripts/package-update-test.sh, as root) with its restart case repeated RUNS times, and
# prints n, median, min and max in seconds.
#
#   bench/package_update_restart.sh [RUNS]   (default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=${1:-5}
timings=$(mktemp /tmp/talven-restart-timings.XXXXXX)
trap 'rm -f "$timings"' EXIT
TALVEN_PKG_RESTART_RUNS=$runs bash "$here/../scripts/package-update-test.sh" --timings "$timings" >&2
python3 - "$timings" <<'PY'
import statistics, sys
values = [float(line.split()[1]) for line in open(sys.argv[1]) if line.startswith("restart_now_to_window_s ")]
if not values:
    sys.exit("no timings")
print(f"restart now -> new version's window: n={len(values)} median={statistics.median(values):.2f} s "
      f"min={min(values):.2f} s max={max(values):.2f} s")
PY
