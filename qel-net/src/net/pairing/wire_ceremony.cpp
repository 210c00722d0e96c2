// Both roles of the pairing ceremony: the joiner (initiator) and the seed holder (responder).

#include <string>
#include <utility>

#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/net/pairing/wire_io.hpp"
#include "qel/runtime/time.hpp"

// g++ 12 misreads asio's coroutine frame allocator (its sized operator delete pairs with the
// frame's own operator new) and warns on every inlined nested awaitable.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::wire {

namespace {

constexpr auto reason_byte(AbortReason reason) {
  return static_cast<std::uint8_t>(reason);
}

// Sends an Abort and then reports `error`, unless the Abort itself could not be sent.
asio::awaitable<WireError> abort_with(transport::SendStream& send, AbortReason reason,
                                      std::uint64_t value, WireError error) {
  auto sent = co_await send_abort(send, reason_byte(reason), value);
  if (!sent) {
    co_return std::move(sent.error());
  }
  co_return error;
}

// One frame, within `limit` when there is one. A joiner is a machine: it has no reason to be
// slow between two frames, and a silent one must not hold the host's one ceremony for long.
asio::awaitable<Result<PairingFrame>> read_frame_within(transport::RecvStream& recv,
                                                        std::optional<runtime::Duration> limit) {
  if (!limit) {
    co_return co_await read_frame(recv);
  }
  auto read = read_frame(recv);
  auto frame = co_await runtime::with_timeout(*limit, std::move(read));
  if (!frame) {
    co_return std::unexpected(WireError::io("frame read timed out"));
  }
  co_return std::move(*frame);
}

// The members as the joiner of `connection` is handed them. An address we recorded for a member
// on this machine, or on our link, holds our loopback and link-local addresses; on the joiner's
// machine those would lead elsewhere, so a joiner on another machine gets a member's address
// without them (and no address when nothing else is left). An address we cannot read is passed
// on as it is, for the joiner to judge.
std::vector<roster::RosterEntry> members_for_joiner(std::vector<roster::RosterEntry> members,
                                                    const transport::Connection& connection) {
  if (endpoint::peer_on_this_machine(connection)) {
    return members;
  }
  for (roster::RosterEntry& member : members) {
    if (!member.address) {
      continue;
    }
    auto addr = endpoint::addr_from_json(*member.address);
    if (!addr) {
      continue;
    }
    transport::EndpointAddr reachable = endpoint::addr_for_elsewhere(*addr);
    if (reachable == *addr) {
      continue;
    }
    if (reachable.addrs.empty()) {
      member.address.reset();
    } else {
      member.address = endpoint::addr_to_json(reachable);
    }
  }
  return members;
}

}  // namespace

// ---- helpers of both roles --------------------------------------------------------------------

Result<identity::PublicKey> remote_public_key(const transport::Connection& connection) {
  auto key = identity::PublicKey::from_bytes(connection.remote_id());
  if (!key) {
    return std::unexpected(WireError::protocol("invalid remote id: " + key.error().display()));
  }
  return *key;
}

std::string expected_code(const SeedBytes& seed, std::uint64_t step) {
  return totp::totp_code_text(seed, step);
}

void apply_seed_roster(roster::RosterStore& roster, std::string_view subnet,
                       std::vector<roster::RosterEntry> members,
                       std::vector<roster::Tombstone> tombstones) {
  for (auto& member : members) {
    member.subnet = std::string(subnet);
    roster.merge(std::move(member));
  }
  for (const auto& tombstone : tombstones) {
    roster.add_tombstone(subnet, tombstone.pubkey_hex, tombstone.stamp);
  }
}

