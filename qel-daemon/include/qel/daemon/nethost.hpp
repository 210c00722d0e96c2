#pragma once

// The network host: the daemon's owner of the peer endpoint. It runs a runtime of its own, binds
// one endpoint for the mesh and the pairing protocols, hands pairing connections to the pairing
// responder, registers mesh connections (after seed-proof admission when a hook is configured)
// and moves the bytes of every stream a peer opens into that stream's buffer.
//
// Lock order: a task holds at most one of `connections`, `streams`, `ended_streams`, `events`,
// `mesh_callbacks`, a stream buffer and the stream budget at a time; only a subscriber's queue is
// locked while the events ring or a buffer is held. No lock is held across a suspension point.
// Nothing writes to a local client under any of these locks: a subscriber's own writer task does,
// and it takes none of them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/daemon/frame.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/daemon/pairhost_meet.hpp"
#include "qel/daemon/seedproofx.hpp"
#include "qel/daemon/subscriber.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/platform/pipe.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/async_mutex.hpp"
#include "qel/runtime/notify.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/endpoint.hpp"
#include "qel/transport/stream.hpp"

namespace qel::nethost {

// Every host thread carries this name.
inline constexpr std::string_view THREAD_NAME = "qel-broker-net";
inline constexpr std::size_t HOST_WORKERS = 2;
// The largest piece a stream pump reads at once.
inline constexpr std::size_t MAX_PIECE = 65536;

// A value behind its own mutex; every access is a short section that cannot await.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    const std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    const std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// What a host lets its peers make it hold, in all: the bytes of their streams, the streams'
// entries, the transport's receive windows and the connections themselves. Split by
// memory_shares(); with the default, the whole process stays under about 512 MiB however many
// peers send it whatever nobody reads.
inline constexpr std::size_t DEFAULT_MEMORY_LIMIT = std::size_t{512} << 20;

// What one stream entry costs the host beside its bytes: the entry, its buffer, its pump's frame,
// and the transport's state of the stream (measured about 6 KiB).
inline constexpr std::size_t STREAM_ENTRY_COST = std::size_t{8} << 10;
// What one connection costs beside its streams: its QUIC and TLS state (measured about 60 KiB
// idle) and its first receive window.
inline constexpr std::size_t CONNECTION_COST = std::size_t{128} << 10;

// How a memory limit is split.
struct MemoryShares {
  std::size_t stream_budget = 0;                // stream bytes in the host's buffers: 3/8
  std::size_t max_stream_entries = 0;           // entries at STREAM_ENTRY_COST: 1/8
  std::uint64_t receive_window_pool = 0;        // what the transport's windows may grow by: 1/8
  std::size_t max_connections = 0;              // connections at CONNECTION_COST: 1/4
  std::size_t max_connections_per_address = 0;  // a quarter of them, at least one
  // The last quarter is the process's own: threads, handshakes in progress, the allocator's
  // slack.
};
MemoryShares memory_shares(std::size_t memory_limit);

// A host-wide allowance of stream bytes and of streams. A pump reserves what it may read before
// each read and keeps what arrived for as long as its buffer holds it; while nothing is left the
// pumps stop reading, so the transport's flow control holds the peers back. Bytes come back as
// buffers are drained or trimmed, or go with their buffer: when none is left, the reclaimer (if
// set) frees the buffers of streams whose connection has ended, oldest first, before a pump
// waits. Streams are counted alike: one is admitted before it is accepted and counted until its
// buffer goes; while the count is at its limit the peers' new streams wait in the transport,
// which holds them to the streams open at once that it allows each connection.
class StreamBudget {
 public:
  explicit StreamBudget(std::size_t limit, std::size_t stream_limit = SIZE_MAX)
      : limit_(limit), stream_limit_(stream_limit) {}
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  std::size_t limit() const { return limit_; }
  // Reserved and held bytes together.
  std::size_t used() const;
  std::size_t stream_limit() const { return stream_limit_; }
  std::size_t streams() const;

  // Up to `want` bytes, or 0 when none is left; `room` is then signalled once bytes come back.
  std::size_t reserve(std::size_t want, const std::shared_ptr<runtime::Notify>& room);
  void release(std::size_t bytes);
  // Counts one more stream, or returns false when the streams are at their limit; `room` is then
  // signalled once one goes (or bytes come back).
  bool admit_stream(const std::shared_ptr<runtime::Notify>& room);
  void stream_gone();
  // Frees one buffer that may go, and returns false when there is none; called with no lock
  // held. Set before the budget is shared.
  void set_reclaimer(std::function<bool()> reclaim) { reclaim_ = std::move(reclaim); }

