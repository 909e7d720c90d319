#!/usr/bin/env bash
# The long fuzzing runs: each target until 10 million runs or 30 minutes, whichever comes first,
# two targets at a time (one per core; FUZZ_JOBS=N for another count). Figures (runs, edges) and
# findings as scripts/fuzz.sh gives them, one log per target in build/fuzz/.
#   bench/fuzz_long.sh [TARGET...]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(prefs manifest signature links service_url lang window query hand_over page_message)
fi
cmake --preset fuzz >/dev/null && cmake --build build/fuzz --target "${targets[@]/#/fuzz_}" || exit 1
export FUZZ_RUNS=${FUZZ_RUNS:-10000000} FUZZ_NO_BUILD=1
printf '%s\n' "${targets[@]}" |
  xargs -P "${FUZZ_JOBS:-2}" -I{} bash scripts/fuzz.sh "${FUZZ_SECONDS:-1800}" {}
