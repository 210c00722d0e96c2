#!/usr/bin/env bash
# Runs the whole suite of one build folder several times while the machine is kept busy, as a
# user's laptop is when other work runs beside it, and prints the runs and failures of every test
# that failed at least once.
#
#   scripts/stress-suite.sh [rounds] [build-folder]
#
# rounds: 5 unless given. build-folder: $QEL_BUILD_DIR, else build/; it must be built already
# (scripts/build.sh, or a sanitizer build as .ci/run makes it). While the rounds run, two busy
# loops per processor (stress-ng, installed when missing; plain shell loops where it cannot be)
# and ctest's own parallel tests keep the load at about 2.5 times the processor count.
# QEL_STRESS_PER_CPU sets the busy loops per processor (0: none). Each round's ctest output is
# kept in <build-folder>/stress/round-N.log. Exits 1 when any test failed in any round.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=${1:-5}
build="${2:-${QEL_BUILD_DIR:-$root/build}}"
per_cpu=${QEL_STRESS_PER_CPU:-2}
jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "rounds must be a positive whole number, not '$rounds'" >&2
  exit 2
fi
if ! [[ "$per_cpu" =~ ^[0-9]+$ ]]; then
  echo "QEL_STRESS_PER_CPU must be a whole number, not '$per_cpu'" >&2
  exit 2
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "no built suite in $build: build it first (scripts/build.sh)" >&2
  exit 2
fi
build="$(cd "$build" && pwd)"

# The settings CI runs its sanitizer builds with; a plain build ignores them.
export QEL_NTP_SERVER=off
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [ "$per_cpu" -gt 0 ] && ! command -v stress-ng >/dev/null 2>&1; then
  sudo=
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "installing stress-ng"
  { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      $sudo apt-get install -y -qq --no-install-recommends stress-ng; } >/dev/null 2>&1 ||
    echo "stress-ng could not be installed: busy shell loops keep the machine busy instead"
fi

load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
  done
  for pid in "${load_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  load_pids=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM

busy=$((per_cpu * $(nproc)))
if [ "$busy" -gt 0 ]; then
  # Each load runs in a process group of its own, so that stopping it stops every worker. The
  # time limit is only a backstop for a script that was killed before it could stop the load.
  if command -v stress-ng >/dev/null 2>&1; then
    setsid stress-ng --cpu "$busy" --timeout 6h --quiet 2>/dev/null &
    load_pids+=($!)
  else
    for ((i = 0; i < busy; i++)); do
      setsid timeout 6h bash -c 'while :; do :; done' &
      load_pids+=($!)
    done
  fi
fi

mkdir -p "$build/stress"
declare -A runs=() failures=() failed_in=()
for ((round = 1; round <= rounds; round++)); do
  log="$build/stress/round-$round.log"
  start=$(date +%s)
  set +e
  (cd "$build" && ctest --output-on-failure --parallel "$jobs") >"$log" 2>&1
  set -e
  # ctest writes one line per finished test, "12/459 Test #12: Suite.Name ...   Passed  0.1 sec",
  # with "***Failed", "***Timeout" or "***Exception: ..." in place of "Passed"; the tests that are
  # disabled on purpose ("***Not Run (Disabled)") and those that skip themselves in this build
  # ("***Skipped", such as the memory footprints under a sanitizer) are not counted.
  while read -r name status; do
    runs[$name]=$((${runs[$name]:-0} + 1))
    if [ "$status" != Passed ]; then
      failures[$name]=$((${failures[$name]:-0} + 1))
      failed_in[$name]="${failed_in[$name]:-} $round"
    fi
  done < <(awk '/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / && !/\(Disabled\)/ && !/\*\*\*Skipped/ {
      print $4, ($0 ~ /[ .]Passed +[0-9.]+ sec/ ? "Passed" : "Failed") }' "$log")
  load=$(cut -d' ' -f1 /proc/loadavg)
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (see the log)")
  echo "round $round/$rounds: $summary; $(($(date +%s) - start)) s, load $load"
done
stop_load

total_runs=0
total_failures=0
for name in "${!runs[@]}"; do
  total_runs=$((total_runs + runs[$name]))
  total_failures=$((total_failures + ${failures[$name]:-0}))
done
echo
echo "$rounds rounds of ${#runs[@]} tests in $build, $busy busy loops beside $jobs tests at a time"
if [ "$total_failures" -eq 0 ]; then
  echo "no test failed"
else
  printf '%-90s %5s %8s  %s\n' test runs failures rounds
  for name in "${!failures[@]}"; do
    printf '%-90s %5d %8d %s\n' "$name" "${runs[$name]}" "${failures[$name]}" "${failed_in[$name]}"
  done | sort
  echo "the output of each failed test is in $build/stress/round-N.log"
fi
echo "runs: $total_runs, failed: $total_failures"
[ "$total_failures" -eq 0 ]
