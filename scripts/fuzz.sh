#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer: the `fuzz`
# preset) and runs each for a while from its seed corpus. A crash, a sanitizer report or a failed
# check stops that target with its input saved under build/fuzz/findings/<target>/; the script
# then fails. The seed corpus in fuzz/corpus is read, never written: what a run adds stays in
# build/fuzz/corpus.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 20 s, every target)
# FUZZ_RUNS=N ends a target after N runs as well, whichever comes first; FUZZ_NO_BUILD=1 runs
# what is built.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-20}
shift || true
cd "$root"
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(prefs manifest signature links service_url lang window query hand_over page_message)
fi
if [[ -z ${FUZZ_NO_BUILD:-} ]]; then
  cmake --preset fuzz >/dev/null || exit 1
  cmake --build build/fuzz --target "${targets[@]/#/fuzz_}" || exit 1
fi
status=0
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$t findings=build/fuzz/findings/$t
  mkdir -p "$corpus" "$findings"
  log=build/fuzz/$t.log
  # -rss_limit_mb: a leak or a runaway allocation is a finding too.
  if ! build/fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" ${FUZZ_RUNS:+-runs=$FUZZ_RUNS} \
      -print_final_stats=1 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo "fuzz_$t: FAILED (input and report in $findings, $log)"
    grep -E "ERROR|check failed|SUMMARY" "$log" | head -5
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  echo "fuzz_$t: ${runs:-?} runs, ${cov:-?} edges covered"
done
exit "$status"
