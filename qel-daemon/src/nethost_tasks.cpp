#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/daemon/nethost.hpp"

namespace qel::nethost {

namespace {

// Appends under the buffer's lock and keeps `held` in step: the piece's bytes come in, and those
// of the pieces the append trimmed leave. Returns the bytes that are no longer held.
std::size_t append_counted(GuardedBuffer& guarded, std::span<const std::uint8_t> bytes) {
  if (guarded.evicted) {
    return bytes.size();  // nobody will read it
  }
  const std::size_t trimmed = guarded.buffer.append(bytes);
  guarded.held = guarded.held + bytes.size() - trimmed;
  return trimmed;
}

}  // namespace

MemoryShares memory_shares(std::size_t memory_limit) {
  MemoryShares shares;
  shares.stream_budget = memory_limit / 8 * 3;
  shares.max_stream_entries = std::max<std::size_t>(memory_limit / 8 / STREAM_ENTRY_COST, 1);
  shares.receive_window_pool = memory_limit / 8;
  shares.max_connections = std::max<std::size_t>(memory_limit / 4 / CONNECTION_COST, 1);
  shares.max_connections_per_address = std::max<std::size_t>(shares.max_connections / 4, 1);
  return shares;
}

std::size_t StreamBudget::used() const {
  const std::lock_guard lock(mutex_);
  return used_;
}

std::size_t StreamBudget::streams() const {
  const std::lock_guard lock(mutex_);
  return streams_;
}

bool StreamBudget::admit_stream(const std::shared_ptr<runtime::Notify>& room) {
  for (bool reclaimed = false;;) {
    {
      const std::lock_guard lock(mutex_);
      if (streams_ < stream_limit_) {
        ++streams_;
        return true;
      }
      if (reclaimed || !reclaim_) {
        waiting_.push_back(room);
        return false;
      }
    }
    // Outside the lock, and once: a stream the reclaimer frees leaves the count when its buffer
    // goes, at once or when its pump, woken, lets go of it; the wait then ends with stream_gone.
    // Freeing more meanwhile would take streams that nobody needs gone.
    (void)reclaim_();
    reclaimed = true;
  }
}

void StreamBudget::stream_gone() {
  {
    const std::lock_guard lock(mutex_);
    streams_ -= std::min<std::size_t>(1, streams_);
  }
  wake_all();
}

std::size_t StreamBudget::reserve(std::size_t want, const std::shared_ptr<runtime::Notify>& room) {
  for (bool reclaimed = true;;) {
    {
      const std::lock_guard lock(mutex_);
      const std::size_t left = limit_ > used_ ? limit_ - used_ : 0;
      const std::size_t granted = std::min(want, left);
      if (granted != 0) {
        used_ += granted;
        return granted;
      }
      if (!reclaimed || !reclaim_) {
        waiting_.push_back(room);
        return 0;
      }
    }
    // Outside the lock: what the reclaimer frees comes back through release().
    reclaimed = reclaim_();
  }
}

void StreamBudget::release(std::size_t bytes) {
  if (bytes == 0) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    used_ -= std::min(bytes, used_);
  }
  wake_all();
}

void StreamBudget::wake_all() {
  std::vector<std::weak_ptr<runtime::Notify>> woken;
  {
    const std::lock_guard lock(mutex_);
    woken.swap(waiting_);
  }
  for (const auto& waiter : woken) {
    if (auto room = waiter.lock()) {
      room->notify_one();
    }
  }
}

GuardedBuffer::~GuardedBuffer() {
  if (budget) {
    budget->release(held);
    if (counted) {
      budget->stream_gone();
    }
  }
}

void append_stream_bytes(const std::shared_ptr<GuardedBuffer>& buffer,
                         std::span<const std::uint8_t> bytes) {
  std::size_t trimmed = 0;
  if (!frame::stream_trace_enabled()) {
    const std::lock_guard lock(buffer->mutex);
    trimmed = append_counted(*buffer, bytes);
  } else {
    const auto asked = std::chrono::steady_clock::now();
    const std::lock_guard lock(buffer->mutex);
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - asked);
    frame::note_append_wait(static_cast<std::uint64_t>(waited.count()));
    trimmed = append_counted(*buffer, bytes);
  }
  // Given back after the buffer's lock is released: the budget's lock is never taken inside it.
  if (buffer->budget) {
    buffer->budget->release(trimmed);
  }
}

