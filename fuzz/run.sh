#!/usr/bin/env bash
# Builds the libFuzzer programs and runs each one for SECONDS, at most four at a time, at low
# priority (the machine is shared).
#
#   fuzz/run.sh SECONDS [target ...]     (default: every target)
#
# Each target starts from its committed seed corpus (fuzz/corpus/<target>, read only) and keeps
# what it finds in build-fuzz/corpus/<target>; crashes land in build-fuzz/artifacts/<target>/.
# The last libFuzzer line of each run (its executions and speed) is printed at the end.
set -euo pipefail

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [target ...]" >&2
  exit 2
fi
seconds=$1
shift

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${QEL_FUZZ_CXX:-clang++-19}
parallel=${QEL_FUZZ_PARALLEL:-4}
(( parallel > 4 )) && parallel=4

all_targets=$(sed -n 's/^  X(\([a-z_0-9]*\)).*/\1/p' "$root/fuzz/targets.hpp")
if [[ $# -gt 0 ]]; then
  targets="$*"
else
  targets=$all_targets
fi

if ! command -v "$cxx" >/dev/null; then
  "$root/scripts/install-deps.sh" --fuzz
fi
# A build folder configured with another compiler cannot be switched in place.
if [[ -f "$build/CMakeCache.txt" ]] &&
  ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$cxx")" "$build/CMakeCache.txt" &&
  ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DQEL_FUZZ=ON \
  -DCMAKE_PROJECT_qel_INCLUDE="$root/fuzz/instrument.cmake" \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
build_targets=()
for t in $targets; do
  build_targets+=("qel_fuzz_$t")
done
nice -n 10 cmake --build "$build" -j "$parallel" --target "${build_targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QEL_NTP_SERVER=off

run_one() {
  local t=$1
  local work="$build/corpus/$t" art="$build/artifacts/$t/" log="$build/logs/$t.log"
  mkdir -p "$work" "$art" "$(dirname "$log")"
  local status=0
  nice -n 10 "$build/fuzz/qel_fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=70000 -print_final_stats=1 -artifact_prefix="$art" "$work" "$root/fuzz/corpus/$t" \
    >"$log" 2>&1 || status=$?
  echo "$t exit=$status $(grep -E '^(#[0-9]+|Done [0-9]+ runs)' "$log" | tail -n 1)" \
    "$(grep -E '^stat::number_of_executed_units' "$log" | tail -n 1)"
}

results=$(mktemp)
for t in $targets; do
  while (( $(jobs -rp | wc -l) >= parallel )); do
    wait -n || true
  done
  run_one "$t" >>"$results" &
done
wait
sort "$results"
rm -f "$results"
