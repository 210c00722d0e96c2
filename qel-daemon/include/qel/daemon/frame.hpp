#pragma once

// The network host's bounded in-memory logs: the ring of presence events and one buffer per
// accepted stream. Every new item is handed at once, as a client frame, to the queue of the log's
// subscriber when one is attached; its writer sends it later, so no log waits for a client. Also
// home of the process-wide stream trace switch and its counters.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/daemon/msg.hpp"
#include "qel/daemon/subscriber.hpp"

namespace qel::frame {

inline constexpr std::size_t EVENT_RING_CAPACITY = 4096;
inline constexpr std::size_t STREAM_CAPACITY = 4096;

// Used only under the host's events lock.
struct EventRing {
  std::deque<msg::NetPresenceEvent> entries;
  std::uint64_t seq = 0;
  std::size_t capacity = 0;
  SharedSubscriber subscriber;  // null: none attached

  // An empty ring that keeps the newest `ring_capacity` events.
  explicit EventRing(std::size_t ring_capacity) : capacity(ring_capacity) {}

  // Records the event under the next sequence number, trims to capacity, and queues it for the
  // subscriber. A frame the subscriber's queue refuses is not reported: the event stays in the
  // ring, and the client sees a gap in `seq`.
  void push(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);
};

// One accepted stream's pieces, numbered from 0. Used only under its own lock.
struct StreamBuffer {
  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> entries;
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;  // after the end: the number of pieces the stream delivered
  std::size_t capacity = 0;
  SharedSubscriber subscriber;  // null: none attached
  // 0: trim to capacity. Otherwise never trim; the stream's pump waits while the buffer holds
  // `limit` or more pieces.
  std::size_t limit = 0;
  bool closed = false;

  // An empty buffer for stream `id`, trimmed to `buffer_capacity` pieces.
  StreamBuffer(std::uint64_t id, std::size_t buffer_capacity)
      : stream_id(id), capacity(buffer_capacity) {}

  // Takes the next piece and, without a limit, lets the oldest pieces go down to capacity (the
  // new one too when the capacity is 0). Returns the bytes of the pieces let go, so that whoever
  // counts what the buffer holds stays in step.
  std::size_t append(std::span<const std::uint8_t> bytes);
  // Marks the end and tells the subscriber how many pieces there were.
  void close();
};

// Whether QEL_WEDGE_TRACE was present (any value, empty included) at the first call in this
// process. Fixed from then on; safe to call from any thread.
bool stream_trace_enabled();

// Process-wide trace statistics, shared by every host in the process. Only maintained while the
// trace switch is on.
struct TraceCounters {
  std::atomic<std::uint64_t> live_sends{0};       // stream pieces offered to a subscriber
  std::atomic<std::uint64_t> appends{0};          // appends through the host's stream pump
  std::atomic<std::uint64_t> total_wait_us{0};    // time spent waiting for buffer locks
  std::atomic<std::uint64_t> longest_wait_us{0};  // the longest single such wait
};

TraceCounters& trace_counters();

// Counts one pump append that waited `wait_us` microseconds for its buffer's lock.
void note_append_wait(std::uint64_t wait_us);

}  // namespace qel::frame
