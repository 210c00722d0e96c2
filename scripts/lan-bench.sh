#!/usr/bin/env bash
# Two machines on one network, in miniature: pairs joiners with a network host across two network
# namespaces joined by a link of the bench's own (a TAP device in each, frames carried between
# them with a delay and a loss rate), and prints the medians. Every packet stays inside the two
# namespaces this script makes and removes. Needs root.
#
#   scripts/lan-bench.sh [runs]        (default 20 runs per path and condition)
#
# Conditions: no delay; RTT 50 ms; RTT 50 ms with 2 % loss on each direction. Paths: a joiner
# that is given the host's address, and one that finds it through the meeting point (subnet name
# and code only). Times run from the joiner's start (binding its endpoint) to "joined subnet"; the
# endpoint's close after it is not counted.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QEL_BUILD_DIR:-$root/build}"
bench="$build/qel-daemon/qel_lan_bench"
runs="${1:-20}"
host_ns=qelbench-host
join_ns=qelbench-join
work="$(mktemp -d /tmp/qel-lan-bench.XXXXXX)"
# shellcheck source=scripts/netns-link.sh
. "$root/scripts/netns-link.sh"

if [ ! -x "$bench" ]; then
  cmake --build "$build" --target qel_lan_bench >/dev/null
fi

link_pid=""
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$link_pid" ] && kill "$link_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$host_ns" 2>/dev/null || true
  ip netns del "$join_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The kernel's own delay queue, when there is one, is only reported: the bench always uses its
# own link so that every run measures the same thing.
ip netns add qelbench-probe
if ip netns exec qelbench-probe tc qdisc add dev lo root netem delay 1ms 2>/dev/null; then
  echo "note: this kernel has netem; the bench uses its own delaying link anyway"
else
  echo "note: no netem in this kernel; the bench's own link adds the delay and loss"
fi
ip netns del qelbench-probe

# The first line a background program writes to `file`, waiting up to 10 s for it.
first_line() {
  local file="$1" i
  for i in $(seq 1 200); do
    if [ -s "$file" ] && [ "$(wc -l <"$file")" -ge 1 ]; then
      head -1 "$file"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# condition: name, one-way delay in ms, loss in percent
run_condition() {
  local name="$1" delay="$2" loss="$3"
  netns_link_up "$bench" "$work/link.out" "$host_ns" "$join_ns" "$delay" "$loss" || exit 1

  rm -rf "$work/host" "$work/join"
  mkfifo "$work/host.in"
  ip netns exec "$host_ns" "$bench" host "$work/host" 7411 <"$work/host.in" >"$work/host.out" \
    2>"$work/host.err" &
  host_pid=$!
  exec 3>"$work/host.in"
  host_addr="$(first_line "$work/host.out")" || { echo "host did not start"; exit 1; }
  # The meeting point binds when the host starts; its advertisement needs a moment on the link.
  sleep 1

  echo "== $name"
  echo "-- host's address known"
  ip netns exec "$join_ns" "$bench" join "$work/join" "$runs" "$host_addr" || true
  echo "-- through the meeting point"
  ip netns exec "$join_ns" "$bench" join "$work/join" "$runs" || true

  exec 3>&-
  rm -f "$work/host.in"
  kill "$host_pid" "$link_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  host_pid=""
  link_pid=""
  ip netns del "$host_ns"
  ip netns del "$join_ns"
}

run_condition "no delay" 0 0
run_condition "RTT 50 ms" 25 0
run_condition "RTT 50 ms, 2% loss" 25 2
