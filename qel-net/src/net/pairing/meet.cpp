#include "qel/net/pairing/meet.hpp"

#include <sodium.h>

#include <array>
#include <limits>
#include <optional>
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

// Accepts one probe and sends the reply; the connection, for the wait for the prober's close.
asio::awaitable<std::expected<transport::Connection, MeetError>> serve_probe(
    transport::Incoming incoming, const transport::EndpointAddr& reply) {
  auto connecting = co_await incoming.accept();
  if (!connecting) {
    co_return protocol("accept: ", connecting.error());
  }
  auto conn = co_await connecting->handshake();
  if (!conn) {
    co_return protocol("connecting: ", conn.error());
  }
  auto stream = co_await conn->accept_bi();
  if (!stream) {
    co_return protocol("accept_bi: ", stream.error());
  }
  auto& [send, recv] = *stream;
  // The probe's content is not looked at; reading it to its end only bounds what a prober can
  // make us hold.
  if (auto probe = co_await recv.read_to_end(MAX_PROBE_LEN); !probe) {
    co_return protocol("read probe: ", probe.error());
  }
  // Only what the prober can reach: our loopback addresses mean something to a prober on this
  // machine alone.
  auto json = jsonio::to_compact(endpoint::addr_to_json(endpoint::addr_for_peer(reply, *conn)));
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
  if (auto written = co_await send.write_all(out); !written && !prober_met(*conn)) {
    co_return protocol("write addr: ", written.error());
  }
  if (auto finished = send.finish(); !finished && !prober_met(*conn)) {
    co_return protocol("finish: ", finished.error());
  }
  co_return std::move(*conn);
}

}  // namespace

asio::awaitable<std::expected<void, MeetError>> answer_probe(transport::Endpoint meeting_point,
                                                             const transport::EndpointAddr& reply,
                                                             AnswerTimings timings) {
  auto incoming = co_await endpoint::accept_incoming(meeting_point);
  if (!incoming) {
    co_return std::unexpected(
        MeetError::from_endpoint(endpoint::EndpointError::bind("meet endpoint closed")));
  }
  auto serving = serve_probe(std::move(*incoming), reply);
  auto served = co_await runtime::with_timeout(timings.exchange_limit, std::move(serving));
  if (!served) {
    co_return std::unexpected(MeetError::protocol("probe timed out"));
  }
  if (!*served) {
    co_return std::unexpected(std::move(served->error()));
  }
  // The reply is out; the close is the prober's courtesy, not something to wait on for long.
  auto closing = (*served)->closed();
  (void)co_await runtime::with_timeout(timings.close_wait, std::move(closing));
  co_return std::expected<void, MeetError>{};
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