asio::awaitable<Result<void>> run_initiator(transport::Connection& connection,
                                            identity::PublicKey local, std::string_view subnet,
                                            std::string_view code, subnet::SubnetStore& subnets,
                                            roster::RosterStore& roster, std::uint64_t now,
                                            std::uint64_t step_back, std::optional<Intro> intro) {
  if (intro) {
    if (auto too_long = check_intro(*intro)) {
      co_return std::unexpected(std::move(*too_long));
    }
  }
  auto opened = co_await connection.open_bi();
  if (!opened) {
    co_return std::unexpected(WireError::io("open_bi: " + opened.error().display()));
  }
  transport::SendStream send = std::move(opened->first);
  transport::RecvStream recv = std::move(opened->second);

  auto responder_key = remote_public_key(connection);
  if (!responder_key) {
    co_return std::unexpected(std::move(responder_key.error()));
  }

  const std::uint64_t current_step = totp::totp_step(now).first;
  const std::uint64_t step = step_back > current_step ? 0 : current_step - step_back;

  if (auto w = co_await write_frame(send, encode_hello(subnet, step, intro)); !w) {
    co_return w;
  }

  auto frame = co_await read_frame(recv);
  if (!frame) {
    co_return std::unexpected(std::move(frame.error()));
  }
  std::uint64_t epoch = 0;
  if (const auto* announce = frame->get_if<Announce>()) {
    epoch = announce->epoch;
  } else if (const auto* abort = frame->get_if<Abort>()) {
    co_return std::unexpected(abort_to_error(abort->reason, abort->value, subnet));
  } else {
    co_return std::unexpected(unexpected_frame("Announce", std::move(*frame)));
  }

  transcript::PairingContext context{std::string(subnet), epoch, step, local, *responder_key};
  auto start = spake::spake_start_initiator(std::move(context), code);
  if (auto w = co_await write_frame(send, encode_spake1(start.message)); !w) {
    co_return w;
  }

  frame = co_await read_frame(recv);
  if (!frame) {
    co_return std::unexpected(std::move(frame.error()));
  }
  const auto* spake2 = frame->get_if<Spake2>();
  if (spake2 == nullptr) {
    if (const auto* abort = frame->get_if<Abort>()) {
      co_return std::unexpected(abort_to_error(abort->reason, abort->value, subnet));
    }
    co_return std::unexpected(unexpected_frame("Spake2", std::move(*frame)));
  }

  auto finished = spake::spake_finish_initiator(std::move(start.state), spake2->msg, spake2->tag);
  if (!finished) {
    co_return std::unexpected(co_await abort_with(send, AbortReason::ConfirmRejected, 0,
                                                  WireError::inner_error(finished.error())));
  }
  if (auto w = co_await write_frame(send, encode_confirm(finished->tag)); !w) {
    co_return w;
  }
  // The joiner has nothing more to say; the responder may still be reading.
  (void)send.finish();

  frame = co_await read_frame(recv);
  if (!frame) {
    co_return std::unexpected(std::move(frame.error()));
  }
  if (const auto* done = frame->get_if<Done>()) {
    if (!done->ok) {
      co_return std::unexpected(
          WireError::inner_error(spake::SpakeError::key_confirmation_failed()));
    }
  } else if (const auto* abort = frame->get_if<Abort>()) {
    co_return std::unexpected(abort_to_error(abort->reason, abort->value, subnet));
  } else {
    co_return std::unexpected(unexpected_frame("Done", std::move(*frame)));
  }

  frame = co_await read_frame(recv);
  if (!frame) {
    co_return std::unexpected(std::move(frame.error()));
  }
  auto* seed = frame->get_if<Seed>();
  if (seed == nullptr) {
    co_return std::unexpected(unexpected_frame("Seed", std::move(*frame)));
  }

  // From here to the end nothing suspends: the stores change only once a whole Seed arrived.
  auto created = subnets.create(subnet, seed->seed, seed->epoch);
  if (!created && created.error().kind != qel::subnet::SubnetError::Kind::Exists) {
    co_return std::unexpected(WireError::protocol("seed store: " + created.error().display()));
  }
  apply_seed_roster(roster, subnet, std::move(seed->members), std::move(seed->tombstones));
  co_return Result<void>{};
}

namespace {

// The joiner's stream, its key and its Hello, in the order the responder checks them.
asio::awaitable<Result<JoinerHello>> hear_hello(transport::Connection& connection,
                                                bool* stream_opened) {
  auto accepted = co_await connection.accept_bi();
  if (!accepted) {
    co_return std::unexpected(WireError::io("accept_bi: " + accepted.error().display()));
  }
  if (stream_opened != nullptr) {
    *stream_opened = true;
  }
  auto key = remote_public_key(connection);
  if (!key) {
    co_return std::unexpected(std::move(key.error()));
  }
  JoinerHello joiner{std::move(*accepted), *key, {}};
  auto frame = co_await read_frame(joiner.stream.second);
  if (!frame) {
    co_return std::unexpected(std::move(frame.error()));
  }
  auto* hello = frame->get_if<Hello>();
  if (hello == nullptr) {
    co_return std::unexpected(unexpected_frame("Hello", std::move(*frame)));
  }
  joiner.hello = std::move(*hello);
  co_return joiner;
}

// The exchange of an admitted ceremony, up to its last frames. The limiter entry is finished by
// the caller, which alone knows whether the exchange ran to its end or past its limit.
asio::awaitable<Result<void>> admitted_exchange(
    transport::Connection& connection, JoinerHello& joiner, identity::PublicKey local,
    const subnet::SubnetRecord& record, const roster::RosterStore& roster, std::uint64_t now,
    std::optional<runtime::Duration> frame_limit, ExchangeProgress& progress) {
  roster::RosterStore view = roster.for_subnet(joiner.hello.subnet);
  ResponderContext context{
      .subnet = joiner.hello.subnet,
      .members = members_for_joiner(std::move(view.members), connection),
      .tombstones = std::move(view.tombstones),
      .step = joiner.hello.step,
      .epoch = record.epoch,
      .joiner_key = joiner.joiner_key,
      .own_key = local,
      .now = now,
      .seed = record.seed(),
      .frame_limit = frame_limit,
  };
  co_return co_await run_responder(joiner.stream.first, joiner.stream.second, std::move(context),
                                   progress);
}

}  // namespace

