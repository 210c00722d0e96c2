#include "qel/net/pairing/meet.hpp"

#include <sodium.h>

#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "qel/platform/text.hpp"
#include "qel/runtime/join_set.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/transport/error.hpp"

// g++ 12 misreads asio's coroutine frame allocator (its sized operator delete pairs with the
// frame's own operator new) and warns on every inlined nested awaitable.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::meet {
namespace {

using Reply = std::expected<transport::EndpointAddr, MeetError>;

std::unexpected<MeetError> protocol(std::string_view context, const transport::Error& cause) {
  return std::unexpected(MeetError::protocol(std::string(context) + cause.display()));
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The prober closes with "met" only once it has read the whole reply, so that close racing
// ahead of our own write completion or finish means the reply was delivered, not lost.
bool prober_met(const transport::Connection& conn) {
  const auto reason = conn.close_reason();
  return reason && reason->kind == transport::CloseReason::Kind::ApplicationClosed &&
         reason->code == MET_CLOSE_CODE &&
         std::string_view(reinterpret_cast<const char*>(reason->reason.data()),
                          reason->reason.size()) == MET_CLOSE_REASON;
}

}  // namespace

std::string MeetError::display() const {
  if (kind == Kind::Endpoint) {
    return "rendezvous meet: " + endpoint.display();
  }
  return "rendezvous meet protocol error: " + text;
}

std::string MeetError::debug() const {
  if (kind == Kind::Endpoint) {
    return "Endpoint(" + endpoint.debug() + ")";
  }
  return "Protocol(" + platform::debug_quote(text) + ")";
}

identity::Identity derive_rendezvous_id(const rendezvous::Digest& digest) {
  std::array<std::uint8_t, identity::Identity::kSecretSize> secret{};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state,
                            reinterpret_cast<const unsigned char*>(RENDEZVOUS_ID_LABEL.data()),
                            RENDEZVOUS_ID_LABEL.size());
  crypto_hash_sha256_update(&state, digest.data(), digest.size());
  crypto_hash_sha256_final(&state, secret.data());
  auto id = identity::Identity::from_secret_bytes(secret);
  sodium_memzero(secret.data(), secret.size());
  return id;
}

asio::awaitable<std::expected<transport::Endpoint, endpoint::EndpointError>> meet_serve(
    std::string name, std::uint64_t step, endpoint::RelayChoice relay, bool no_mdns,
    endpoint::EndpointBindMode bind) {
  std::optional<identity::Identity> id =
      derive_rendezvous_id(rendezvous::rendezvous_digest(name, step));
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(endpoint::PAIR_MEET_ALPN)};
  auto bound =
      co_await endpoint::bind_endpoint(*id, std::move(relay), no_mdns, std::move(alpns), bind);
  id.reset();
  co_return bound;
}

namespace {

using Halves = std::pair<transport::SendStream, transport::RecvStream>;

// The prober's connection and the stream its probe came on; `conn` stays empty while the
// handshake has not completed.
asio::awaitable<std::expected<Halves, MeetError>> probe_stream(
    transport::Incoming incoming, std::optional<transport::Connection>& conn) {
  auto connecting = co_await incoming.accept();
  if (!connecting) {
    co_return protocol("accept: ", connecting.error());
  }
  auto established = co_await connecting->handshake();
  if (!established) {
    co_return protocol("connecting: ", established.error());
  }
  conn = *established;
  auto stream = co_await conn->accept_bi();
  if (!stream) {
    co_return protocol("accept_bi: ", stream.error());
  }
  co_return std::move(*stream);
}

// Reads the probe and sends the reply on its stream.
asio::awaitable<std::expected<void, MeetError>> reply_to_probe(
    transport::Connection& conn, Halves& stream, const transport::EndpointAddr& reply) {
  auto& [send, recv] = stream;
  // The probe's content is not looked at; reading it to its end only bounds what a prober can
  // make us hold.
  if (auto probe = co_await recv.read_to_end(MAX_PROBE_LEN); !probe) {
    co_return protocol("read probe: ", probe.error());
  }
  // Only what the prober can reach: our loopback addresses mean something to a prober on this
  // machine alone.
  auto json = jsonio::to_compact(endpoint::addr_to_json(endpoint::addr_for_peer(reply, conn)));
  if (!json) {
    co_return std::unexpected(MeetError::protocol("encode addr: " + json.error().display()));
  }
  if (json->size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(MeetError::protocol("encode addr: address too large"));
  }
  const auto len = static_cast<std::uint32_t>(json->size());
  std::vector<std::uint8_t> out;
  out.reserve(4 + json->size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(len >> shift));
  }
  const auto body = as_bytes(*json);
  out.insert(out.end(), body.begin(), body.end());
  if (auto written = co_await send.write_all(out); !written && !prober_met(conn)) {
    co_return protocol("write addr: ", written.error());
  }
  if (auto finished = send.finish(); !finished && !prober_met(conn)) {
    co_return protocol("finish: ", finished.error());
  }
  co_return std::expected<void, MeetError>{};
}