 private:
  // Tells every waiter to try again; those that find nothing wait anew.
  void wake_all();

  std::function<bool()> reclaim_;
  mutable std::mutex mutex_;
  std::size_t limit_;
  std::size_t stream_limit_;
  std::size_t used_ = 0;
  std::size_t streams_ = 0;
  std::vector<std::weak_ptr<runtime::Notify>> waiting_;
};

// A stream's buffer behind its own lock, shared by the stream's entry and its pump. With a
// budget, the bytes its entries hold are counted against it and given back when they leave.
struct GuardedBuffer {
  GuardedBuffer(std::uint64_t stream_id, std::size_t capacity,
                std::shared_ptr<StreamBudget> stream_budget = nullptr)
      : buffer(stream_id, capacity), budget(std::move(stream_budget)) {}
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  ~GuardedBuffer();

  std::mutex mutex;
  frame::StreamBuffer buffer;
  const std::shared_ptr<StreamBudget> budget;  // null: not counted
  std::size_t held = 0;                        // bytes of `buffer.entries`, under `mutex`
  bool counted = false;           // one of the budget's streams, given back with the buffer
  bool connection_ended = false;  // under `mutex`
  // Our half of the stream is done (the pump finished it), under `mutex`: nobody can write to the
  // stream any more.
  bool send_done = false;
  // Let go for the budget (evict_oldest_ended), under `mutex`: nothing is appended any more, and
  // the stream's pump stops reading.
  bool evicted = false;
};

// Locks the buffer and appends one piece. With the trace switch on, the lock's wait is counted.
// With a budget, the piece's bytes must have been reserved by the caller; they are now held by
// the buffer, and whatever the append trims is given back.
void append_stream_bytes(const std::shared_ptr<GuardedBuffer>& buffer,
                         std::span<const std::uint8_t> bytes);

// Takes up to `max` of the oldest pieces out of the buffer, for the component that hands them
// on; their bytes go back to the budget and the stream's pump is told there is room.
std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> drain_stream(
    const std::shared_ptr<GuardedBuffer>& buffer, const std::shared_ptr<runtime::Notify>& room,
    std::size_t max);

// A registered, still open mesh connection.
struct ConnEntry {
  transport::Connection connection;
  std::string remote_id_hex;
  seedproofx::Admission admission;  // empty when the host has no admission hook
};

// An accepted stream. An entry stays after the stream has ended until the local client has taken
// everything (take_stream) and nobody can write to it any more: our half is done, or its
// connection has ended. An entry of an ended connection also goes when the budget needs room.
struct StreamEntry {
  std::string remote_id_hex;
  std::uint64_t conn_id = 0;
  // For whoever writes to the stream; nothing in the host does.
  std::shared_ptr<runtime::AsyncMutex<transport::SendStream>> send;
  std::shared_ptr<GuardedBuffer> buffer;
  // Signalled by whoever drains the buffer or raises its limit; the pump waits on it while the
  // buffer is at its limit.
  std::shared_ptr<runtime::Notify> room;
  bool flag = false;  // false for every stream a peer opened
};

// The state every task of the host shares.
struct NetShared {
  std::atomic<std::uint64_t> next_conn_id{1};
  Locked<std::unordered_map<std::uint64_t, ConnEntry>> connections;
  std::atomic<std::uint64_t> next_stream_id{1};
  Locked<std::unordered_map<std::uint64_t, std::shared_ptr<StreamEntry>>> streams;
  // The streams in `streams` whose connection has ended: the ones the budget may free, oldest
  // (lowest id) first.
  Locked<std::set<std::uint64_t>> ended_streams;
  // The streams in `streams` of each connection, so that a connection's end finds them without a
  // look at every stream.
  Locked<std::unordered_map<std::uint64_t, std::set<std::uint64_t>>> streams_of_connection;
  Locked<frame::EventRing> events{frame::EventRing(frame::EVENT_RING_CAPACITY)};
  std::size_t stream_capacity = frame::STREAM_CAPACITY;
  // Counts the bytes of every stream buffer; null: nothing counted.
  std::shared_ptr<StreamBudget> stream_budget;
  runtime::Duration admission_limit = seedproofx::admission_time_limit();
  pairhost::ResponderTimings pairing_timings{};
  frame::SubscriberSettings subscribers{};
};

// For the local client: takes up to `max` of the stream's oldest pieces, as drain_stream does, and
// lets the stream's entry go once the stream and its connection have ended and nothing is left.
// Empty when the stream is unknown (never registered, or let go).
std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> take_stream(
    const std::shared_ptr<NetShared>& shared, std::uint64_t stream_id, std::size_t max);

// Lets the stream's entry go if the stream has ended, its buffer is empty and nobody can write to
// it any more: its connection has ended, or the local client has just taken the last of it
// (`taken`) and our half is done. An entry that the local client has not yet seen empty stays
// while the connection lives, so that it learns of every stream, an empty one too.
void retire_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t stream_id,
                   bool taken = false);

