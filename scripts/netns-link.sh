# Sourced by the benchmark scripts: two network namespaces joined by the pairing bench's delaying,
# lossy link (qel_lan_bench link: a TAP device "qel0" in each, frames carried between them).
# Needs root. Every packet stays inside the two namespaces.
#
#   netns_link_up LINK_PROGRAM OUT_FILE NS_A NS_B DELAY_MS LOSS_PERCENT
#
# Makes both namespaces with their loopback up, starts the link in the background (its pid lands
# in $link_pid, its output in OUT_FILE) and gives qel0 the addresses 10.77.0.1/24 and fd77::1/64 in
# NS_A, 10.77.0.2/24 and fd77::2/64 in NS_B. Returns 1, saying why on standard error, when the
# namespaces or the link cannot be made; the caller removes whatever was made.
netns_link_up() {
  local link="$1" out="$2" a="$3" b="$4" delay="$5" loss="$6" ns i
  for ns in "$a" "$b"; do
    ip netns del "$ns" 2>/dev/null || true
    if ! ip netns add "$ns" 2>/dev/null; then
      echo "cannot make network namespace $ns" >&2
      return 1
    fi
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 \
      net.ipv6.conf.default.accept_dad=0
    ip -n "$ns" link set lo up
  done
  "$link" link "$a" "$b" "$delay" "$loss" >"$out" 2>&1 &
  link_pid=$!
  for i in $(seq 1 200); do
    grep -q '^ready' "$out" 2>/dev/null && break
    sleep 0.05
  done
  if ! grep -q '^ready' "$out"; then
    echo "the delaying link did not start: $(cat "$out")" >&2
    return 1
  fi
  ip -n "$a" addr add 10.77.0.1/24 dev qel0
  ip -n "$a" -6 addr add fd77::1/64 dev qel0 nodad
  ip -n "$b" addr add 10.77.0.2/24 dev qel0
  ip -n "$b" -6 addr add fd77::2/64 dev qel0 nodad
  ip -n "$a" link set qel0 up
  ip -n "$b" link set qel0 up
}
