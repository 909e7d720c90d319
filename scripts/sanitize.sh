#!/usr/bin/env bash
# One sanitizer stage: configures and builds a preset (asan or tsan: the portable core, the Linux
# adapters and the unit and integration tests, without Qt, in build/<preset>), then runs that
# preset's tests. Further arguments go to ctest, for example `-R PanicChild` for one test.
# Prints what the configure, the build and the tests each took.
set -euo pipefail
preset=${1:?usage: scripts/sanitize.sh asan|tsan [ctest arguments]}
shift
cd "$(dirname "$0")/.."

# A finding ends the test that made it, with its stack, so CTest reports it as a failure.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Suppressions cover only libraries that are not built with the sanitizer (see the file).
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp

now() { echo $((${EPOCHREALTIME/[.,]/} / 1000)); }  # milliseconds
took() { local ms=$(($(now) - $1)); printf '%d.%d s' $((ms / 1000)) $((ms % 1000 / 100)); }

start=$(now)
cmake --preset "$preset" >/dev/null
configure=$(took "$start")

start=$(now)
nice -n 10 cmake --build --preset "$preset" -j2
build=$(took "$start")

start=$(now)
status=0
ctest --preset "$preset" "$@" || status=$?
tests=$(took "$start")

echo "$preset: configure $configure, build $build, tests $tests"
exit "$status"