// Tells every stream of the connection that the connection has ended: each may go from then on
// (retire_stream, evict_oldest_ended).
void connection_ended(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id);

// Lets go of the oldest stream whose connection has ended, whatever its buffer still holds.
// False when there is none.
bool evict_oldest_ended(NetShared& shared);

// Supplies the per-subnet keys that seed-proof admission checks a mesh peer against. Called once
// per incoming mesh connection, from any worker thread of the host.
class AdmissionHook {
 public:
  virtual ~AdmissionHook() = default;
  virtual std::vector<seedproofx::SubnetKey> subnet_keys() const = 0;
};

using SharedHook = std::shared_ptr<const AdmissionHook>;
using MeshCallbacksCell = Locked<std::optional<seedproofx::MeshCallbacks>>;

struct NetHostConfig {
  identity::Identity identity;
  endpoint::RelayChoice relay;
  SharedHook admission_hook;  // null: mesh connections are registered without a seed proof
  endpoint::EndpointBindMode bind;
  bool no_mdns = false;
  // What peers may make the host hold, in all (see memory_shares).
  std::size_t memory_limit = DEFAULT_MEMORY_LIMIT;
  // Buffered bytes across the streams of every mesh connection, admitted or not; unset: the
  // memory limit's share.
  std::optional<std::size_t> stream_budget = std::nullopt;
  // One whole seed-proof admission of an incoming mesh connection.
  runtime::Duration admission_limit = seedproofx::admission_time_limit();
  // The pairing responder's ceremony, frame read and close limits.
  pairhost::ResponderTimings pairing_timings{};
  // The meeting-point host's clock, sleep and notices; empty members are the real ones.
  pairhost::MeetHostHooks meet_hooks{};
  // Every local client's queue, its stall limit, and where a dropped client is reported.
  frame::SubscriberSettings subscribers{};
};

// Why the host did not start. display() is the cause's own text: the runtime builder's, or the
// endpoint error's display text.
struct NetHostError {
  enum class Kind { Runtime, Bind };
  Kind kind = Kind::Bind;
  std::string text;

  std::string display() const;
  // Custom { kind: Other, error: "endpoint bind failed: ..." } / Runtime("...")
  std::string debug() const;
  bool operator==(const NetHostError&) const = default;
};

// The running host. Dropping it shuts the runtime down first (every task is cancelled and every
// host thread joined), then releases the endpoint without a graceful close, then the shared state.
class NetHost {
 public:
  // Blocks on the endpoint bind; call it from a thread that is not running an asynchronous task.
  static std::expected<NetHost, NetHostError> start(NetHostConfig config);

  NetHost(NetHost&&) noexcept = default;
  NetHost& operator=(NetHost&& other) noexcept;
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;
  ~NetHost();

  // The endpoint's id and the transport addresses it currently knows for itself.
  transport::EndpointAddr endpoint_addr() const;

  // Read-only view of the registries and the events ring.
  const NetShared& shared() const { return *shared_; }

  // Connections the host's endpoint still holds and tasks alive on the host's runtime
  // (read-only).
  std::size_t connection_count() const;
  std::size_t live_task_count() const;

  // A subscriber for the local client behind `client`, a connected stream socket, with its writer
  // on the host's runtime; attached to no log yet.
  frame::SharedSubscriber open_subscriber(platform::PipeWriter client);