namespace {

std::shared_ptr<StreamEntry> entry_of(NetShared& shared, std::uint64_t stream_id) {
  return shared.streams.with([&](auto& map) -> std::shared_ptr<StreamEntry> {
    auto it = map.find(stream_id);
    return it == map.end() ? nullptr : it->second;
  });
}

// Takes the entry out of `streams` and its connection's list; it is let go by the caller,
// outside those locks (its buffer's bytes go back to the budget then).
std::shared_ptr<StreamEntry> remove_entry(NetShared& shared, std::uint64_t stream_id) {
  auto entry = shared.streams.with([&](auto& map) -> std::shared_ptr<StreamEntry> {
    auto it = map.find(stream_id);
    if (it == map.end()) {
      return nullptr;
    }
    auto removed = std::move(it->second);
    map.erase(it);
    return removed;
  });
  if (entry) {
    shared.streams_of_connection.with([&](auto& lists) {
      auto it = lists.find(entry->conn_id);
      if (it != lists.end() && it->second.erase(stream_id) != 0 && it->second.empty()) {
        lists.erase(it);
      }
    });
  }
  return entry;
}

}  // namespace

void retire_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t stream_id, bool taken) {
  if (auto entry = entry_of(*shared, stream_id)) {
    {
      const std::lock_guard lock(entry->buffer->mutex);
      const frame::StreamBuffer& b = entry->buffer->buffer;
      const bool writable =
          !entry->buffer->connection_ended && !(taken && entry->buffer->send_done);
      if (writable || !b.closed || !b.entries.empty()) {
        return;
      }
    }
    (void)remove_entry(*shared, stream_id);
  }
  // Gone already, perhaps taken while its connection's end was being told: it was listed after
  // it had left, and leaves the list here.
  shared->ended_streams.with([&](auto& ids) { ids.erase(stream_id); });
}

bool evict_oldest_ended(NetShared& shared) {
  for (;;) {
    auto id = shared.ended_streams.with([](auto& ids) -> std::optional<std::uint64_t> {
      if (ids.empty()) {
        return std::nullopt;
      }
      const std::uint64_t oldest = *ids.begin();
      ids.erase(ids.begin());
      return oldest;
    });
    if (!id) {
      return false;
    }
    auto entry = remove_entry(shared, *id);
    if (!entry) {
      continue;
    }
    // Its bytes come back now: the stream's pump may still hold the buffer, waiting for budget.
    std::size_t freed = 0;
    {
      const std::lock_guard lock(entry->buffer->mutex);
      freed = entry->buffer->held;
      entry->buffer->buffer.entries.clear();
      entry->buffer->held = 0;
      entry->buffer->evicted = true;
    }
    if (entry->buffer->budget) {
      entry->buffer->budget->release(freed);
    }
    return true;
  }
}

std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> take_stream(
    const std::shared_ptr<NetShared>& shared, std::uint64_t stream_id, std::size_t max) {
  auto entry = entry_of(*shared, stream_id);
  if (!entry) {
    return {};
  }
  auto taken = drain_stream(entry->buffer, entry->room, max);
  retire_stream(shared, stream_id, true);
  return taken;
}

std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> drain_stream(
    const std::shared_ptr<GuardedBuffer>& buffer, const std::shared_ptr<runtime::Notify>& room,
    std::size_t max) {
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> taken;
  std::size_t freed = 0;
  {
    const std::lock_guard lock(buffer->mutex);
    auto& entries = buffer->buffer.entries;
    while (taken.size() < max && !entries.empty()) {
      freed += entries.front().second.size();
      taken.push_back(std::move(entries.front()));
      entries.pop_front();
    }
    buffer->held -= freed;
  }
  if (buffer->budget) {
    buffer->budget->release(freed);
  }
  if (room) {
    room->notify_one();
  }
  return taken;
}

asio::awaitable<void> accept_loop(transport::Endpoint endpoint, std::shared_ptr<NetShared> shared,
                                  std::shared_ptr<pairhost::CeremonyLock> ceremony_lock,
                                  std::shared_ptr<MeshCallbacksCell> mesh_callbacks,
                                  transport::Endpoint own_endpoint, SharedHook hook,
                                  identity::PublicKey host_key) {
  for (;;) {
    auto incoming = co_await endpoint::accept_incoming(endpoint);
    if (!incoming) {
      co_return;
    }
    auto callbacks = mesh_callbacks->with(
        [](const std::optional<seedproofx::MeshCallbacks>& current) { return current; });
    (void)runtime::spawn(handle_incoming(std::move(*incoming),
                                         endpoint::endpoint_addr(own_endpoint), host_key,
                                         ceremony_lock, hook, std::move(callbacks), shared));
  }
}

