/*
 * Keeps the recent presence events and stream pieces, numbering each from its own seq counter and
 * handing it live to an attached subscriber, whose send never waits. When QEL_WEDGE_TRACE is set,
 * stream appends write trace lines to the notice output, and process-wide counters record live
 * sends and append waits.
 */
#include "qel/daemon/frame.hpp"

#include <string>

#include "qel/platform/env.hpp"
#include "qel/platform/notice.hpp"

namespace qel::frame {
namespace {

void trace_line(const std::string& line) {
  platform::write_notice(line + "\n");
}

}  // namespace

void EventRing::push(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex) {
  // The event takes seq before it is advanced, so numbers rise by one from the ring's counter.
  msg::NetPresenceEvent event{seq, std::string(kind), conn_id, std::string(remote_id_hex)};
  ++seq;
  entries.push_back(event);
  // Oldest first: with capacity 3, a fourth push removes the first event.
  while (entries.size() > capacity) {
    entries.pop_front();
  }
  // A refused send is ignored; the event stays in the ring.
  if (subscriber) {
    (void)subscriber->send(msg::envelope_for_presence(event));
  }
}

std::size_t StreamBuffer::append(std::span<const std::uint8_t> bytes) {
  const std::uint64_t piece = seq;
  ++seq;
  entries.emplace_back(piece, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  std::size_t trimmed = 0;
  // Trimming by count happens only when limit is 0. The return value is the body bytes of the
  // trimmed pieces.
  if (limit == 0) {
    while (entries.size() > capacity) {
      trimmed += entries.front().second.size();
      entries.pop_front();
    }
  }
  // Without a subscriber the piece is only kept.
  if (!subscriber) {
    if (stream_trace_enabled()) {
      trace_line("WEDGE_TRACE c3-DROP: stream=" + std::to_string(stream_id) +
                 " append seq=" + std::to_string(piece) + " but NO subscriber yet");
    }
    return trimmed;
  }
  const bool ok = subscriber->send(msg::envelope_for_data(stream_id, piece, bytes));
  if (stream_trace_enabled()) {
    const std::uint64_t count = trace_counters().live_sends.fetch_add(1) + 1;
    // Traces the first send, every 256th send and every refused one.
    if (count == 1 || count % 256 == 0 || !ok) {
      trace_line("WEDGE_TRACE c3: stream=" + std::to_string(stream_id) +
                 " live-send seq=" + std::to_string(piece) + " count=" + std::to_string(count) +
                 " write_ok=" + (ok ? "true" : "false"));
    }
  }
  return trimmed;
}

void StreamBuffer::close() {
  closed = true;
  // The eof carries seq, the number the next piece would have had.
  if (subscriber) {
    (void)subscriber->send(msg::envelope_for_eof(stream_id, seq));
  }
}

bool stream_trace_enabled() {
  // Read once, on the first call; later changes to the environment have no effect.
  static const bool enabled = platform::env_var("QEL_WEDGE_TRACE").has_value();
  return enabled;
}

TraceCounters& trace_counters() {
  static TraceCounters counters;
  return counters;
}

void note_append_wait(std::uint64_t wait_us) {
  TraceCounters& c = trace_counters();
  c.appends.fetch_add(1);
  c.total_wait_us.fetch_add(wait_us);
  std::uint64_t longest = c.longest_wait_us.load();
  // compare_exchange_weak reloads longest on failure, so the loop ends once the stored maximum is
  // at least wait_us. This keeps the maximum correct under concurrent calls without a lock.
  while (wait_us > longest && !c.longest_wait_us.compare_exchange_weak(longest, wait_us)) {
  }
}

}  // namespace qel::frame