// Accepts one probe and sends the reply. `conn` is the prober's connection once its handshake
// is done, for the caller to wait on and to learn from why the probe failed.
asio::awaitable<std::expected<void, MeetError>> serve_probe(
    transport::Incoming incoming, const transport::EndpointAddr& reply,
    runtime::Duration silence_limit, std::optional<transport::Connection>& conn) {
  // Each operation is made before its co_await: g++ 12 destroys a temporary argument of a
  // coroutine call within a co_await expression twice.
  auto hearing = probe_stream(std::move(incoming), conn);
  auto heard = co_await runtime::with_timeout(silence_limit, std::move(hearing));
  if (!heard) {
    co_return std::unexpected(MeetError::protocol("probe not sent in time"));
  }
  if (!*heard) {
    co_return std::unexpected(std::move(heard->error()));
  }
  co_return co_await reply_to_probe(*conn, **heard, reply);
}

// A prober lets go of a probe it no longer needs (another one has answered, or another of our
// addresses won its dial) by dropping the connection: its handle's release closes with code 0
// and no reason, a dial it gave up closes without a transport error. An attempt whose handshake
// never completed was never ours to serve: whatever ended it (the prober's dial given up, its
// key or protocol refused, the prober gone), nothing here went wrong.
bool prober_let_go(const std::optional<transport::Connection>& conn) {
  if (!conn) {
    return true;
  }
  const auto reason = conn->close_reason();
  if (!reason) {
    return false;
  }
  switch (reason->kind) {
    case transport::CloseReason::Kind::ApplicationClosed:
      return reason->code == 0 && reason->reason.empty();
    case transport::CloseReason::Kind::TransportError:
      return reason->code == 0;
    default:
      return false;
  }
}

// One probe attempt, whole: the exchange within its limits, then the wait for the prober's close.
asio::awaitable<ProbeOutcome> answer_incoming(transport::Incoming incoming,
                                              const transport::EndpointAddr& reply,
                                              AnswerTimings timings) {
  std::optional<transport::Connection> conn;
  auto serving = serve_probe(std::move(incoming), reply, timings.silence_limit, conn);
  auto served = co_await runtime::with_timeout(timings.exchange_limit, std::move(serving));
  if (!served) {
    co_return ProbeOutcome{ProbeOutcome::Kind::Failed, MeetError::protocol("probe timed out")};
  }
  if (!*served) {
    if (prober_let_go(conn)) {
      co_return ProbeOutcome{ProbeOutcome::Kind::Left, {}};
    }
    co_return ProbeOutcome{ProbeOutcome::Kind::Failed, std::move(served->error())};
  }
  // The reply is out; the close is the prober's courtesy, not something to wait on for long.
  auto closing = conn->closed();
  (void)co_await runtime::with_timeout(timings.close_wait, std::move(closing));
  co_return ProbeOutcome{ProbeOutcome::Kind::Answered, {}};
}

MeetError endpoint_closed() {
  return MeetError::from_endpoint(endpoint::EndpointError::bind("meet endpoint closed"));
}

// The probes in service of one `serve_probes` call: their places, and how to stop them when the
// call ends. A probe's task gives its place back as it ends, however it ends.
class InService {
 public:
  explicit InService(ServeLimits limits) : slots_(limits) {}

