#!/usr/bin/env bash
# The QUIC transport beside ngtcp2's own example programs (gtlsserver and gtlsclient, Debian
# packages ngtcp2-server and ngtcp2-client), on loopback only. Runs both sides' figures
# interleaved, prints each figure's median and the ratio ours / theirs.
#
#   scripts/transport-bench.sh [runs]      (default 5 rounds)
#
# Environment: QEL_BUILD_DIR (default build/), QEL_BENCH_CLIENT_CPU and QEL_BENCH_SERVER_CPU, the
# cores the two sides are pinned to (default 2 and 3; both programs get the same two cores).
#
# Throughput counts the bytes of one 1 GiB stream over the time the transfer took beyond a
# client's whole-process run that fetches (or sends) one byte, so that the process start and the
# handshake weigh the same on both sides. CPU per GiB is the client's and the server's user and
# system time during the transfer. Both programs authenticate both ends (Ed25519 certificates for
# the examples, made here; raw keys for ours), and neither logs.
#
# The handshake alone is read off the wire (as root, with tcpdump on lo): a fresh client process's
# first connection, from its first datagram to the server's first short-header datagram, which
# carries HANDSHAKE_DONE: the handshake is confirmed at the client when that arrives.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QEL_BUILD_DIR:-$root/build}"
bench="$build/transport/qel_transport_bench"
runs="${1:-5}"
ccpu="${QEL_BENCH_CLIENT_CPU:-2}"
scpu="${QEL_BENCH_SERVER_CPU:-3}"
gib=$((1 << 30))

missing=()
command -v gtlsserver >/dev/null || missing+=(ngtcp2-server)
command -v gtlsclient >/dev/null || missing+=(ngtcp2-client)
command -v openssl >/dev/null || missing+=(openssl)
if [ "$(id -u)" -eq 0 ]; then
  command -v tcpdump >/dev/null || missing+=(tcpdump)
fi
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ! -x "$bench" ]; then
  cmake --build "$build" --target qel_transport_bench >/dev/null
fi

