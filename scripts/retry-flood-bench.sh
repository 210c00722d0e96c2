#!/usr/bin/env bash
# A handshake flood that answers every Retry, from 8 addresses, against a host in a network
# namespace, and the time an honest peer from a 9th address needs to connect meanwhile: first a
# transport dial (handshake, one byte echoed on a stream), then a real pairing with a network host.
# Each is measured unloaded, then under the flood (every attempt's time, and the failures).
#
#   scripts/retry-flood-bench.sh [secs] [Initials per s]     (default 30 s, 2000 a second)
#
# Three namespaces this script makes and removes: the host (10.88.0.1 towards the flood,
# 10.88.1.1 towards the honest peer), the flood (10.88.0.11 to 10.88.0.18) and the honest peer
# (10.88.1.2), joined by two veth pairs. Every packet stays inside them. Needs root. Takes about
# 2 x (secs + 15) seconds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QEL_BUILD_DIR:-$root/build}"
flood_bin="$build/transport/qel_retry_flood"
lan_bin="$build/qel-daemon/qel_lan_bench"
secs="${1:-30}"
rate="${2:-2000}"
host_ns=qelrf-host
flood_ns=qelrf-flood
honest_ns=qelrf-honest
sources=10.88.0.11,10.88.0.12,10.88.0.13,10.88.0.14,10.88.0.15,10.88.0.16,10.88.0.17,10.88.0.18
# The flood is under way (and the endpoint full) before the honest peer starts.
lead=3

if [ "$(id -u)" -ne 0 ]; then
  echo "retry-flood-bench: needs root (it makes network namespaces)" >&2
  exit 1
fi
if ! [[ "$secs" =~ ^[0-9]+$ ]] || [ "$secs" -lt 8 ] || [ "$secs" -gt 300 ]; then
  echo "retry-flood-bench: secs must be 8 to 300" >&2
  exit 1
fi
if ! [[ "$rate" =~ ^[0-9]+$ ]] || [ "$rate" -lt 1 ] || [ "$rate" -gt 20000 ]; then
  echo "retry-flood-bench: the rate must be 1 to 20000 a second" >&2
  exit 1
fi
if [ ! -x "$flood_bin" ] || [ ! -x "$lan_bin" ]; then
  cmake --build "$build" --target qel_retry_flood qel_lan_bench >/dev/null
fi

work="$(mktemp -d /tmp/qel-retry-flood.XXXXXX)"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  ip netns del "$host_ns" 2>/dev/null || true
  ip netns del "$flood_ns" 2>/dev/null || true
  ip netns del "$honest_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for ns in "$host_ns" "$flood_ns" "$honest_ns"; do
  ip netns del "$ns" 2>/dev/null || true
  ip netns add "$ns"
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  ip -n "$ns" link set lo up
done
ip -n "$host_ns" link add rfh0 type veth peer name rff0 netns "$flood_ns"
ip -n "$host_ns" link add rfh1 type veth peer name rfp0 netns "$honest_ns"
ip -n "$host_ns" addr add 10.88.0.1/24 dev rfh0
ip -n "$host_ns" addr add 10.88.1.1/24 dev rfh1
for a in ${sources//,/ }; do
  ip -n "$flood_ns" addr add "$a/24" dev rff0
done
ip -n "$honest_ns" addr add 10.88.1.2/24 dev rfp0
ip -n "$host_ns" link set rfh0 up
ip -n "$host_ns" link set rfh1 up
ip -n "$flood_ns" link set rff0 up
ip -n "$honest_ns" link set rfp0 up
ip -n "$honest_ns" route add default via 10.88.1.1
ip -n "$flood_ns" route add default via 10.88.0.1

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

# Starts the flood against `target` in the background; its pid lands in $flood_pid.
start_flood() {
  local target="$1" out="$2"
  ip netns exec "$flood_ns" "$flood_bin" flood "$target" "$sources" "$rate" "$secs" >"$out" 2>&1 &
  flood_pid=$!
  pids+=("$flood_pid")
  sleep "$lead"
}

# Waits for the flood to end (it stops by itself after $secs) and prints its summary.
end_flood() {
  local out="$1"
  wait "$flood_pid" || true
  sed 's/^/  /' "$out"
}

# ---- a transport dial: handshake and one byte echoed ------------------------------------------
mkfifo "$work/host.in"
ip netns exec "$host_ns" "$flood_bin" host 0.0.0.0:0 <"$work/host.in" >"$work/host.out" \
  2>"$work/host.err" &
host_pid=$!
pids+=("$host_pid")
exec 3>"$work/host.in"
read -r host_id host_port < <(first_line "$work/host.out") || {
  echo "host did not start: $(cat "$work/host.err")"
  exit 1
}
target="10.88.0.1:$host_port"

echo "== transport dial from a 9th address (handshake, one byte echoed), $rate fresh Initials/s" \
  "for $secs s from 8 addresses"
echo "-- unloaded"
ip netns exec "$honest_ns" "$flood_bin" dial "$host_id" "$target" 20 30 100 | tail -1 | sed 's/^/  /'
echo "-- under the flood"
start_flood "$target" "$work/flood1.out"
ip netns exec "$honest_ns" "$flood_bin" dial "$host_id" "$target" 1000 "$((secs - lead))" 500 |
  sed 's/^/  /'
end_flood "$work/flood1.out"
exec 3>&-
wait "$host_pid" || true
sed 's/^/  /' "$work/host.out" | tail -n +2

# ---- a real pairing with a network host ------------------------------------------------------
ip netns exec "$host_ns" env QEL_NTP_SERVER=off "$lan_bin" host "$work/pair-host" 7411 \
  <"$work/host.in" >"$work/pair-host.out" 2>"$work/pair-host.err" &
host_pid=$!
pids+=("$host_pid")
exec 3>"$work/host.in"
host_addr="$(first_line "$work/pair-host.out")" || {
  echo "network host did not start: $(cat "$work/pair-host.err")"
  exit 1
}

# One pairing by a new machine (its own home); prints its line ("run 0: ... ms" or the failure).
join_once() {
  local n="$1"
  ip netns exec "$honest_ns" env QEL_NTP_SERVER=off "$lan_bin" join "$work/join-$n" 1 \
    "$host_addr" 2>>"$work/join.err" | grep '^run' | sed "s/^run 0/  pairing $n/" || true
}

echo "== pairing from a 9th address (network host, joiner given the host's address)"
echo "-- unloaded"
for i in 1 2 3 4 5; do
  join_once "u$i"
done
echo "-- under the flood"
start_flood "10.88.0.1:7411" "$work/flood2.out"
started=$SECONDS
i=0
while kill -0 "$flood_pid" 2>/dev/null && [ $((SECONDS - started)) -lt $((secs - lead)) ]; do
  join_once "$i at $((SECONDS - started + lead)) s"
  i=$((i + 1))
done
end_flood "$work/flood2.out"
exec 3>&-
wait "$host_pid" || true