  bool take(const transport::TransportAddr& source) {
    const std::lock_guard lock(mutex_);
    return slots_.take(source);
  }
  // Keeps the task's handle until the task gives its place back (which may have happened).
  void track(std::uint64_t key, runtime::AbortHandle task) {
    const std::lock_guard lock(mutex_);
    if (!ended_.erase(key)) {
      tasks_.emplace(key, std::move(task));
    }
  }
  void give_back(std::uint64_t key, const transport::TransportAddr& source) {
    const std::lock_guard lock(mutex_);
    slots_.give_back(source);
    if (!tasks_.erase(key)) {
      ended_.insert(key);
    }
  }
  void stop_all() {
    std::map<std::uint64_t, runtime::AbortHandle> tasks;
    {
      const std::lock_guard lock(mutex_);
      tasks = tasks_;
    }
    for (const auto& [key, task] : tasks) {
      task.abort();
    }
  }

 private:
  std::mutex mutex_;
  ProbeSlots slots_;
  std::map<std::uint64_t, runtime::AbortHandle> tasks_;
  std::set<std::uint64_t> ended_;  // gave their place back before they were tracked
};

asio::awaitable<void> probe_task_of(transport::Incoming incoming, transport::EndpointAddr reply,
                                    AnswerTimings timings, std::shared_ptr<InService> service,
                                    std::uint64_t key,
                                    std::function<void(const ProbeOutcome&)> report) {
  const transport::TransportAddr source = incoming.remote_addr();
  struct Place {
    InService& service;
    std::uint64_t key;
    const transport::TransportAddr& source;
    ~Place() { service.give_back(key, source); }
  } place{*service, key, source};
  auto answering = answer_incoming(std::move(incoming), reply, timings);
  const ProbeOutcome outcome = co_await std::move(answering);
  if (report) {
    report(outcome);
  }
}

}  // namespace

asio::awaitable<std::expected<void, MeetError>> answer_probe(transport::Endpoint meeting_point,
                                                             const transport::EndpointAddr& reply,
                                                             AnswerTimings timings) {
  auto incoming = co_await endpoint::accept_incoming(meeting_point);
  if (!incoming) {
    co_return std::unexpected(endpoint_closed());
  }
  auto answering = answer_incoming(std::move(*incoming), reply, timings);
  ProbeOutcome outcome = co_await std::move(answering);
  switch (outcome.kind) {
    case ProbeOutcome::Kind::Answered:
      co_return std::expected<void, MeetError>{};
    case ProbeOutcome::Kind::Left:
      co_return std::unexpected(MeetError::protocol("prober left before the reply"));
    default:
      co_return std::unexpected(std::move(outcome.error));
  }
}

bool ProbeSlots::take(const transport::TransportAddr& source) {
  if (in_use_ >= limits_.at_once) {
    return false;
  }
  std::size_t& from_source = per_source_[transport::to_string(source)];
  if (from_source >= limits_.per_source) {
    return false;
  }
  ++from_source;
  ++in_use_;
  return true;
}

void ProbeSlots::give_back(const transport::TransportAddr& source) {
  auto it = per_source_.find(transport::to_string(source));
  if (it == per_source_.end() || it->second == 0 || in_use_ == 0) {
    return;
  }
  --in_use_;
  if (--it->second == 0) {
    per_source_.erase(it);
  }
}

asio::awaitable<MeetError> serve_probes(transport::Endpoint meeting_point,
                                        transport::EndpointAddr reply, ServeLimits limits,
                                        std::function<void(const ProbeOutcome&)> report) {
  auto service = std::make_shared<InService>(limits);
  // However this call ends (the endpoint closed, or the call aborted), no probe outlives it.
  struct StopAll {
    std::shared_ptr<InService> service;
    ~StopAll() { service->stop_all(); }
  } stop{service};
  for (std::uint64_t key = 0;; ++key) {
    auto incoming = co_await endpoint::accept_incoming(meeting_point);
    if (!incoming) {
      co_return endpoint_closed();
    }
    if (!service->take(incoming->remote_addr())) {
      incoming->refuse();
      if (report) {
        report(ProbeOutcome{ProbeOutcome::Kind::Refused, {}});
      }
      continue;
    }
    auto task = runtime::spawn(
        probe_task_of(std::move(*incoming), reply, limits.timings, service, key, report));
    service->track(key, task.abort_handle());
  }
}