asio::awaitable<Result<JoinerHello>> receive_hello(transport::Connection& connection,
                                                   std::optional<runtime::Duration> limit,
                                                   bool* stream_opened) {
  if (!limit) {
    co_return co_await hear_hello(connection, stream_opened);
  }
  // The stream arrives with the Hello's first bytes, so both share one limit: a joiner is a
  // machine and says its Hello at once.
  auto heard = co_await runtime::with_timeout(*limit, hear_hello(connection, stream_opened));
  if (!heard) {
    co_return std::unexpected(WireError::io("frame read timed out"));
  }
  co_return std::move(*heard);
}

asio::awaitable<Result<const subnet::SubnetRecord*>> hello_subnet(
    JoinerHello& joiner, const subnet::SubnetStore& subnets) {
  const subnet::SubnetRecord* record = subnets.find(joiner.hello.subnet);
  if (record == nullptr) {
    co_return std::unexpected(co_await abort_with(joiner.stream.first, AbortReason::UnknownSubnet,
                                                  0,
                                                  WireError::unknown_subnet(joiner.hello.subnet)));
  }
  co_return record;
}

asio::awaitable<Result<ResponderOutcome>> accept_responder(
    transport::Connection& connection, identity::PublicKey local,
    const subnet::SubnetStore& subnets, const roster::RosterStore& roster,
    ratelimit::PairingLimiter& limiter, std::uint64_t now,
    std::optional<runtime::Duration> frame_limit) {
  auto joiner = co_await receive_hello(connection, frame_limit);
  if (!joiner) {
    co_return std::unexpected(std::move(joiner.error()));
  }
  auto answering = answer_hello(connection, std::move(*joiner), local, subnets, roster, limiter,
                                now, frame_limit);
  // Without a ceremony limit there is no Elapsed.
  co_return *co_await std::move(answering);
}

asio::awaitable<std::expected<Result<ResponderOutcome>, runtime::Elapsed>> answer_hello(
    transport::Connection& connection, JoinerHello joiner, identity::PublicKey local,
    const subnet::SubnetStore& subnets, const roster::RosterStore& roster,
    ratelimit::PairingLimiter& limiter, std::uint64_t now,
    std::optional<runtime::Duration> frame_limit, std::optional<runtime::Duration> ceremony_limit) {
  using Answer = std::expected<Result<ResponderOutcome>, runtime::Elapsed>;
  const auto fail = [](WireError error) {
    return Answer(Result<ResponderOutcome>(std::unexpected(std::move(error))));
  };
  auto record = co_await hello_subnet(joiner, subnets);
  if (!record) {
    co_return fail(std::move(record.error()));
  }
  const std::string& subnet = joiner.hello.subnet;
  if (auto admitted = limiter.try_begin(subnet, now); !admitted) {
    const ratelimit::Refusal refusal = admitted.error();
    const bool busy = refusal.kind == ratelimit::Refusal::Kind::Busy;
    co_return fail(co_await abort_with(joiner.stream.first,
                                       busy ? AbortReason::Busy : AbortReason::RateLimited,
                                       busy ? 0 : refusal.retry_secs, WireError::refused(refusal)));
  }

  // Whatever ends the exchange, the cut-off of its limit included, has unwound it before the
  // entry is finished here, so `progress` says how far the joiner got.
  ExchangeProgress progress;
  std::expected<Result<void>, runtime::Elapsed> ran;
  if (ceremony_limit) {
    ran = co_await runtime::with_timeout(
        *ceremony_limit,
        admitted_exchange(connection, joiner, local, **record, roster, now, frame_limit, progress));
  } else {
    ran = co_await admitted_exchange(connection, joiner, local, **record, roster, now, frame_limit,
                                     progress);
  }

  if (ran && *ran) {
    limiter.finish_success(subnet);
    co_return Answer(ResponderOutcome{identity::public_key_hex(joiner.joiner_key),
                                      std::move(joiner.hello.subnet),
                                      std::move(joiner.hello.intro)});
  }
  // Only a joiner that tried a wrong code costs the subnet a failure: one that went away, was too
  // slow or came with a clock too far off has learnt nothing about the code, and one that proved
  // it (and then could not be sent a roster that has outgrown one frame, or went away before the
  // Seed frame) guessed nothing.
  if (progress.guessed && !progress.proved) {
    limiter.finish_failure(subnet, now);
  } else {
    limiter.finish_without_guess(subnet);
  }
  if (!ran) {
    co_return std::unexpected(ran.error());
  }
  co_return fail(std::move(ran->error()));
}

