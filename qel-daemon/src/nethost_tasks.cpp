#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "qel/daemon/nethost.hpp"

namespace qel::nethost {

void append_stream_bytes(const std::shared_ptr<GuardedBuffer>& buffer,
                         std::span<const std::uint8_t> bytes) {
  if (!frame::stream_trace_enabled()) {
    const std::lock_guard lock(buffer->mutex);
    buffer->buffer.append(bytes);
    return;
  }
  const auto asked = std::chrono::steady_clock::now();
  const std::lock_guard lock(buffer->mutex);
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - asked);
  frame::note_append_wait(static_cast<std::uint64_t>(waited.count()));
  buffer->buffer.append(bytes);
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
    jsonio::Json own_address = endpoint::addr_to_json(endpoint::endpoint_addr(own_endpoint));
    (void)runtime::spawn(handle_incoming(std::move(*incoming), std::move(own_address), host_key,
                                         ceremony_lock, hook, std::move(callbacks), shared));
  }
}

asio::awaitable<void> handle_incoming(transport::Incoming incoming, jsonio::Json own_address,
                                      identity::PublicKey host_key,
                                      std::shared_ptr<pairhost::CeremonyLock> ceremony_lock,
                                      SharedHook hook,
                                      std::optional<seedproofx::MeshCallbacks> callbacks,
                                      std::shared_ptr<NetShared> shared) {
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
                                            std::move(ceremony_lock));
    co_return;
  }
  if (!hook) {
    (void)register_connection(shared, *connection, {});
    co_return;
  }
  auto admission =
      co_await seedproofx::admit(*connection, host_key, seedproofx::SeedProofRole::Acceptor,
                                 hook->subnet_keys(), std::move(callbacks), std::move(own_address));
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
  (void)runtime::spawn(watch_connection(connection, shared, id, hex));
  (void)runtime::spawn(accept_streams(connection, shared, id, hex));
  return Registered{id, std::move(hex)};
}

asio::awaitable<void> watch_connection(transport::Connection connection,
                                       std::shared_ptr<NetShared> shared, std::uint64_t conn_id,
                                       std::string remote_id_hex) {
  (void)co_await connection.closed();
  shared->connections.with([&](auto& map) { map.erase(conn_id); });
  shared->events.with(
      [&](frame::EventRing& ring) { ring.push("disconnected", conn_id, remote_id_hex); });
}

asio::awaitable<void> accept_streams(transport::Connection connection,
                                     std::shared_ptr<NetShared> shared, std::uint64_t conn_id,
                                     std::string remote_id_hex) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    (void)register_stream(shared, conn_id, remote_id_hex, std::move(stream->first),
                          std::move(stream->second), false);
  }
}

std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, transport::SendStream send,
                              transport::RecvStream source, bool flag) {
  const std::uint64_t id = shared->next_stream_id.fetch_add(1);
  auto buffer = std::make_shared<GuardedBuffer>(id, shared->stream_capacity);
  auto room = std::make_shared<runtime::Notify>();
  auto entry = std::make_shared<StreamEntry>(
      StreamEntry{remote_id_hex, conn_id,
                  std::make_shared<runtime::AsyncMutex<transport::SendStream>>(std::move(send)),
                  buffer, room, flag});
  shared->streams.with([&](auto& map) { map.insert_or_assign(id, std::move(entry)); });
  (void)runtime::spawn(pump_stream(std::move(source), std::move(buffer), std::move(room)));
  return id;
}

asio::awaitable<void> pump_stream(transport::RecvStream source,
                                  std::shared_ptr<GuardedBuffer> buffer,
                                  std::shared_ptr<runtime::Notify> room) {
  for (;;) {
    co_await wait_for_room(buffer, room);
    auto piece = co_await source.read_chunk(MAX_PIECE);
    if (piece && *piece) {
      if (!(*piece)->empty()) {
        append_stream_bytes(buffer, **piece);
      }
      continue;
    }
    // The end of the stream and a failed read end it alike.
    const std::lock_guard lock(buffer->mutex);
    buffer->buffer.close();
    co_return;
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