  // For the local client: up to `max` of the stream's oldest pieces (see nethost::take_stream).
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> take_stream(
      std::uint64_t stream_id, std::size_t max);

  // Attaches the local client that receives every later presence event, in place of the one
  // attached before.
  void subscribe_events(frame::SharedSubscriber subscriber);

 private:
  NetHost(std::unique_ptr<runtime::Runtime> runtime, transport::Endpoint endpoint,
          std::shared_ptr<NetShared> shared, identity::PublicKey host_key, SharedHook hook,
          std::shared_ptr<MeshCallbacksCell> mesh_callbacks);
  void release();

  std::unique_ptr<runtime::Runtime> runtime_;
  transport::Endpoint endpoint_;
  std::shared_ptr<NetShared> shared_;
  identity::PublicKey host_key_;
  SharedHook admission_hook_;
  std::shared_ptr<MeshCallbacksCell> mesh_callbacks_;
};

// ---- tasks and registrations ----------------------------------------------------------------

// Accepts until the endpoint yields no more incoming attempts; one handler task per attempt.
asio::awaitable<void> accept_loop(transport::Endpoint endpoint, std::shared_ptr<NetShared> shared,
                                  std::shared_ptr<pairhost::CeremonyLock> ceremony_lock,
                                  std::shared_ptr<MeshCallbacksCell> mesh_callbacks,
                                  transport::Endpoint own_endpoint, SharedHook hook,
                                  identity::PublicKey host_key);

// Settles what one incoming connection is for: a pairing attempt, or a mesh connection that is
// registered (after admission when there is a hook) or dropped. `own_addr` is the host endpoint's
// whole address; admission hands the peer the part of it that the peer can reach.
asio::awaitable<void> handle_incoming(
    transport::Incoming incoming, transport::EndpointAddr own_addr, identity::PublicKey host_key,
    std::shared_ptr<pairhost::CeremonyLock> ceremony_lock, SharedHook hook,
    std::optional<seedproofx::MeshCallbacks> callbacks, std::shared_ptr<NetShared> shared);

struct Registered {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

// Records the connection, tells the events ring, and starts its watcher and stream acceptor on
// the calling worker's runtime.
Registered register_connection(const std::shared_ptr<NetShared>& shared,
                               const transport::Connection& connection,
                               seedproofx::Admission admission);

// Removes the connection's entry once it has closed and tells the events ring; `closed` is
// signalled then, for the connection's stream acceptor.
asio::awaitable<void> watch_connection(transport::Connection connection,
                                       std::shared_ptr<NetShared> shared, std::uint64_t conn_id,
                                       std::string remote_id_hex,
                                       std::shared_ptr<runtime::Notify> closed);

// Registers every bidirectional stream the peer opens until accepting fails or the connection
// has closed. `room` wakes it while it waits for the budget to admit a stream: the budget
// signals it, and so does the connection's watcher once the connection has closed.
asio::awaitable<void> accept_streams(transport::Connection connection,
                                     std::shared_ptr<NetShared> shared, std::uint64_t conn_id,
                                     std::string remote_id_hex,
                                     std::shared_ptr<runtime::Notify> room);

// Makes the stream's buffer and entry and starts its pump on the calling worker's runtime.
// `counted`: the caller had the budget admit the stream, which its buffer gives back.
std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, transport::SendStream send,
                              transport::RecvStream source, bool flag, bool counted = false);

// Moves the stream's bytes into its buffer, piece by piece as read, and closes the buffer at the
// end of the stream or on a read failure. With a budget on the buffer, each read is at most what
// it could reserve, and the pump waits on `room` while nothing is left. With the stream's `send`
// half, that half is finished then too, unless a writer holds it: a connection's peer opens
// streams under a limit of streams open at once, and a stream whose half we never finish counts
// against it for good.
asio::awaitable<void> pump_stream(
    transport::RecvStream source, std::shared_ptr<GuardedBuffer> buffer,
    std::shared_ptr<runtime::Notify> room,
    std::shared_ptr<runtime::AsyncMutex<transport::SendStream>> send = nullptr);

// Returns once the buffer holds fewer pieces than its limit (at once when the limit is 0).
asio::awaitable<void> wait_for_room(const std::shared_ptr<GuardedBuffer>& buffer,
                                    const std::shared_ptr<runtime::Notify>& room);

}  // namespace qel::nethost