asio::awaitable<Result<void>> run_responder(transport::SendStream& send,
                                            transport::RecvStream& recv, ResponderContext ctx,
                                            ExchangeProgress& progress) {
  const std::uint64_t own_step = totp::totp_step(ctx.now).first;
  if (!totp::step_within_window(own_step, ctx.step)) {
    co_return std::unexpected(
        co_await abort_with(send, AbortReason::OutsideWindow, 0, WireError::outside_window()));
  }
  if (!ctx.seed) {
    co_return std::unexpected(co_await abort_with(send, AbortReason::SpakeFailed, 0,
                                                  WireError::protocol("stored seed is malformed")));
  }
  const std::string password = expected_code(*ctx.seed, ctx.step);

  if (auto w = co_await write_frame(send, encode_announce(ctx.epoch)); !w) {
    co_return w;
  }

  auto frame = co_await read_frame_within(recv, ctx.frame_limit);
  if (!frame) {
    co_return std::unexpected(std::move(frame.error()));
  }
  const auto* spake1 = frame->get_if<Spake1>();
  progress.guessed = spake1 != nullptr;
  if (spake1 == nullptr) {
    if (frame->get_if<Abort>() != nullptr) {
      co_return std::unexpected(
          WireError::inner_error(spake::SpakeError::key_confirmation_failed()));
    }
    co_return std::unexpected(unexpected_frame("Spake1", std::move(*frame)));
  }

  transcript::PairingContext context{ctx.subnet, ctx.epoch, ctx.step, ctx.joiner_key, ctx.own_key};
  auto reply = spake::spake_respond(std::move(context), password, spake1->msg);
  if (!reply) {
    co_return std::unexpected(co_await abort_with(send, AbortReason::SpakeFailed, 0,
                                                  WireError::inner_error(reply.error())));
  }
  if (auto w = co_await write_frame(send, encode_spake2(reply->message, reply->tag)); !w) {
    co_return w;
  }

  frame = co_await read_frame_within(recv, ctx.frame_limit);
  if (!frame) {
    co_return std::unexpected(std::move(frame.error()));
  }
  const auto* confirm = frame->get_if<Confirm>();
  if (confirm == nullptr) {
    if (frame->get_if<Abort>() != nullptr) {
      co_return std::unexpected(
          WireError::inner_error(spake::SpakeError::key_confirmation_failed()));
    }
    co_return std::unexpected(unexpected_frame("Confirm", std::move(*frame)));
  }

  auto verified = spake::spake_verify_initiator(std::move(reply->state), confirm->tag);
  if (!verified) {
    if (auto w = co_await write_frame(send, encode_done(false)); !w) {
      co_return w;
    }
    (void)send.finish();
    co_return std::unexpected(WireError::inner_error(verified.error()));
  }
  progress.proved = true;
  // The joiner proved the code, but a roster that has outgrown one frame cannot reach it: it is
  // told so in place of Done, and the ceremony ends without a member to record.
  const Bytes seed = encode_seed(*ctx.seed, ctx.epoch, ctx.members, ctx.tombstones);
  if (seed.size() > MAX_FRAME_LEN) {
    co_return std::unexpected(co_await abort_with(send, AbortReason::RosterTooLarge, seed.size(),
                                                  WireError::roster_too_large(seed.size())));
  }
  if (auto w = co_await write_frame(send, encode_done(true)); !w) {
    co_return w;
  }
  if (auto w = co_await write_frame(send, seed); !w) {
    co_return w;
  }
  (void)send.finish();
  co_return Result<void>{};
}

}  // namespace qel::wire