asio::awaitable<void> handle_incoming(
    transport::Incoming incoming, transport::EndpointAddr own_addr, identity::PublicKey host_key,
    std::shared_ptr<pairhost::CeremonyLock> ceremony_lock, SharedHook hook,
    std::optional<seedproofx::MeshCallbacks> callbacks, std::shared_ptr<NetShared> shared) {
  auto connecting = co_await incoming.accept();
  if (!connecting) {
    co_return;
  }
  auto connection = co_await connecting->handshake();
  if (!connection) {
    co_return;
  }
  // Pairing comes first: such a connection never meets the hook and is never registered.
  if (connection->alpn() == endpoint::alpn(endpoint::PAIR_ALPN)) {
    co_await pairhost::host_pairing_attempt(std::move(*connection), host_key,
                                            std::move(ceremony_lock), shared->pairing_timings);
    co_return;
  }
  if (!hook) {
    (void)register_connection(shared, *connection, {});
    co_return;
  }
  // The peer is told only the addresses of ours that it can reach: a machine elsewhere would
  // dial itself with our loopback addresses, and our link-local scope means nothing there.
  jsonio::Json own_address = endpoint::addr_to_json(endpoint::addr_for_peer(own_addr, *connection));
  // Past the limit the admission fails and the connection goes with this task.
  auto admission = co_await seedproofx::admit(
      *connection, host_key, seedproofx::SeedProofRole::Acceptor, hook->subnet_keys(),
      std::move(callbacks), std::move(own_address), shared->admission_limit);
  if (admission) {
    (void)register_connection(shared, *connection, std::move(*admission));
  }
}

Registered register_connection(const std::shared_ptr<NetShared>& shared,
                               const transport::Connection& connection,
                               seedproofx::Admission admission) {
  // The transport authenticated the peer by this key, so it is a valid public key.
  const transport::EndpointId peer = connection.remote_id();
  std::string hex = identity::to_hex(peer);
  const std::uint64_t id = shared->next_conn_id.fetch_add(1);
  shared->connections.with([&](auto& map) {
    map.insert_or_assign(id, ConnEntry{connection, hex, std::move(admission)});
  });
  // The "connected" event is in the ring before the watcher can report the close.
  shared->events.with([&](frame::EventRing& ring) { ring.push("connected", id, hex); });
  auto room = std::make_shared<runtime::Notify>();
  (void)runtime::spawn(watch_connection(connection, shared, id, hex, room));
  (void)runtime::spawn(accept_streams(connection, shared, id, hex, std::move(room)));
  return Registered{id, std::move(hex)};
}

void connection_ended(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id) {
  const auto of_connection = shared->streams_of_connection.with([&](const auto& lists) {
    auto it = lists.find(conn_id);
    return it == lists.end() ? std::set<std::uint64_t>{} : it->second;
  });
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamEntry>>> ended;
  for (const std::uint64_t id : of_connection) {
    if (auto entry = entry_of(*shared, id)) {
      ended.emplace_back(id, std::move(entry));
    }
  }
  // Listed before they are marked: a stream marked is retired, and so leaves the list, at once
  // once it has nothing left.
  shared->ended_streams.with([&](auto& ids) {
    for (const auto& [id, entry] : ended) {
      ids.insert(id);
    }
  });
  for (const auto& [id, entry] : ended) {
    const std::lock_guard lock(entry->buffer->mutex);
    entry->buffer->connection_ended = true;
  }
  for (const auto& [id, entry] : ended) {
    retire_stream(shared, id);
  }
}

asio::awaitable<void> watch_connection(transport::Connection connection,
                                       std::shared_ptr<NetShared> shared, std::uint64_t conn_id,
                                       std::string remote_id_hex,
                                       std::shared_ptr<runtime::Notify> closed) {
  (void)co_await connection.closed();
  // An acceptor waiting for the budget stops waiting.
  closed->notify_one();
  // Its streams may go from now on: once read to their end, or when the budget needs them. They
  // are told so once the connection's entry is gone: a stream registered before that is in the
  // connection's list by then, and one registered after finds the entry gone and tells itself
  // (register_stream).
  shared->connections.with([&](auto& map) { map.erase(conn_id); });
  connection_ended(shared, conn_id);
  shared->events.with(
      [&](frame::EventRing& ring) { ring.push("disconnected", conn_id, remote_id_hex); });
}

asio::awaitable<void> accept_streams(transport::Connection connection,
                                     std::shared_ptr<NetShared> shared, std::uint64_t conn_id,
                                     std::string remote_id_hex,
                                     std::shared_ptr<runtime::Notify> room) {
  const std::shared_ptr<StreamBudget>& budget = shared->stream_budget;
  for (;;) {
    // A stream is admitted before it is taken from the transport: while the host holds as many
    // as it may, the peer's next streams wait there, under the transport's limit of streams open
    // at once. A connection that closes meanwhile ends the wait, and with it this task and its
    // hold on the connection.
    if (budget) {
      while (!budget->admit_stream(room)) {
        co_await room->notified();
        if (connection.close_reason()) {
          co_return;
        }
      }
    }
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      if (budget) {
        budget->stream_gone();
      }
      co_return;
    }
    (void)register_stream(shared, conn_id, remote_id_hex, std::move(stream->first),
                          std::move(stream->second), false, budget != nullptr);
  }
}