work="$(mktemp -d /tmp/qel-transport-bench.XXXXXX)"
# shellcheck source=scripts/netns-link.sh
. "$root/scripts/netns-link.sh"
link_pid=""
pids=()
wan_ns=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${wan_ns[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for side in server client; do
  openssl req -x509 -newkey ed25519 -nodes -days 2 -subj "/CN=localhost" \
    -keyout "$work/$side.key" -out "$work/$side.crt" 2>/dev/null
done
mkdir -p "$work/htdocs"

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts a server in the background on core $scpu; its pid lands in $server_pid.
start() {
  local log="$1"
  shift
  taskset -c "$scpu" "$@" >"$log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
}
wait_ready() {
  for _ in $(seq 100); do
    grep -q '^ready' "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server did not start: $(cat "$1")" >&2
  exit 1
}
# User plus system seconds a process has used so far.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}
# Runs a client on core $ccpu; prints "wall cpu" in seconds (the client's own user + system).
timed() {
  local out="$work/time.out" t0 t1
  t0="$(date +%s%N)"
  /usr/bin/time -f "%U %S" -o "$out" taskset -c "$ccpu" "$@" >"$work/client.out" 2>&1 || {
    echo "client failed: $* : $(tail -3 "$work/client.out")" >&2
    exit 1
  }
  t1="$(date +%s%N)"
  awk -v w="$((t1 - t0))" '{ print w / 1e9, $1 + $2 }' "$out"
}

# The example pads its first packet to the payload size, so its setup figures come from the
# 1452-byte server, the size it would use on a real network.
# Ours: one server per payload size (16 KiB, what loopback allows, and 1452 bytes, what a real
# network allows); theirs likewise, sending from the server (the example serves a download).
declare -A our_port their_port our_pid their_pid
for pl in 16384 1452; do
  p="$(free_port)"
  start "$work/ours.$pl.log" "$bench" serve "$p" "$pl"
  wait_ready "$work/ours.$pl.log"
  our_port[$pl]=$p
  our_pid[$pl]=$server_pid
  p="$(free_port)"
  gso=()
  [ "$pl" = 16384 ] && gso=(--max-gso-dgrams=3)
  start "$work/theirs.$pl.log" gtlsserver -q --verify-client --max-dyn-length=2G \
    --max-udp-payload-size="$pl" "${gso[@]}" -d "$work/htdocs" 127.0.0.1 "$p" \
    "$work/server.key" "$work/server.crt"
  their_port[$pl]=$p
  their_pid[$pl]=$server_pid
done
sleep 0.3

ours() { # port MiB streams payload
  timed "$bench" send "$1" "$2" "$3" "$4"
}
theirs() { # port bytes payload [extra client options]
  local port="$1" bytes="$2" pl="$3"
  shift 3
  timed gtlsclient -q --exit-on-all-streams-close --key="$work/client.key" \
    --cert="$work/client.crt" --max-udp-payload-size="$pl" "$@" 127.0.0.1 "$port" \
    "https://127.0.0.1/$bytes"
}

# The stream counts sent side by side with one stream, on one connection.
many_streams="4 16 64"
declare -A samples
add() { samples[$1]+="$2 "; }

# One transfer: records wall, CPU (client + server) for figure $1 from "wall cpu" and the server.
transfer() {
  local name="$1" spid="$2"
  shift 2
  local before after wc
  before="$(cpu_of "$spid")"
  wc="$("$@")"
  after="$(cpu_of "$spid")"
  add "$name.wall" "${wc% *}"
  add "$name.cpu" "$(awk -v c="${wc#* }" -v a="$after" -v b="$before" 'BEGIN { print c + a - b }')"
}

# Runs a client under a capture of its server's port; prints the milliseconds from the client's
# first datagram to the server's first short-header one (nothing without root).
wire_setup() { # port command...
  local port="$1" pcap="$work/setup.pcap" td
  shift
  if [ "$(id -u)" -ne 0 ]; then
    "$@" >/dev/null 2>&1 || true
    return 0
  fi
  rm -f "$pcap"
  tcpdump -i lo -n -U --immediate-mode -Z root -s 64 -w "$pcap" "udp port $port" \
    2>"$work/tcpdump.err" &
  td=$!
  for _ in $(seq 100); do
    grep -q '^listening' "$work/tcpdump.err" && break
    sleep 0.02
  done
  "$@" >/dev/null 2>&1 || echo "client failed under the capture: $*" >&2
  sleep 0.05
  kill -INT "$td" 2>/dev/null || true
  wait "$td" 2>/dev/null || true
  # -x prints each packet from its IP header on; the QUIC header's first byte follows the IP
  # header (its length in the first byte's low half, in words) and the 8-byte UDP header.
  tcpdump -r "$pcap" -n -tt -x 2>/dev/null | awk -v port="$port" '
    function nibble(c) { return index("0123456789abcdef", c) - 1 }
    function datagram() {
      if (at == "" || found) return
      off = 2 * (4 * nibble(substr(hex, 2, 1)) + 8)
      b = 16 * nibble(substr(hex, off + 1, 1)) + nibble(substr(hex, off + 2, 1))
      if (!to_server && start != "" && b < 128) { printf "%.3f\n", (at - start) * 1000; found = 1 }
      if (to_server && start == "") start = at
    }
    /^[0-9]+\.[0-9]+ IP / { datagram(); at = $1; to_server = $5 ~ ("\\." port ":$"); hex = ""; next }
    /^\t0x/ { for (i = 2; i <= NF; i++) hex = hex $i }
    END { datagram() }'
}

for r in $(seq "$runs"); do
  echo "round $r of $runs" >&2
  # Alternate who goes first so that neither side always runs on a warmer machine.
  order=(ours theirs)
  [ $((r % 2)) = 0 ] && order=(theirs ours)
  for who in "${order[@]}"; do
    if [ "$who" = ours ]; then
      transfer ours.setup "${our_pid[16384]}" ours "${our_port[16384]}" 0 1 16384
      transfer ours.bulk16k "${our_pid[16384]}" ours "${our_port[16384]}" 1024 1 16384
      transfer ours.bulk1452 "${our_pid[1452]}" ours "${our_port[1452]}" 1024 1 1452
      for st in $many_streams; do
        transfer "ours.streams$st" "${our_pid[16384]}" ours "${our_port[16384]}" 1024 "$st" 16384
      done
      add ours.inproc "$(wire_setup "${our_port[1452]}" taskset -c "$ccpu" "$bench" send \
        "${our_port[1452]}" 0 1 1452)"
      taskset -c "$ccpu" "$bench" dial "${our_port[16384]}" 50 >"$work/dial.out"
      add ours.warm "$(awk '/^setup/ { print $2 }' "$work/dial.out")"
    else
      transfer theirs.setup "${their_pid[1452]}" theirs "${their_port[1452]}" 1 1452
      transfer theirs.bulk16k "${their_pid[16384]}" theirs "${their_port[16384]}" "$gib" 16384
      transfer theirs.bulk1452 "${their_pid[1452]}" theirs "${their_port[1452]}" "$gib" 1452
      add theirs.inproc "$(wire_setup "${their_port[1452]}" taskset -c "$ccpu" gtlsclient -q \
        --exit-on-all-streams-close --key="$work/client.key" --cert="$work/client.crt" \
        127.0.0.1 "${their_port[1452]}" https://127.0.0.1/1)"
    fi
  done
done

median() {
  tr ' ' '\n' <<<"$1" | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
m() { median "${samples[$1]:-}"; }
# Throughput in MB/s of 1 GiB over the time beyond the whole-process setup.
mbps() {
  awk -v w="$1" -v s="$2" 'BEGIN { if (w == "-") print "-"; else printf "%.0f", 1073741824 / (w - s) / 1e6 }'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b <= 0) print "-"; else printf "%.2f", a / b }'
}

os="$(m ours.setup.wall)"
ts="$(m theirs.setup.wall)"
rows=()
row() { rows+=("$(printf '%-58s %12s %12s %7s' "$1" "$2" "$3" "$4")"); }
row "connection setup, whole process (ms)" "$(awk -v s="$os" 'BEGIN { printf "%.1f", s * 1000 }')" \
  "$(awk -v s="$ts" 'BEGIN { printf "%.1f", s * 1000 }')" "$(ratio "$os" "$ts")"
oi="$(m ours.inproc)"
ti="$(m theirs.inproc)"
row "handshake on the wire, fresh client's first connection (ms)" "$oi" "$ti" "$(ratio "$oi" "$ti")"
row "handshake, warm client, median of 50 dials in turn (ms)" "$(m ours.warm)" "" ""
for f in bulk16k:16384 bulk1452:1452; do
  name="${f%%:*}"
  pl="${f#*:}"
  ob="$(mbps "$(m "ours.$name.wall")" "$os")"
  tb="$(mbps "$(m "theirs.$name.wall")" "$ts")"
  row "1 GiB on one stream, $pl-byte packets (MB/s)" "$ob" "$tb" "$(ratio "$ob" "$tb")"
  oc="$(m "ours.$name.cpu")"
  tc="$(m "theirs.$name.cpu")"
  row "CPU, client + server, per GiB, $pl-byte packets (s)" "$oc" "$tc" "$(ratio "$oc" "$tc")"
done
o1="$(mbps "$(m ours.bulk16k.wall)" "$os")"
c1="$(m ours.bulk16k.cpu)"
for st in $many_streams; do
  on="$(mbps "$(m "ours.streams$st.wall")" "$os")"
  row "1 GiB on $st streams at once, 16384-byte packets (MB/s)" "$on" "" "$(ratio "$on" "$o1") x one stream"
  cn="$(m "ours.streams$st.cpu")"
  row "CPU, client + server, per GiB, $st streams (s)" "$cn" "" "$(ratio "$cn" "$c1") x one stream"
done

# Where a stream's receive window, not a core, bounds a transfer: ours only, on a path with a
# 50 ms round trip (two network namespaces joined by the pairing bench's delaying link, 1452-byte
# packets), 4 streams beside one. Needs root; every packet stays inside the two namespaces.
wan_rows() {
  local link="$build/qel-daemon/qel_lan_bench" mib=128 rounds=$((runs < 3 ? runs : 3)) r st out
  if [ ! -x "$link" ]; then
    cmake --build "$build" --target qel_lan_bench >/dev/null
  fi
  wan_ns=(qeltb-a qeltb-b)
  local up=0
  netns_link_up "$link" "$work/link.out" "${wan_ns[0]}" "${wan_ns[1]}" 25 0 || up=1
  [ -n "$link_pid" ] && pids+=("$link_pid")
  if [ "$up" -ne 0 ]; then
    echo "the 50 ms rows are left out" >&2
    return 0
  fi
  QEL_BENCH_ADDR=10.77.0.1 ip netns exec "${wan_ns[0]}" "$bench" serve 4433 1452 \
    >"$work/wan.log" 2>&1 &
  pids+=("$!")
  wait_ready "$work/wan.log"
  for r in $(seq "$rounds"); do
    for st in 1 4; do
      out="$(QEL_BENCH_ADDR=10.77.0.1 ip netns exec "${wan_ns[1]}" "$bench" send 4433 "$mib" \
        "$st" 1452)" || { echo "transfer over the delaying link failed" >&2; return 0; }
      add "wan.streams$st" "$(awk '/^throughput/ { print $2 }' <<<"$out")"
    done
  done
  local w1 w4
  w1="$(m wan.streams1)"
  w4="$(m wan.streams4)"
  row "$mib MiB on one stream, RTT 50 ms, 1452-byte packets (MB/s)" "$w1" "" ""
  row "$mib MiB on 4 streams at once, RTT 50 ms (MB/s)" "$w4" "" "$(ratio "$w4" "$w1") x one stream"
}
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  wan_rows
fi

# Memory: ours only; each side of the idle connections in its own process.
taskset -c "$ccpu" "$bench" idle-endpoints 64 >"$work/ep.out"
row "memory per bound endpoint, idle (KiB)" "$(awk '/idle_endpoint/ { print $2 }' "$work/ep.out")" "" ""
p="$(free_port)"
start "$work/idle.log" "$bench" idle-serve "$p" 1000
wait_ready "$work/idle.log"
taskset -c "$ccpu" "$bench" idle-dial "$p" 1000 >"$work/idle-dial.out"
for _ in $(seq 100); do
  grep -q idle_connection_server "$work/idle.log" && break
  sleep 0.05
done
row "memory per idle connection, 1000 connections, client (KiB)" \
  "$(awk '/idle_connection_client / { print $2 }' "$work/idle-dial.out")" "" ""
row "memory per idle connection, 1000 connections, server (KiB)" \
  "$(awk '/idle_connection_server / { print $2 }' "$work/idle.log")" "" ""
kill "$server_pid" 2>/dev/null || true

# The pairing host's load test (200 joiners at once, one process), when it is built.
load="$build/qel-daemon/qel_daemon_tests"
if [ -x "$load" ]; then
  QEL_NTP_SERVER=off /usr/bin/time -f "%M" -o "$work/load.rss" taskset -c "$ccpu,$scpu" "$load" \
    --gtest_filter='PairhostLoad.*' >"$work/load.out" 2>&1 || echo "load test failed" >&2
  row "200-joiner pairing-host load test, peak RSS (MB)" \
    "$(awk '{ printf "%.0f", $1 / 1024 }' "$work/load.rss")" "" ""
fi

printf '%-58s %12s %12s %7s\n' "figure (medians of $runs rounds)" "ours" "example" "ratio"
printf '%s\n' "${rows[@]}"