asio::awaitable<std::expected<transport::EndpointAddr, MeetError>> meet_exchange(
    transport::Endpoint endpoint, transport::EndpointAddr meeting_point) {
  auto conn = co_await endpoint::connect_endpoint(std::move(endpoint), std::move(meeting_point),
                                                  endpoint::alpn(endpoint::PAIR_MEET_ALPN));
  if (!conn) {
    co_return std::unexpected(MeetError::from_endpoint(std::move(conn.error())));
  }
  auto stream = co_await conn->open_bi();
  if (!stream) {
    co_return protocol("open_bi: ", stream.error());
  }
  auto& [send, recv] = *stream;
  const std::array<std::uint8_t, 1> probe{PROBE_BYTE};
  if (auto written = co_await send.write_all(probe); !written) {
    co_return protocol("write probe: ", written.error());
  }
  if (auto finished = send.finish(); !finished) {
    co_return protocol("finish probe: ", finished.error());
  }
  std::array<std::uint8_t, 4> len_bytes{};
  if (auto got = co_await recv.read_exact(len_bytes); !got) {
    co_return protocol("read len: ", got.error());
  }
  const std::uint32_t len = (std::uint32_t{len_bytes[0]} << 24) |
                            (std::uint32_t{len_bytes[1]} << 16) |
                            (std::uint32_t{len_bytes[2]} << 8) | std::uint32_t{len_bytes[3]};
  if (len > MAX_REPLY_LEN) {
    co_return std::unexpected(MeetError::protocol("meet reply too large: " + std::to_string(len)));
  }
  // A fixed buffer: the length from the wire only says how much of it to fill.
  std::array<std::uint8_t, MAX_REPLY_LEN> buffer{};
  const std::span<std::uint8_t> body(buffer.data(), len);
  if (auto got = co_await recv.read_exact(body); !got) {
    co_return protocol("read addr: ", got.error());
  }
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto json = jsonio::parse_value(text);
  if (!json) {
    co_return std::unexpected(MeetError::protocol("decode addr: " + json.error().display()));
  }
  auto addr = endpoint::addr_from_json(*json);
  if (!addr) {
    co_return std::unexpected(MeetError::protocol("decode addr: " + addr.error().display()));
  }
  // A meeting point on another machine may still list its loopback addresses; dialled here they
  // would reach this machine instead. Read while the connection still lists its path.
  transport::EndpointAddr reachable = endpoint::addr_from_peer(*addr, *conn);
  conn->close(MET_CLOSE_CODE, as_bytes(MET_CLOSE_REASON));
  co_return reachable;
}

asio::awaitable<std::expected<transport::EndpointAddr, MeetError>> probe_task(
    transport::Endpoint endpoint, transport::EndpointId meeting_point, runtime::Duration limit) {
  auto limited = co_await runtime::with_timeout(
      limit, meet_exchange(std::move(endpoint), transport::EndpointAddr(meeting_point)));
  if (!limited) {
    co_return std::unexpected(MeetError::protocol("meet probe timed out"));
  }
  co_return std::move(*limited);
}

asio::awaitable<std::expected<transport::Connection, MeetError>> meet_probe_window(
    transport::Endpoint endpoint, std::string name, std::uint64_t step) {
  runtime::JoinSet<Reply> probes;
  for (const auto& digest : rendezvous::rendezvous_window(name, step)) {
    // An identity's public key is always a valid endpoint id: both are the same 32 bytes.
    const transport::EndpointId id = derive_rendezvous_id(digest).public_key().to_bytes();
    probes.spawn(probe_task(endpoint, id));
  }
  MeetError last = MeetError::protocol("rendezvous window empty");
  for (;;) {
    auto next = co_await probes.join_next();
    if (!next) {
      co_return std::unexpected(std::move(last));
    }
    if (!*next) {
      last = MeetError::protocol("probe task: " + next->error().display());
      continue;
    }
    Reply& reply = **next;
    if (!reply) {
      last = std::move(reply.error());
      continue;
    }
    probes.abort_all();
    auto conn = co_await endpoint::connect_endpoint(std::move(endpoint), std::move(*reply),
                                                    endpoint::alpn(endpoint::PAIR_ALPN));
    if (!conn) {
      co_return std::unexpected(MeetError::from_endpoint(std::move(conn.error())));
    }
    co_return std::move(*conn);
  }
}

}  // namespace qel::meet