std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, transport::SendStream send,
                              transport::RecvStream source, bool flag, bool counted) {
  const std::uint64_t id = shared->next_stream_id.fetch_add(1);
  auto buffer = std::make_shared<GuardedBuffer>(id, shared->stream_capacity, shared->stream_budget);
  buffer->counted = counted && buffer->budget != nullptr;
  auto room = std::make_shared<runtime::Notify>();
  auto send_half = std::make_shared<runtime::AsyncMutex<transport::SendStream>>(std::move(send));
  auto entry = std::make_shared<StreamEntry>(
      StreamEntry{remote_id_hex, conn_id, send_half, buffer, room, flag});
  shared->streams.with([&](auto& map) { map.insert_or_assign(id, std::move(entry)); });
  shared->streams_of_connection.with([&](auto& lists) { lists[conn_id].insert(id); });
  if (!shared->connections.with([&](const auto& map) { return map.contains(conn_id); })) {
    connection_ended(shared, conn_id);
  }
  (void)runtime::spawn([](transport::RecvStream from, std::shared_ptr<GuardedBuffer> into,
                          std::shared_ptr<runtime::Notify> signal,
                          std::shared_ptr<runtime::AsyncMutex<transport::SendStream>> half,
                          std::shared_ptr<NetShared> host,
                          std::uint64_t stream_id) -> asio::awaitable<void> {
    co_await pump_stream(std::move(from), std::move(into), std::move(signal), std::move(half));
    // A stream that ends after its connection, with nothing left to read, goes now.
    retire_stream(host, stream_id);
  }(std::move(source), std::move(buffer), std::move(room), std::move(send_half), shared, id));
  return id;
}

asio::awaitable<void> pump_stream(
    transport::RecvStream source, std::shared_ptr<GuardedBuffer> buffer,
    std::shared_ptr<runtime::Notify> room,
    std::shared_ptr<runtime::AsyncMutex<transport::SendStream>> send) {
  const auto evicted = [&buffer] {
    const std::lock_guard lock(buffer->mutex);
    return buffer->evicted;
  };
  for (;;) {
    co_await wait_for_room(buffer, room);
    std::size_t reserved = MAX_PIECE;
    if (buffer->budget) {
      reserved = buffer->budget->reserve(MAX_PIECE, room);
      if (reserved == 0) {
        // The stream is not read until bytes come back; its peer meets flow control meanwhile.
        co_await room->notified();
        continue;
      }
    }
    // An evicted stream's bytes have nowhere to go: it reads no more, and what the transport
    // still holds of it goes with the stream.
    if (evicted()) {
      if (buffer->budget) {
        buffer->budget->release(reserved);
      }
      break;
    }
    auto piece = co_await source.read_chunk(reserved);
    if (piece && *piece) {
      const std::size_t got = (*piece)->size();
      if (got != 0) {
        append_stream_bytes(buffer, **piece);
      }
      if (buffer->budget) {
        buffer->budget->release(reserved - got);
      }
      continue;
    }
    if (buffer->budget) {
      buffer->budget->release(reserved);
    }
    break;
  }
  // Nothing here writes to the stream: our half ends with the peer's, so that the stream is
  // done on both sides and the peer may open another in its place. A writer holding the half
  // keeps it.
  bool done = !send;
  if (send) {
    if (auto half = send->try_lock()) {
      (void)(*half)->finish();
      done = true;
    }
  }
  // The end of the stream and a failed read end it alike. Whoever sees the buffer closed sees
  // too whether our half is done: a local client that takes the last bytes of a closed stream
  // then lets its entry go (retire_stream), and comes back for nothing more.
  {
    const std::lock_guard lock(buffer->mutex);
    buffer->send_done = done;
    buffer->buffer.close();
  }
}

asio::awaitable<void> wait_for_room(const std::shared_ptr<GuardedBuffer>& buffer,
                                    const std::shared_ptr<runtime::Notify>& room) {
  for (;;) {
    bool full = false;
    {
      const std::lock_guard lock(buffer->mutex);
      const frame::StreamBuffer& b = buffer->buffer;
      full = b.limit != 0 && b.entries.size() >= b.limit;
    }
    if (!full) {
      co_return;
    }
    // A signal sent since the check is kept as the Notify's one permit.
    co_await room->notified();
  }
}

}  // namespace qel::nethost
