// The joiner's side of a pairing: reaching the seed holder, the ceremony with its one retry on
// the previous step, and recording what the seed holder sent.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qel/daemon/machineid.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/meet.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/platform/notice.hpp"
#include "qel/platform/text.hpp"
#include "qel/runtime/time.hpp"

// g++ 12 misreads asio's coroutine frame allocator (its sized operator delete pairs with the
// frame's own operator new) and warns on every inlined nested awaitable.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::pairhost {

namespace {

std::string whole_seconds(runtime::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The Hello's self-introduction: only with both a label and a machine id.
std::optional<wire::Intro> make_intro() {
  std::optional<std::string> label = roster::machine_label();
  std::optional<std::string> machine_id = machineid::machine_id();
  if (!label || !machine_id) {
    return std::nullopt;
  }
  return wire::Intro{std::move(*label), std::move(*machine_id)};
}

// The seed holder's close of a connection it turns away because another ceremony runs.
bool is_busy_close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  return code == BUSY_CLOSE_CODE && std::string_view(reinterpret_cast<const char*>(reason.data()),
                                                     reason.size()) == BUSY_CLOSE_REASON;
}

bool closed_busy(const transport::Connection& connection) {
  const auto reason = connection.close_reason();
  return reason && reason->kind == transport::CloseReason::Kind::ApplicationClosed &&
         is_busy_close(reason->code, reason->reason);
}

// The seed holder refuses a second ceremony by closing the connection, and the close can
// overtake the end of the handshake: then the dial itself fails with it.
bool refused_busy(const endpoint::EndpointError& error) {
  return error.kind == endpoint::EndpointError::Kind::Connect && error.peer_close &&
         is_busy_close(error.peer_close->code, error.peer_close->reason);
}

// The meeting point led to a seed holder, which then turned the pairing dial away as busy.
bool refused_busy(const meet::MeetError& error) {
  return error.kind == meet::MeetError::Kind::Endpoint && refused_busy(error.endpoint);
}

}  // namespace

std::string PairError::debug() const {
  switch (kind) {
    case Kind::NoSeedHolder:
      return "NoSeedHolder(" + platform::debug_quote(text) + ")";
    case Kind::WrongCode:
      return "WrongCode";
    case Kind::RateLimited:
      return retry_secs ? "RateLimited(Some(" + std::to_string(*retry_secs) + "))"
                        : "RateLimited(None)";
    case Kind::UnknownSubnet:
      return "UnknownSubnet(" + platform::debug_quote(text) + ")";
    case Kind::ClockSkew:
      return "ClockSkew";
    case Kind::Other:
      return "Other(" + platform::debug_quote(text) + ")";
  }
  return {};
}

PairError pair_error_from_wire(const wire::WireError& error) {
  using K = wire::WireError::Kind;
  switch (error.kind) {
    case K::Io:
    case K::Protocol:
      return PairError::other(error.text);
    case K::Refused:
      if (error.refusal.kind == ratelimit::Refusal::Kind::Busy) {
        return PairError::rate_limited(std::nullopt);
      }
      return PairError::rate_limited(error.refusal.retry_secs);
    case K::OutsideWindow:
      return PairError::clock_skew();
    case K::UnknownSubnet:
      return PairError::unknown_subnet(error.text);
    case K::Inner:
      return PairError::wrong_code();
    case K::RosterTooLarge:
      return PairError::other(error.display());
  }
  return PairError::other(error.display());
}

MeetProbe default_meet_probe() {
  return [](transport::Endpoint endpoint, std::string subnet, std::uint64_t step)
             -> asio::awaitable<std::expected<transport::Connection, meet::MeetError>> {
    co_return co_await meet::meet_probe_window(std::move(endpoint), std::move(subnet), step);
  };
}

asio::awaitable<std::expected<transport::Connection, PairError>> joiner_meet(
    transport::Endpoint endpoint, std::string subnet,
    std::optional<transport::EndpointAddr> host_address, JoinTimings timings) {
  if (host_address) {
    // The address may have been copied from the seed holder's machine, loopback addresses and
    // all; those would reach this machine.
    auto connected = co_await endpoint::connect_endpoint(std::move(endpoint),
                                                         endpoint::addr_to_dial(*host_address),
                                                         endpoint::alpn(endpoint::PAIR_ALPN));
    if (!connected) {
      if (refused_busy(connected.error())) {
        co_return std::unexpected(PairError::rate_limited(std::nullopt));
      }
      co_return std::unexpected(PairError::no_seed_holder(connected.error().display()));
    }
    co_return std::move(*connected);
  }

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::uint64_t step = totp::totp_step(ceremony_now()).first;
    auto found = co_await timings.probe(endpoint, subnet, step);
    if (found) {
      co_return std::move(*found);
    }
    // The seed holder was found and is in another ceremony: probing on would only meet the
    // same refusal.
    if (refused_busy(found.error())) {
      co_return std::unexpected(PairError::rate_limited(std::nullopt));
    }
    // Tested only after a failed pass, so the last pass may end somewhat past the bound.
    if (std::chrono::steady_clock::now() - start >= timings.meet_give_up) {
      co_return std::unexpected(PairError::no_seed_holder(found.error().display()));
    }
    co_await runtime::sleep(timings.probe_pause);
  }
}

void record_responder_addr(roster::RosterStore& roster, std::string_view subnet,
                           const transport::Connection& connection) {
  const std::string key = endpoint_public_key(connection);
  std::optional<jsonio::Json> address = remote_addr_json(connection);
  if (!address) {
    return;
  }
  for (roster::RosterEntry& member : roster.members) {
    if (member.subnet == subnet && member.pubkey_hex == key) {
      member.address = std::move(address);
      return;
    }
  }
  roster.merge(roster::RosterEntry{
      .pubkey_hex = key,
      .subnet = std::string(subnet),
      .label = {},
      .machine_id = {},
      .address = std::move(address),
      .last_seen = std::to_string(ceremony_now()),
      .lease_epoch = 0,
  });
}

asio::awaitable<std::expected<std::string, PairError>> pair_join(
    transport::Endpoint endpoint, std::string subnet, std::string code,
    std::optional<transport::EndpointAddr> host_address, JoinTimings timings) {
  // What the ceremony writes into and what is saved at the end; nothing touches the disk before
  // the seed holder is recorded.
  subnet::SubnetStore subnets = subnet::SubnetStore::load();
  roster::RosterStore roster = roster::RosterStore::load();
  const std::optional<wire::Intro> intro = make_intro();
  const identity::PublicKey own_key = endpoint::node_public_key(endpoint);

  auto reached = co_await joiner_meet(endpoint, subnet, host_address, timings);
  if (!reached) {
    co_return std::unexpected(std::move(reached.error()));
  }
  transport::Connection connection = std::move(*reached);

  auto first = co_await runtime::with_timeout(
      timings.ceremony_limit, wire::run_initiator(connection, own_key, subnet, code, subnets,
                                                  roster, ceremony_now(), 0, intro));
  if (!first) {
    co_return std::unexpected(
        PairError::other("ceremony exceeded " + whole_seconds(timings.ceremony_limit) + "s"));
  }
  bool retried = false;
  if (!*first) {
    if (first->error().kind == wire::WireError::Kind::Io && closed_busy(connection)) {
      co_return std::unexpected(PairError::rate_limited(std::nullopt));
    }
    if (first->error().kind != wire::WireError::Kind::Inner) {
      co_return std::unexpected(pair_error_from_wire(first->error()));
    }
    // The code may belong to the step that just ended: try once more announcing that step.
    // Whatever the second attempt meets, the first failure is what gets reported.
    connection = {};
    co_await runtime::sleep(timings.retry_pause);
    auto again = co_await joiner_meet(endpoint, subnet, host_address, timings);
    if (!again) {
      co_return std::unexpected(PairError::wrong_code());
    }
    connection = std::move(*again);
    auto second = co_await runtime::with_timeout(
        timings.ceremony_limit, wire::run_initiator(connection, own_key, subnet, code, subnets,
                                                    roster, ceremony_now(), 1, intro));
    if (!second || !*second) {
      co_return std::unexpected(PairError::wrong_code());
    }
    platform::write_notice("(code had just rotated — accepted against the previous step)\n");
    retried = true;
  }

  const std::string responder_key = endpoint_public_key(connection);
  seed_peer_addrs(connection, responder_key);
  record_responder_addr(roster, subnet, connection);
  if (retried) {
    connection = {};
  }

  if (auto saved = subnets.save(); !saved) {
    co_return std::unexpected(PairError::other("seed save: " + saved.error().display()));
  }
  upsert_self_entries(roster, subnets, identity::public_key_hex(own_key));
  if (auto saved = roster.save(); !saved) {
    co_return std::unexpected(PairError::other("roster save: " + saved.error().display()));
  }
  co_return "joined subnet '" + subnet + "'";
}

}  // namespace qel::pairhost
