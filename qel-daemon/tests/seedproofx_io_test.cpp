/*
 * Tests the seed-proof admission exchange: the length-prefixed frame reader and writer, the offer
 * and proof sequence in both roles, its time limit, and the roster snapshot and key record
 * exchanges that follow. The code under test (admit, swap_roster, swap_records) runs on one
 * io_context beside scripted peers built from the test's own frame helpers. These run over
 * in-memory connection pairs, memory pipes or two loopback QUIC endpoints. spawn, run_one and
 * run_both drive the coroutines until all of them end, so a hang becomes a failure. Recorder
 * stands in for the mesh callbacks and keeps every call, so tests can compare what was applied and
 * in what order.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "../../qel-net/tests/net_test_support.hpp"
#include "qel/daemon/seedproofx.hpp"
#include "qel/testing/bytes.hpp"
#include "qel/transport/endpoint.hpp"
#include "qel/transport/memory.hpp"
#include "seedproofx_keys.hpp"

namespace {

using namespace qel::seedproofx;
using namespace asio::experimental::awaitable_operators;
using qel::identity::Identity;
using qel::identity::PublicKey;
using qel::roster::RosterEntry;
using qel::roster::Tombstone;
using qel::seedproof::SeedProofMsg;
using qel::transport::Connection;
using qel::transport::RecvStream;
using qel::transport::SendStream;
using Role = qel::seedproof::SeedProofRole;
using qel::testing::concat;
using qel::testing::identity_of;
using qel::testing::secret_of;
using qel::testing::subnet_key;
using qel::testing::u32;
using Json = nlohmann::ordered_json;

// A null Json, passed as the own address wherever the address plays no part in what a test checks.
const Json kNoAddress;
// The ALPN given to both memory connection pairs and to the QUIC endpoints, and used again when
// the loopback dialer connects, so that both sides agree on it.
const Bytes kNetAlpn = {'q', 'e', 'l', '-', 'c', 'o', 'r', 'e', '/', 'n', 'e', 't', '/', '0'};

// Coroutines run on the test's own thread; each result is stored when its coroutine ends, and
// the context stops once all of them have (live endpoints would keep it busy otherwise). One
// still waiting after a generous bound is a hang, reported as a failure instead of blocking.
template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& io, asio::awaitable<T> task,
                                        std::shared_ptr<int> running) {
  // Stays empty until the coroutine returns normally. An empty optional after run_for means the
  // coroutine was still running, or ended with an exception.
  auto out = std::make_shared<std::optional<T>>();
  // The shared counter holds how many coroutines on this context are still live. Each increment
  // here is matched by the decrement in the completion handler below.
  ++*running;
  asio::co_spawn(io, std::move(task), [out, running, &io](std::exception_ptr error, T value) {
    // The count drops and the context stops before any rethrow. This keeps the count right, and an
    // exception leaving the handler still finds the context stopped.
    if (--*running == 0) {
      io.stop();
    }
    if (error) {
      std::rethrow_exception(error);
    }
    out->emplace(std::move(value));
  });
  return out;
}

// The wall-clock bound on one run. The time-limit test expects its own 300 ms limit to end the
// admission long before this.
constexpr auto kHangBound = std::chrono::seconds(30);

// Gives its single coroutine a counter of its own, so the context stops as soon as that coroutine
// ends.
template <class T>
std::optional<T> run_one(asio::io_context& io, asio::awaitable<T> task) {
  auto out = spawn(io, std::move(task), std::make_shared<int>(0));
  io.run_for(kHangBound);
  if (!*out) {
    ADD_FAILURE() << "an exchange never ended";
  }
  return std::move(*out);
}

// Both coroutines share one counter, so the context stops only when the second one ends. For
// example, if a ends first the count goes from 2 to 1 and nothing stops; b's end then takes it to
// 0 and stops the context.
template <class A, class B>
std::optional<std::pair<A, B>> run_both(asio::io_context& io, asio::awaitable<A> a,
                                        asio::awaitable<B> b) {
  auto running = std::make_shared<int>(0);
  auto got_a = spawn(io, std::move(a), running);
  auto got_b = spawn(io, std::move(b), running);
  io.run_for(kHangBound);
  if (!*got_a || !*got_b) {
    ADD_FAILURE() << "an exchange never ended";
    return std::nullopt;
  }
  return std::pair<A, B>{std::move(**got_a), std::move(**got_b)};
}

// ---- what a scripted peer needs --------------------------------------------------------------

Bytes frame(std::span<const std::uint8_t> body) {
  // The 4-byte length goes first, then the body. For a 300-byte body the prefix is {0, 0, 1,
  // 0x2c}, because 300 = 1 * 256 + 44, as the writer test expects.
  return concat({u32(static_cast<std::uint32_t>(body.size())), Bytes(body.begin(), body.end())});
}

Bytes frame_of(const SeedProofMsg& msg) {
  return frame(msg.encode());
}

Bytes alpha_offer() {
  // Each call makes a fresh nonce. The scripts that use it only need a well-formed offer naming
  // alpha to drive the sequence forward.
  return frame_of(SeedProofMsg{SeedProofMsg::Offer{new_nonce(), {"alpha"}}});
}

// The bytes without their last `by`.
Bytes cut_short(const Bytes& bytes, std::size_t by) {
  // For example, 10 bytes cut short by 2 keeps 8 bytes. When `by` is at least the size, the result
  // is empty instead of underflowing.
  const std::size_t keep = bytes.size() > by ? bytes.size() - by : 0;
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
}

asio::awaitable<bool> send_raw(SendStream& send, const Bytes& bytes) {
  // Reduces write_all's result to whether it succeeded. Most scripts discard it, because the later
  // reads show what actually arrived.
  co_return static_cast<bool>(co_await send.write_all(bytes));
}

// The test's own frame reader, independent of the one under test.
asio::awaitable<std::optional<Bytes>> next_frame(RecvStream& recv) {
  std::array<std::uint8_t, 4> prefix{};
  if (!co_await recv.read_exact(prefix)) {
    co_return std::nullopt;
  }
  // The prefix is big-endian: {0, 0, 1, 0x2c} gives 300.
  const std::size_t len = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                          (std::size_t{prefix[2]} << 8) | prefix[3];
  Bytes body(len);
  if (!co_await recv.read_exact(body)) {
    co_return std::nullopt;
  }
  co_return body;
}

// The scripted peer's one stream: accepted when the peer is the acceptor, opened otherwise.
asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, qel::transport::Error>>
peer_stream(Connection& conn, bool peer_accepts) {
  // The scripted peer accepts the stream only when the code under test is the dialer, which opens
  // it.
  if (peer_accepts) {
    co_return co_await conn.accept_bi();
  }
  co_return co_await conn.open_bi();
}

// Reads and drops whatever the other side still sends until it lets go of the stream.
asio::awaitable<void> drain(RecvStream& recv) {
  while (true) {
    // Returns when a read fails or reports the end of the stream; otherwise the chunk is
    // discarded. A scripted peer that drains this way stays alive until the code under test lets
    // go, so run_both sees both coroutines end only after that point.
    auto chunk = co_await recv.read_chunk(4096);
    if (!chunk || !*chunk) {
      co_return;
    }
  }
}

// Yields nullopt when no whole frame arrives. Otherwise it yields whatever SeedProofMsg::decode
// makes of the body.
asio::awaitable<std::optional<SeedProofMsg>> next_msg(RecvStream& recv) {
  auto body = co_await next_frame(recv);
  if (!body) {
    co_return std::nullopt;
  }
  co_return SeedProofMsg::decode(*body);
}

// True when the peer finished its send half with nothing more to read.
asio::awaitable<bool> ended(RecvStream& recv) {
  // Reads at most one byte. A pending byte or a failed read both give false, so true means a clean
  // end of the peer's send half.
  auto chunk = co_await recv.read_chunk(1);
  co_return chunk && !*chunk;
}

// The values a proof context takes besides the subnet and the generation. The nonces start zeroed,
// and the scripts fill them once both offers have passed.
struct Keys {
  PublicKey dialer;
  PublicKey acceptor;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

// Makes the tag a peer holding `secret` at `generation` would send: it derives the mesh key from
// secret, subnet and generation, then tags the context for `role`. Scripts use it to build both
// valid and deliberately wrong proofs.
qel::seedproof::Tag tag_for(const Keys& k, std::string_view subnet,
                            std::span<const std::uint8_t> secret, std::uint64_t generation,
                            Role role) {
  const qel::seedproof::SeedProofContext ctx{std::string(subnet), generation,     k.dialer,
                                             k.acceptor,          k.dialer_nonce, k.acceptor_nonce};
  return qel::seedproof::seed_proof_tag(
      ctx, qel::seedproof::derive_mesh_key(secret, subnet, generation), role);
}

bool verifies(const Keys& k, std::string_view subnet, std::span<const std::uint8_t> secret,
              const ProofEntry& entry, Role role) {
  // The entry is checked under the generation it claims, and the mesh key comes from the test's
  // secret. A tag made for another generation or another secret therefore fails.
  const qel::seedproof::SeedProofContext ctx{
      std::string(subnet), entry.generation, k.dialer,
      k.acceptor,          k.dialer_nonce,   k.acceptor_nonce};
  return qel::seedproof::verify_seed_proof(
      ctx, qel::seedproof::derive_mesh_key(secret, subnet, entry.generation), role, entry.tag);
}

SeedProofMsg offer(const Nonce& nonce, std::vector<std::string> names) {
  return SeedProofMsg{SeedProofMsg::Offer{nonce, std::move(names)}};
}

SeedProofMsg proofs(std::vector<ProofEntry> entries) {
  return SeedProofMsg{SeedProofMsg::Proofs{std::move(entries)}};
}

// A scripted dialer's opening: offers `subnet` under a fresh nonce and reads the acceptor's
// nonce from its answering offer, both into `k`.
asio::awaitable<void> open_with_offer(SendStream& s, RecvStream& r, Keys& k, const char* subnet) {
  k.dialer_nonce = new_nonce();
  const Bytes opening = frame_of(offer(k.dialer_nonce, {subnet}));
  (void)co_await send_raw(s, opening);
  auto answer = co_await next_msg(r);
  // The acceptor's nonce comes only from its answering offer. Both nonces must be in `k` before
  // any tag is made or verified.
  k.acceptor_nonce = std::get<SeedProofMsg::Offer>(answer->body).nonce;
}

// ---- recording callbacks ---------------------------------------------------------------------

struct Recorder {
  std::mutex m;
  // Returned unchanged from every roster_snapshot call.
  RosterSnapshot to_send;
  // Subnet name to policy. A name missing from the map makes subnet_policy return nullopt.
  std::map<std::string, SubnetPolicy> policies;

  // Names of the roster and key callbacks in the order they ran. Policy calls are kept in
  // policy_calls and not here, so order checks cover only the exchanges.
  std::vector<std::string> events;
  // The admission and own address each snapshot request received.
  std::vector<std::pair<Admission, Json>> snapshot_calls;
  std::vector<RosterSnapshot> applied_rosters;
  std::vector<std::pair<std::string, std::string>> policy_calls;
  std::vector<KeyRecord> applied_keys;

  MeshCallbacks callbacks() {
    // The closures capture `this`, so the Recorder must outlive every admit or swap call that
    // holds these callbacks.
    MeshCallbacks cb;
    cb.roster_snapshot = std::make_shared<const MeshCallbacks::RosterSnapshotFn>(
        [this](const Admission& admission, const Json& own) {
          std::lock_guard lock(m);
          events.push_back("roster_snapshot");
          snapshot_calls.emplace_back(admission, own);
          return to_send;
        });
    cb.apply_roster = std::make_shared<const MeshCallbacks::ApplyRosterFn>(
        [this](std::vector<RosterEntry> members, std::vector<Tombstone> tombstones) {
          std::lock_guard lock(m);
          events.push_back("apply_roster");
          // The received lists are kept together as one snapshot, so a test can compare a whole
          // applied roster against the expected one.
          applied_rosters.push_back(RosterSnapshot{std::move(members), std::move(tombstones)});
        });
    cb.subnet_policy = std::make_shared<const MeshCallbacks::SubnetPolicyFn>(
        [this](std::string_view subnet, std::string_view peer) -> std::optional<SubnetPolicy> {
          std::lock_guard lock(m);
          policy_calls.emplace_back(std::string(subnet), std::string(peer));
          // The policy lookup goes by subnet alone. The peer argument is only recorded, which lets
          // check_pair confirm which key each side named.
          const auto it = policies.find(std::string(subnet));
          if (it == policies.end()) {
            return std::nullopt;
          }
          return it->second;
        });
    cb.apply_subnet_key = std::make_shared<const MeshCallbacks::ApplySubnetKeyFn>(
        [this](std::string_view name, std::span<const std::uint8_t> secret, std::uint64_t gen) {
          std::lock_guard lock(m);
          events.push_back("apply_subnet_key");
          // The secret is copied out of the span, because the span is only valid during the call.
          applied_keys.push_back(
              KeyRecord{std::string(name), Bytes(secret.begin(), secret.end()), gen});
        });
    return cb;
  }
};

// Two peers joined in memory; the first side dials, the second accepts.
struct MemoryLink {
  // Fills 1 and 2 match the identities over_quic binds and the keys check_pair turns into hex, so
  // both link kinds present the same peers.
  Identity dialer = identity_of(1);
  Identity acceptor = identity_of(2);
  // The two identities are declared before `conns`, so they are already built when their keys are
  // read here.
  std::pair<Connection, Connection> conns = qel::transport::memory_connection_pair(
      dialer.public_key().to_bytes(), acceptor.public_key().to_bytes(), kNetAlpn);
  Connection& dialer_conn() { return conns.first; }
  Connection& acceptor_conn() { return conns.second; }
  // The nonces stay zero; the scripts set them from the offers they exchange.
  Keys keys() const { return {dialer.public_key(), acceptor.public_key()}; }
};

// Two loopback QUIC endpoints with the dialer and acceptor identities, one connection between
// them, and `body` run on it; the endpoints close once the body is done.
using LinkBody = std::function<asio::awaitable<bool>(Connection& dialer, Connection& acceptor)>;

// Takes the first incoming connection, accepts it and completes its handshake. When no connection
// arrives at all, it reports Closed with the text "none".
asio::awaitable<std::expected<Connection, qel::transport::Error>> accept_one(
    qel::transport::Endpoint ep) {
  auto incoming = co_await ep.accept();
  if (!incoming) {
    co_return std::unexpected(qel::transport::Error{qel::transport::Error::Kind::Closed, "none"});
  }
  auto connecting = co_await incoming->accept();
  if (!connecting) {
    co_return std::unexpected(connecting.error());
  }
  co_return co_await connecting->handshake();
}

asio::awaitable<bool> over_quic(LinkBody body) {
  auto config = std::make_shared<qel::transport::TransportConfig>();
  // The idle timeout is longer than kHangBound, so a connection that waits quietly inside one run
  // is not closed for idling.
  config->keep_alive_interval = std::chrono::seconds(15);
  config->max_idle_timeout = std::chrono::seconds(60);
  // Each endpoint binds an ephemeral loopback port with relays disabled, so the connection can
  // only go directly over 127.0.0.1. Fill 1 is the dialer's identity and fill 2 the acceptor's,
  // matching MemoryLink.
  const auto bind = [&](std::uint8_t fill,
                        asio::any_io_executor ex) -> std::optional<qel::transport::Endpoint> {
    qel::transport::EndpointBuilder builder;
    builder.secret_key(identity_of(fill).secret_bytes())
        .alpns({kNetAlpn})
        .transport_config(config)
        .relay(qel::transport::RelayDisabled{});
    // An address that cannot be added gives nullopt without a failure message of its own; the
    // caller then returns false, which the test reports.
    if (!builder.add_ip_addr("127.0.0.1:0")) {
      return std::nullopt;
    }
    auto ep = builder.bind_now(ex);
    if (!ep) {
      ADD_FAILURE() << "bind: " << ep.error().debug();
      return std::nullopt;
    }
    return *ep;
  };
  const auto ex = co_await asio::this_coro::executor;
  auto dialer_ep = bind(1, ex);
  auto acceptor_ep = bind(2, ex);
  if (!dialer_ep || !acceptor_ep) {
    co_return false;
  }
  // Read after binding, so the address carries the port that was actually chosen.
  const qel::transport::EndpointAddr target = acceptor_ep->addr();
  auto accepting = accept_one(*acceptor_ep);
  auto dialing = dialer_ep->connect(target, kNetAlpn);
  // Accepting and dialing must progress together. Awaiting either one alone would wait forever for
  // the other.
  auto [accepted, dialed] = co_await (std::move(accepting) && std::move(dialing));
  bool ok = false;
  if (!accepted || !dialed) {
    ADD_FAILURE() << "loopback connection: "
                  << (accepted ? dialed.error().debug() : accepted.error().debug());
  } else {
    // The body's own result becomes the run's result. When the connection fails, ok stays false.
    ok = co_await body(*dialed, *accepted);
  }
  // Both endpoints close even when the body failed. Otherwise they would keep the context busy
  // until kHangBound.
  co_await dialer_ep->close();
  co_await acceptor_ep->close();
  co_return ok;
}

asio::awaitable<bool> over_memory(LinkBody body) {
  // The link lives in this coroutine's frame, so both connections outlive the body.
  MemoryLink link;
  co_return co_await body(link.dialer_conn(), link.acceptor_conn());
}

enum class LinkKind { Memory, Quic };

const char* link_name(LinkKind kind) {
  return kind == LinkKind::Memory ? "memory" : "loopback quic";
}

// Runs `body` on a fresh connection of the given kind; false when it did not run to its end.
bool run_linked(LinkKind kind, LinkBody body) {
  asio::io_context io;
  // A run that never ends leaves the optional empty, and value_or turns that into false.
  auto done = run_one(
      io, kind == LinkKind::Memory ? over_memory(std::move(body)) : over_quic(std::move(body)));
  return done.value_or(false);
}

// ---- frames ----------------------------------------------------------------------------------

TEST(SeedProofXIo, FrameReaderTakesLengthsFromOneToTheLimit) {
  struct Case {
    const char* name;
    Bytes stream;  // everything the writer sends before finishing
    std::size_t limit;
    std::optional<std::size_t> body_len;  // the frame read, or none
    Bytes left;                           // what a later read still finds on the stream
  };
  // The "exactly the limit" case takes a body of this size as the largest one accepted, and
  // too_big is one byte longer.
  const Bytes big(65536, 0x42);
  const Bytes too_big(65537, 0x43);
  // A refused length leaves its body on the stream. In "one above the limit", the 65537-byte body
  // stays unread and the next three bytes read are 0x43. With the limit at 8, a 9-byte body is
  // refused, and the first body byte, 1, is what a later read finds.
  const Case cases[] = {
      {"one byte", concat({frame(Bytes{7}), Bytes{9}}), SEEDPROOF_MAX_FRAME, 1, {9}},
      {"exactly the limit", frame(big), SEEDPROOF_MAX_FRAME, 65536, {}},
      {"one above the limit, body left unread",
       concat({frame(too_big)}),
       SEEDPROOF_MAX_FRAME,
       std::nullopt,
       {0x43, 0x43, 0x43}},
      {"zero length, next bytes left",
       Bytes{0, 0, 0, 0, 1, 2, 3},
       SEEDPROOF_MAX_FRAME,
       std::nullopt,
       {1, 2, 3}},
      {"largest length", Bytes{0xff, 0xff, 0xff, 0xff, 5}, SEEDPROOF_MAX_FRAME, std::nullopt, {5}},
      {"a smaller limit", concat({frame(Bytes(9, 1))}), 8, std::nullopt, {1}},
      {"body cut short", Bytes{0, 0, 0, 10, 1, 2, 3}, SEEDPROOF_MAX_FRAME, std::nullopt, {}},
      {"length cut short", Bytes{0, 0}, SEEDPROOF_MAX_FRAME, std::nullopt, {}},
      {"stream ends at once", Bytes{}, SEEDPROOF_MAX_FRAME, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // A window far below the frame size: the reader must take the body as it arrives.
    auto [send, recv] = qel::transport::memory_pipe(4096);
    // The writer finishes its half after writing, so cut-short streams end instead of leaving the
    // reader waiting.
    auto result = run_both(
        io,
        [](SendStream s, Bytes bytes) -> asio::awaitable<bool> {
          const bool ok = static_cast<bool>(co_await s.write_all(bytes));
          (void)s.finish();
          co_return ok;
        }(std::move(send), c.stream),
        [](RecvStream r, std::size_t limit,
           std::size_t left_len) -> asio::awaitable<std::pair<std::optional<Bytes>, Bytes>> {
          auto got = co_await read_lp_frame(r, limit);
          // The follow-up read takes exactly as many bytes as the case expects. A failed read
          // clears them, so the comparison shows the shortfall.
          Bytes left(left_len);
          if (left_len > 0 && !co_await r.read_exact(left)) {
            left.clear();
          }
          co_return std::pair{std::move(got), std::move(left)};
        }(std::move(recv), c.limit, c.left.size()));
    ASSERT_TRUE(result) << c.name;
    const auto& [got, left] = result->second;
    ASSERT_EQ(got.has_value(), c.body_len.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), *c.body_len) << c.name;
      // An accepted frame must equal the stream bytes that follow the 4-byte prefix.
      EXPECT_EQ(*got, Bytes(c.stream.begin() + 4, c.stream.begin() + 4 + *c.body_len)) << c.name;
    }
    EXPECT_EQ(left, c.left) << c.name;
  }
}

TEST(SeedProofXIo, FrameWriterSendsTheBigEndianLengthThenTheBody) {
  asio::io_context io;
  auto [send, recv] = qel::transport::memory_pipe();
  // Values 0 to 255 and then 0 to 43 once the cast wraps, so a misplaced byte changes the result.
  Bytes body(300);
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<std::uint8_t>(i);
  }
  auto result = run_both(
      io,
      [](SendStream s, Bytes b) -> asio::awaitable<std::pair<bool, bool>> {
        const bool first = co_await write_lp_frame(s, b);
        (void)s.finish();
        // Nothing can be written once the half is finished.
        const bool after_finish = co_await write_lp_frame(s, b);
        co_return std::pair{first, after_finish};
      }(std::move(send), body),
      [](RecvStream r) -> asio::awaitable<std::optional<Bytes>> {
        // 1000 bytes is enough room for the 304 bytes that should arrive: 4 of prefix and 300 of
        // body.
        auto all = co_await r.read_to_end(1000);
        co_return all ? std::optional<Bytes>(std::move(*all)) : std::nullopt;
      }(std::move(recv)));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->first.first);
  EXPECT_FALSE(result->first.second);
  ASSERT_TRUE(result->second);
  EXPECT_EQ(*result->second, concat({Bytes{0, 0, 1, 0x2c}, body}));

  // A peer that stopped reading makes the write fail.
  asio::io_context io2;
  auto [send2, recv2] = qel::transport::memory_pipe();
  // The receiving half is stopped before anything is written, so the write has nowhere to go.
  ASSERT_TRUE(recv2.stop(0));
  // run_one wraps the result in an optional, so this also fails if the write never returns.
  EXPECT_EQ(run_one(io2, write_lp_frame(send2, body)), false);
}

// ---- the offer and proof frames --------------------------------------------------------------

TEST(SeedProofXIo, AcceptorAnswersWithTheSortedCommonNames) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    std::vector<std::string> held;
    std::vector<std::string> agreed;
  };
  // In "byte order", B (0x42) sorts before a (0x61), and the two-byte name whose first byte is
  // 0xc3 sorts after every ASCII name. The comparison is on bytes, not on letters or case.
  const Case cases[] = {
      {"repeats sent back once", {"alpha", "beta", "beta"}, {"beta", "gamma"}, {"beta"}},
      {"sorted",
       {"zeta", "beta", "alpha", "beta"},
       {"alpha", "beta", "zeta"},
       {"alpha", "beta", "zeta"}},
      {"byte order, not letters",
       {"b", "\xc3\xa9", "B", "a"},
       {"a", "b", "B", "\xc3\xa9"},
       {"B", "a", "b", "\xc3\xa9"}},
      {"none in common", {"delta"}, {"beta"}, {}},
      {"nothing offered", {}, {"beta"}, {}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemoryLink link;
    std::vector<SubnetKey> table;
    for (const auto& name : c.held) {
      // The secret and generation play no part here, since no proof is ever sent.
      table.push_back(subnet_key(name, 1, 1));
    }
    auto result = run_both(
        io,
        admit(link.acceptor_conn(), link.acceptor.public_key(), Role::Acceptor, table, std::nullopt,
              Json()),
        [](Connection& conn, std::vector<std::string> offered,
           bool expect_end) -> asio::awaitable<std::pair<std::optional<SeedProofMsg>, bool>> {
          auto stream = co_await conn.open_bi();
          auto& [s, r] = *stream;
          const Bytes opening = frame_of(offer(new_nonce(), std::move(offered)));
          (void)co_await send_raw(s, opening);
          // The answer is read before any finish, because the acceptor sends it in reply to the
          // offer either way.
          auto answer = co_await next_msg(r);
          // With names in common the acceptor now waits for proofs: ending our
          // half releases it.
          if (!expect_end) {
            (void)s.finish();
          }
          // With no names in common, the acceptor has already finished after its answer. With
          // names in common, it finishes only after the finish above ends its wait.
          const bool finished = co_await ended(r);
          (void)s.finish();
          co_return std::pair{std::move(answer), finished};
        }(link.dialer_conn(), c.offered, c.agreed.empty()));
    ASSERT_TRUE(result) << c.name;
    const auto& [answer, finished] = result->second;
    ASSERT_TRUE(answer) << c.name;
    const auto* got = std::get_if<SeedProofMsg::Offer>(&answer->body);
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->subnets, c.agreed) << c.name;
    // The scripted dialer never sends proofs, so the acceptor admits nothing even when names
    // agree.
    EXPECT_EQ(result->first, std::nullopt) << c.name;
    if (c.agreed.empty()) {
      EXPECT_TRUE(finished) << c.name << ": the acceptor finishes its send half";
    }
  }
}

// The real dialer against a scripted acceptor that checks every proof it receives.
TEST(SeedProofXIo, DialerOffersItsWholeTableAndProvesEachAgreedSubnet) {
  asio::io_context io;
  MemoryLink link;
  // beta repeats: the offer carries both, the later entry is the one proved.
  const std::vector<SubnetKey> table = {subnet_key("alpha", 3, 3, {{2, 2}}),
                                        subnet_key("beta", 1, 1), subnet_key("beta", 5, 5)};
  struct Seen {
    std::vector<std::string> offered;
    std::vector<std::vector<ProofEntry>> proofs;
    bool all_verify = false;
    bool finished_after = false;
  };
  auto result = run_both(
      io,
      admit(link.dialer_conn(), link.dialer.public_key(), Role::Dialer, table, std::nullopt,
            Json()),
      [](Connection& conn, Keys k) -> asio::awaitable<Seen> {
        Seen seen;
        auto stream = co_await conn.accept_bi();
        auto& [s, r] = *stream;
        auto first = co_await next_msg(r);
        const auto& their = std::get<SeedProofMsg::Offer>(first->body);
        seen.offered = their.subnets;
        // The dialer's nonce is taken from its offer, and the acceptor's is chosen here. The tags
        // the dialer sends must verify under exactly these two values.
        k.dialer_nonce = their.nonce;
        k.acceptor_nonce = new_nonce();
        // Agreeing on alpha and beta means two proof frames follow, one per agreed subnet, in the
        // order of this answer.
        const Bytes answer = frame_of(offer(k.acceptor_nonce, {"alpha", "beta"}));
        (void)co_await send_raw(s, answer);
        for (int i = 0; i < 2; ++i) {
          auto msg = co_await next_msg(r);
          seen.proofs.push_back(std::get<SeedProofMsg::Proofs>(msg->body).entries);
        }
        // The current key's proof must come first and the previous key's proof second. beta is
        // proved only with secret 5, the later table entry.
        seen.all_verify = seen.proofs.size() == 2 && seen.proofs[0].size() == 2 &&
                          seen.proofs[1].size() == 1 &&
                          verifies(k, "alpha", secret_of(3), seen.proofs[0][0], Role::Dialer) &&
                          verifies(k, "alpha", secret_of(2), seen.proofs[0][1], Role::Dialer) &&
                          verifies(k, "beta", secret_of(5), seen.proofs[1][0], Role::Dialer);
        // Valid acceptor proofs for both subnets. That is why the dialer returns an admission of
        // alpha and beta.
        const Bytes own_proofs = concat(
            {frame_of(
                 proofs({ProofEntry{3, tag_for(k, "alpha", secret_of(3), 3, Role::Acceptor)}})),
             frame_of(
                 proofs({ProofEntry{5, tag_for(k, "beta", secret_of(5), 5, Role::Acceptor)}}))});
        (void)co_await send_raw(s, own_proofs);
        // Without callbacks the dialer sends nothing more and finishes.
        seen.finished_after = co_await ended(r);
        (void)s.finish();
        co_return seen;
      }(link.acceptor_conn(), link.keys()));
  ASSERT_TRUE(result);
  const Seen& seen = result->second;
  EXPECT_EQ(seen.offered, (std::vector<std::string>{"alpha", "beta", "beta"}));
  ASSERT_EQ(seen.proofs.size(), 2u);
  ASSERT_EQ(seen.proofs[0].size(), 2u) << "a subnet with a previous key proves both";
  EXPECT_EQ(seen.proofs[0][0].generation, 3u);
  EXPECT_EQ(seen.proofs[0][1].generation, 2u);
  ASSERT_EQ(seen.proofs[1].size(), 1u);
  EXPECT_EQ(seen.proofs[1][0].generation, 5u);
  EXPECT_TRUE(seen.all_verify);
  EXPECT_TRUE(seen.finished_after);
  EXPECT_EQ(result->first, (Admission{"alpha", "beta"}));
}

// A scripted dialer whose one proof of alpha is made in different ways.
TEST(SeedProofXIo, AcceptorAdmitsOnlyATagOfTheDialerRoleForItsContext) {
  // The entry proves alpha (secret 7, generation 4) unless a field says otherwise.
  struct Case {
    const char* name;
    bool admitted = false;
    std::uint64_t generation = 4;  // the one the entry claims
    Role role = Role::Dialer;      // whose label the tag is made with
    std::uint8_t secret = 7;
    bool swap_nonces = false;
    bool junk_first = false;  // an empty tag under the same generation stands before it
    bool no_entries = false;
  };
  const Case cases[] = {
      {.name = "dialer tag", .admitted = true},
      {.name = "tag made with the acceptor role label", .role = Role::Acceptor},
      {.name = "right tag under another generation", .generation = 5},
      {.name = "nonces swapped", .swap_nonces = true},
      {.name = "wrong secret", .secret = 8},
      {.name = "junk first, the proof second", .admitted = true, .junk_first = true},
      {.name = "no entries", .no_entries = true},
  };
  // `k` is taken by value, so swapping its nonces changes only the tag built here. The script
  // verifies the acceptor's answer with the unswapped keys.
  const auto entries_of = [](const Case& c, Keys k) {
    std::vector<ProofEntry> entries;
    if (c.no_entries) {
      return entries;
    }
    if (c.swap_nonces) {
      std::swap(k.dialer_nonce, k.acceptor_nonce);
    }
    if (c.junk_first) {
      // An entry with an empty tag, under the same claimed generation as the real proof.
      entries.push_back(ProofEntry{c.generation, {}});
    }
    // The tag is always made for generation 4, while the entry may claim another. With generation
    // 5, the acceptor derives a key for a generation it does not hold, and the proof fails.
    entries.push_back(
        ProofEntry{c.generation, tag_for(k, "alpha", secret_of(c.secret), 4, c.role)});
    return entries;
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemoryLink link;
    struct Seen {
      bool acceptor_tag_verifies = false;
      bool finished_after = false;
    };
    auto result = run_both(
        io,
        admit(link.acceptor_conn(), link.acceptor.public_key(), Role::Acceptor,
              {subnet_key("alpha", 7, 4)}, std::nullopt, Json()),
        [](Connection& conn, Keys k,
           std::function<std::vector<ProofEntry>(const Keys&)> proved) -> asio::awaitable<Seen> {
          Seen seen;
          auto stream = co_await conn.open_bi();
          auto& [s, r] = *stream;
          co_await open_with_offer(s, r, k, "alpha");
          const Bytes own = frame_of(proofs(proved(k)));
          (void)co_await send_raw(s, own);
          auto theirs = co_await next_msg(r);
          const auto& entries = std::get<SeedProofMsg::Proofs>(theirs->body).entries;
          // The acceptor's proof is checked against the real nonces, secret 7 and the acceptor
          // role, whatever the dialer sent.
          seen.acceptor_tag_verifies =
              entries.size() == 1 && verifies(k, "alpha", secret_of(7), entries[0], Role::Acceptor);
          seen.finished_after = co_await ended(r);
          (void)s.finish();
          co_return seen;
        }(link.dialer_conn(), link.keys(), [&](const Keys& k) { return entries_of(c, k); }));
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->first.has_value(), c.admitted) << c.name;
    if (c.admitted) {
      EXPECT_EQ(*result->first, Admission{"alpha"}) << c.name;
    }
    // The acceptor answers with its own proofs whatever the dialer's showed.
    EXPECT_TRUE(result->second.acceptor_tag_verifies) << c.name;
    EXPECT_TRUE(result->second.finished_after) << c.name;
  }
}

// A peer that breaks the sequence, against each role: the admission ends with none and never
// waits for more.
TEST(SeedProofXIo, AFrameOutOfSequenceEndsTheAdmission) {
  enum class Step { Offer, Proofs };
  struct Case {
    const char* name;
    Step step;   // where the peer goes wrong
    Bytes sent;  // what it sends there; it then finishes its send half
  };
  // These sequences end before any tag is made, so the nonce's value plays no part.
  const Nonce n{};
  // Bytes{0, 1, 0, 1} declares 65537 bytes, one more than the largest body the reader test
  // accepts.
  const Case cases[] = {
      {"proofs where the offer is expected", Step::Offer, frame_of(proofs({}))},
      {"length 0 where the offer is expected", Step::Offer, Bytes{0, 0, 0, 0}},
      {"length above the limit", Step::Offer, Bytes{0, 1, 0, 1}},
      {"undecodable offer", Step::Offer, frame(Bytes{9, 1, 2})},
      {"offer cut short", Step::Offer, cut_short(frame_of(offer(n, {"alpha"})), 2)},
      {"nothing at all", Step::Offer, Bytes{}},
      {"offer where proofs are expected", Step::Proofs, frame_of(offer(n, {"alpha"}))},
      {"proofs with three entries", Step::Proofs,
       frame(concat({Bytes{3, 0, 0, 0, 3}, Bytes(120, 0)}))},
      {"stream ends before the proofs", Step::Proofs, Bytes{}},
  };
  // Every case runs once against the real dialer and once against the real acceptor.
  for (const Role role : {Role::Dialer, Role::Acceptor}) {
    for (const auto& c : cases) {
      const std::string what =
          std::string(role == Role::Dialer ? "dialer: " : "acceptor: ") + c.name;
      asio::io_context io;
      MemoryLink link;
      const bool dialing = role == Role::Dialer;
      Connection& own = dialing ? link.dialer_conn() : link.acceptor_conn();
      Connection& peer = dialing ? link.acceptor_conn() : link.dialer_conn();
      const PublicKey own_key = dialing ? link.dialer.public_key() : link.acceptor.public_key();
      auto result =
          run_both(io, admit(own, own_key, role, {subnet_key("alpha", 1, 1)}, std::nullopt, Json()),
                   [](Connection& conn, bool peer_accepts, Case each) -> asio::awaitable<bool> {
                     auto stream = co_await peer_stream(conn, peer_accepts);
                     if (!stream) {
                       co_return false;
                     }
                     auto& [s, r] = *stream;
                     // The peer accepts when the code under test dials. It reads the dialer's
                     // offer, then either answers it at the proof step or sends the faulty bytes
                     // in place of an answer.
                     if (peer_accepts) {
                       // The dialer speaks first; its offer is read and, at the proof step,
                       // answered.
                       (void)co_await next_frame(r);
                       if (each.step == Step::Proofs) {
                         const Bytes opening = alpha_offer();
                         (void)co_await send_raw(s, opening);
                         (void)co_await next_frame(r);
                       }
                     } else if (each.step == Step::Proofs) {
                       const Bytes opening = alpha_offer();
                       (void)co_await send_raw(s, opening);
                       (void)co_await next_frame(r);
                     }
                     (void)co_await send_raw(s, each.sent);
                     (void)s.finish();
                     // The peer holds the stream until the code under test drops it, so the run
                     // shows that the admission ends without waiting for more.
                     co_await drain(r);
                     co_return true;
                   }(peer, dialing, c));
      ASSERT_TRUE(result) << what;
      // The admission must be absent, not empty, in every case and both roles.
      EXPECT_EQ(result->first, std::nullopt) << what;
    }
  }
}

// A peer whose transport answers every keep-alive but which says nothing more after half a
// length prefix: the admission ends at its time limit in both roles, even with callbacks.
TEST(SeedProofXIo, ASilentPeerEndsTheAdmissionAtItsTimeLimit) {
  for (const Role role : {Role::Dialer, Role::Acceptor}) {
    SCOPED_TRACE(role == Role::Dialer ? "dialer" : "acceptor");
    asio::io_context io;
    MemoryLink link;
    const bool dialing = role == Role::Dialer;
    Connection& own = dialing ? link.dialer_conn() : link.acceptor_conn();
    Connection& peer = dialing ? link.acceptor_conn() : link.dialer_conn();
    const PublicKey own_key = dialing ? link.dialer.public_key() : link.acceptor.public_key();
    Recorder recorder;
    const auto started = std::chrono::steady_clock::now();
    auto result = run_both(io,
                           admit(own, own_key, role, {subnet_key("alpha", 1, 1)},
                                 recorder.callbacks(), Json(), std::chrono::milliseconds(300)),
                           [](Connection& conn, bool peer_accepts) -> asio::awaitable<bool> {
                             auto stream = co_await peer_stream(conn, peer_accepts);
                             if (!stream) {
                               co_return false;
                             }
                             auto& [s, r] = *stream;
                             if (peer_accepts) {
                               (void)co_await next_frame(r);
                             }
                             // Two bytes of the four-byte prefix, so the reader under test waits
                             // for the rest.
                             const Bytes half_prefix{0, 0};
                             (void)co_await send_raw(s, half_prefix);
                             // Silent from here on, until the other side lets go of the stream.
                             co_await drain(r);
                             co_return true;
                           }(peer, dialing));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, std::nullopt);
    // Ten seconds is well above the 300 ms limit and well below kHangBound, so only a limit that
    // actually fires passes this check.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

TEST(SeedProofXIo, DialerGivesUpOnAnEmptyOrForeignAgreedList) {
  struct Case {
    const char* name;
    std::vector<std::string> agreed;
  };
  const Case cases[] = {
      {"empty", {}},
      {"a name the dialer does not hold", {"alpha", "omega"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemoryLink link;
    auto result =
        run_both(io,
                 admit(link.dialer_conn(), link.dialer.public_key(), Role::Dialer,
                       {subnet_key("alpha", 1, 1)}, std::nullopt, Json()),
                 [](Connection& conn, std::vector<std::string> agreed) -> asio::awaitable<bool> {
                   auto stream = co_await conn.accept_bi();
                   auto& [s, r] = *stream;
                   (void)co_await next_frame(r);
                   // The dialer holds only alpha, so "omega" in the answer is a name it does not
                   // hold.
                   const Bytes answer = frame_of(offer(new_nonce(), std::move(agreed)));
                   (void)co_await send_raw(s, answer);
                   // No proofs follow: the dialer finishes its send half right away.
                   const bool finished = co_await ended(r);
                   (void)s.finish();
                   co_return finished;
                 }(link.acceptor_conn(), c.agreed));
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->first, std::nullopt) << c.name;
    // True means the dialer finished its send half without sending any proof frame.
    EXPECT_TRUE(result->second) << c.name;
  }
}

TEST(SeedProofXIo, PeerIdThatIsNoKeyEndsTheAdmissionInBothRoles) {
  // y = 7 has no x on the curve.
  qel::transport::EndpointId bogus{};
  bogus[0] = 7;
  ASSERT_FALSE(PublicKey::from_bytes(bogus));
  for (const Role role : {Role::Dialer, Role::Acceptor}) {
    asio::io_context io;
    const Identity own = identity_of(1);
    // The memory pair reports the bogus id as the peer, so admit has to turn it into a key before
    // anything else.
    auto [mine, theirs] =
        qel::transport::memory_connection_pair(own.public_key().to_bytes(), bogus, kNetAlpn);
    // Neither opens nor waits for a stream: it ends at once.
    auto got = run_one(
        io, admit(mine, own.public_key(), role, {subnet_key("alpha", 1, 1)}, std::nullopt, Json()));
    ASSERT_TRUE(got);
    // The outer optional shows the run ended; the inner one must be absent.
    EXPECT_EQ(*got, std::nullopt);
  }
}

// ---- both real roles against each other ------------------------------------------------------

struct PeerSide {
  std::vector<SubnetKey> table;
  bool callbacks = false;
  std::map<std::string, SubnetPolicy> policies;
};

PeerSide side(std::vector<SubnetKey> table, bool callbacks = false,
              std::map<std::string, SubnetPolicy> policies = {}) {
  return PeerSide{std::move(table), callbacks, std::move(policies)};
}

// The expected outcome of one pairing. An absent admission means the admission failed, while a
// present empty one means it ended with no subnets admitted.
struct PairCase {
  const char* name;
  PeerSide dialer;
  PeerSide acceptor;
  std::optional<Admission> dialer_result;
  std::optional<Admission> acceptor_result;
  std::vector<KeyRecord> dialer_keys;    // what the dialer's apply_subnet_key received
  std::vector<KeyRecord> acceptor_keys;  // and the acceptor's
};

std::vector<PairCase> pair_cases() {
  // Builds the expected record from a secret fill, matching the secret subnet_key gave the sender.
  const auto rec = [](std::string name, std::uint8_t secret, std::uint64_t gen) {
    return KeyRecord{std::move(name), secret_of(secret), gen};
  };
  using P = SubnetPolicy;
  // In "dialer one generation behind", the acceptor accepts the dialer's generation 1 proof on its
  // previous key. It leaves s out of its admission, so the admission is present but empty, and
  // sends the record s, secret 2, generation 2. Under CurrentOnly, the same previous-key proof
  // yields no admission and no record.
  return {
      {"same generation",
       side({subnet_key("alpha", 1, 1), subnet_key("beta", 2, 7)}),
       side({subnet_key("beta", 2, 7), subnet_key("alpha", 1, 1)}),
       Admission{"alpha", "beta"},
       Admission{"alpha", "beta"},
       {},
       {}},
      {"repeated name: the later entry counts",
       side({subnet_key("alpha", 1, 1), subnet_key("beta", 9, 1), subnet_key("beta", 2, 1)}),
       side({subnet_key("beta", 2, 1), subnet_key("gamma", 3, 1)}),
       Admission{"beta"},
       Admission{"beta"},
       {},
       {}},
      {"nothing in common",
       side({subnet_key("alpha", 1, 1)}),
       side({subnet_key("beta", 1, 1)}),
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"same generation, other secret",
       side({subnet_key("alpha", 1, 1)}),
       side({subnet_key("alpha", 2, 1)}),
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"dialer one generation behind",
       side({subnet_key("s", 1, 1)}, true),
       side({subnet_key("s", 2, 2, {{1, 1}})}, true),
       Admission{"s"},
       Admission{},
       {rec("s", 2, 2)},
       {}},
      {"acceptor one generation behind",
       side({subnet_key("s", 2, 2, {{1, 1}})}, true),
       side({subnet_key("s", 1, 1)}, true),
       Admission{},
       Admission{"s"},
       {},
       {rec("s", 2, 2)}},
      {"a peer behind is refused under CurrentOnly",
       side({subnet_key("s", 2, 2, {{1, 1}})}, true, {{"s", P::CurrentOnly}}),
       side({subnet_key("s", 1, 1)}, true),
       std::nullopt,
       Admission{"s"},
       {},
       {}},
      {"Refuse despite a correct proof",
       side({subnet_key("s", 1, 1)}, true),
       side({subnet_key("s", 1, 1)}, true, {{"s", P::Refuse}}),
       Admission{"s"},
       std::nullopt,
       {},
       {}},
      {"one subnet current, one behind",
       side({subnet_key("alpha", 1, 1), subnet_key("beta", 4, 4, {{3, 3}})}, true),
       side({subnet_key("alpha", 1, 1), subnet_key("beta", 3, 3)}, true),
       Admission{"alpha"},
       Admission{"alpha", "beta"},
       {},
       {rec("beta", 4, 4)}},
      {"only the acceptor has callbacks",
       side({subnet_key("s", 1, 1)}),
       side({subnet_key("s", 2, 2, {{1, 1}})}, true),
       Admission{"s"},
       Admission{},
       {},
       {}},
  };
}

struct PairOutcome {
  std::optional<Admission> dialer;
  std::optional<Admission> acceptor;
};

asio::awaitable<PairOutcome> run_pair(Connection& dialer_conn, Connection& acceptor_conn,
                                      PublicKey dialer_key, PublicKey acceptor_key,
                                      const PairCase& c, Recorder& dialer_rec,
                                      Recorder& acceptor_rec) {
  // The policies are set before admit starts, because subnet_policy reads the map when it is
  // called.
  dialer_rec.policies = c.dialer.policies;
  acceptor_rec.policies = c.acceptor.policies;
  // A side without callbacks runs admit with nullopt and so takes no part in the snapshot or key
  // exchanges.
  const auto cb = [](const PeerSide& side, Recorder& r) -> std::optional<MeshCallbacks> {
    if (!side.callbacks) {
      return std::nullopt;
    }
    return r.callbacks();
  };
  // The two own addresses differ, so each snapshot request shows which side passed which address.
  auto dialing = admit(dialer_conn, dialer_key, Role::Dialer, c.dialer.table,
                       cb(c.dialer, dialer_rec), Json("dialer-addr"));
  auto accepting = admit(acceptor_conn, acceptor_key, Role::Acceptor, c.acceptor.table,
                         cb(c.acceptor, acceptor_rec), Json("acceptor-addr"));
  // Both admissions run at once on the same executor; each needs the other's frames to progress.
  auto [d, a] = co_await (std::move(dialing) && std::move(accepting));
  co_return PairOutcome{std::move(d), std::move(a)};
}

void check_pair(const PairCase& c, const PairOutcome& got, const Recorder& dialer_rec,
                const Recorder& acceptor_rec, const std::string& transport) {
  const std::string what = transport + ": " + c.name;
  EXPECT_EQ(got.dialer, c.dialer_result) << what;
  EXPECT_EQ(got.acceptor, c.acceptor_result) << what;
  EXPECT_EQ(dialer_rec.applied_keys, c.dialer_keys) << what;
  EXPECT_EQ(acceptor_rec.applied_keys, c.acceptor_keys) << what;
  // Each side with callbacks asks its policy once per agreed subnet, naming the peer.
  const auto peer_hex = [](std::uint8_t fill) {
    return qel::identity::public_key_hex(identity_of(fill).public_key());
  };
  // The cases give at most one policy per side, so a side that has one must show exactly one call,
  // naming the dialer (fill 1) or the acceptor (fill 2) as the peer.
  for (const auto& [name, policy] : c.acceptor.policies) {
    EXPECT_EQ(acceptor_rec.policy_calls,
              (std::vector<std::pair<std::string, std::string>>{{name, peer_hex(1)}}))
        << what;
  }
  for (const auto& [name, policy] : c.dialer.policies) {
    EXPECT_EQ(dialer_rec.policy_calls,
              (std::vector<std::pair<std::string, std::string>>{{name, peer_hex(2)}}))
        << what;
  }
  // Only "only the acceptor has callbacks" matches this condition.
  if (c.acceptor.callbacks && !c.dialer.callbacks) {
    // The dialer took no part: nothing arrives, yet the acceptor still sends its snapshot.
    EXPECT_TRUE(acceptor_rec.applied_rosters.empty()) << what;
    EXPECT_EQ(acceptor_rec.snapshot_calls.size(), 1u) << what;
  }
}

void admission_outcomes(LinkKind kind) {
  for (const auto& c : pair_cases()) {
    Recorder dialer_rec;
    Recorder acceptor_rec;
    PairOutcome got;
    // The lambda captures the outcome and both recorders by reference. That holds because
    // run_linked returns only after the run has ended.
    const bool ran = run_linked(kind, [&](Connection& d, Connection& a) -> asio::awaitable<bool> {
      // These are the same fills the link uses, so each side's own key matches the connection it
      // is given.
      const PublicKey dk = identity_of(1).public_key();
      const PublicKey ak = identity_of(2).public_key();
      got = co_await run_pair(d, a, dk, ak, c, dialer_rec, acceptor_rec);
      co_return true;
    });
    ASSERT_TRUE(ran) << link_name(kind) << ": " << c.name;
    check_pair(c, got, dialer_rec, acceptor_rec, link_name(kind));
  }
}

TEST(SeedProofXIo, AdmissionOutcomesBetweenBothRolesInMemory) {
  admission_outcomes(LinkKind::Memory);
}

TEST(SeedProofXIo, AdmissionOutcomesBetweenBothRolesOverLoopbackQuic) {
  admission_outcomes(LinkKind::Quic);
}

// ---- the roster snapshot and key record exchanges --------------------------------------------

RosterEntry member(std::string pubkey, std::string subnet, std::optional<Json> address = {}) {
  // Every field except the key, subnet and address is fixed, so entries differ only where the
  // filtering looks.
  return RosterEntry{std::move(pubkey),  std::move(subnet), "label", "mid",
                     std::move(address), "1700000000",      2};
}

void roster_exchange(LinkKind kind) {
  SCOPED_TRACE(link_name(kind));
  Recorder dialer_rec;
  Recorder acceptor_rec;
  // alpha: both current. beta: the acceptor is one generation behind. gamma: both current, but
  // the acceptor refuses it. delta: only the dialer holds it.
  const std::vector<SubnetKey> dialer_table = {
      subnet_key("alpha", 1, 1), subnet_key("beta", 4, 4, {{3, 3}}), subnet_key("gamma", 5, 1),
      subnet_key("delta", 6, 1)};
  const std::vector<SubnetKey> acceptor_table = {
      subnet_key("alpha", 1, 1), subnet_key("beta", 3, 3), subnet_key("gamma", 5, 1)};
  acceptor_rec.policies = {{"gamma", SubnetPolicy::Refuse}};
  // One member and one tombstone per subnet, so each subnet a side keeps or drops shows up in both
  // lists. The alpha member carries an object address, the beta member a present null, and the
  // others no address at all.
  const auto everything = [](const std::string& who) {
    return RosterSnapshot{
        {member(who + "-a", "alpha", Json::parse(R"({"id":"x","addrs":[]})")),
         member(who + "-b", "beta", Json()), member(who + "-g", "gamma"),
         member(who + "-d", "delta")},
        {Tombstone{who + "-ta", "alpha", "1"}, Tombstone{who + "-tb", "beta", "2"},
         Tombstone{who + "-tg", "gamma", "3"}, Tombstone{who + "-td", "delta", "4"}}};
  };
  dialer_rec.to_send = everything("d");
  acceptor_rec.to_send = everything("a");

  PairOutcome got;
  const bool ran = run_linked(kind, [&](Connection& dc, Connection& ac) -> asio::awaitable<bool> {
    const PublicKey dk = identity_of(1).public_key();
    const PublicKey ak = identity_of(2).public_key();
    auto dialing =
        admit(dc, dk, Role::Dialer, dialer_table, dialer_rec.callbacks(), Json("dialer-addr"));
    auto accepting = admit(ac, ak, Role::Acceptor, acceptor_table, acceptor_rec.callbacks(),
                           Json("acceptor-addr"));
    auto [d, a] = co_await (std::move(dialing) && std::move(accepting));
    got = PairOutcome{std::move(d), std::move(a)};
    co_return true;
  });
  ASSERT_TRUE(ran);
  // The dialer admits alpha and gamma, which the acceptor proved on current keys. Beta, proved
  // only on the previous key, is left out, and delta was never agreed. The acceptor admits alpha
  // and beta but refuses gamma by policy.
  EXPECT_EQ(got.dialer, (Admission{"alpha", "gamma"}));
  EXPECT_EQ(got.acceptor, (Admission{"alpha", "beta"}));

  // Each side's snapshot is asked for with its own view of the peer and its own address.
  ASSERT_EQ(dialer_rec.snapshot_calls.size(), 1u);
  EXPECT_EQ(dialer_rec.snapshot_calls[0].first, (Admission{"alpha", "gamma"}));
  EXPECT_EQ(dialer_rec.snapshot_calls[0].second, Json("dialer-addr"));
  ASSERT_EQ(acceptor_rec.snapshot_calls.size(), 1u);
  EXPECT_EQ(acceptor_rec.snapshot_calls[0].first, (Admission{"alpha", "beta"}));
  EXPECT_EQ(acceptor_rec.snapshot_calls[0].second, Json("acceptor-addr"));

  // The acceptor drops the refused gamma and the unagreed delta.
  ASSERT_EQ(acceptor_rec.applied_rosters.size(), 1u);
  const RosterSnapshot& at_acceptor = acceptor_rec.applied_rosters[0];
  // Indexes 0 and 1 are the dialer's alpha and beta entries.
  EXPECT_EQ(at_acceptor.members, (std::vector<RosterEntry>{dialer_rec.to_send.members[0],
                                                           dialer_rec.to_send.members[1]}));
  EXPECT_EQ(at_acceptor.tombstones, (std::vector<Tombstone>{dialer_rec.to_send.tombstones[0],
                                                            dialer_rec.to_send.tombstones[1]}));
  // The address forms survive the trip: an object, a present null, and none.
  EXPECT_EQ(at_acceptor.members[1].address, std::optional<Json>(Json()));

  // The dialer keeps beta, proved only on the previous key, and drops delta.
  ASSERT_EQ(dialer_rec.applied_rosters.size(), 1u);
  const RosterSnapshot& at_dialer = dialer_rec.applied_rosters[0];
  // Indexes 0 to 2 are the acceptor's alpha, beta and gamma entries. Gamma is kept here because
  // the refusal was the acceptor's own policy, not the dialer's.
  EXPECT_EQ(at_dialer.members, (std::vector<RosterEntry>{acceptor_rec.to_send.members[0],
                                                         acceptor_rec.to_send.members[1],
                                                         acceptor_rec.to_send.members[2]}));
  EXPECT_EQ(at_dialer.tombstones, (std::vector<Tombstone>{acceptor_rec.to_send.tombstones[0],
                                                          acceptor_rec.to_send.tombstones[1],
                                                          acceptor_rec.to_send.tombstones[2]}));
  EXPECT_EQ(at_dialer.members[2].address, std::nullopt);

  // The peer behind on beta gets the current secret and generation; the dialer, proved current
  // everywhere, gets nothing.
  EXPECT_EQ(acceptor_rec.applied_keys, (std::vector<KeyRecord>{{"beta", secret_of(4), 4}}));
  EXPECT_TRUE(dialer_rec.applied_keys.empty());

  // The acceptor applies the dialer's snapshot before producing its own; snapshots come before
  // key records on both sides.
  EXPECT_EQ(acceptor_rec.events,
            (std::vector<std::string>{"apply_roster", "roster_snapshot", "apply_subnet_key"}));
  EXPECT_EQ(dialer_rec.events, (std::vector<std::string>{"roster_snapshot", "apply_roster"}));
}

TEST(SeedProofXIo, RosterSnapshotsReachOnlyTheSubnetsThePeerProvedInMemory) {
  roster_exchange(LinkKind::Memory);
}

TEST(SeedProofXIo, RosterSnapshotsReachOnlyTheSubnetsThePeerProvedOverLoopbackQuic) {
  roster_exchange(LinkKind::Quic);
}

// A scripted dialer without callbacks, against an acceptor that has them: after the proofs the
// dialer finishes, and the acceptor still sends its snapshot and its key records.
TEST(SeedProofXIo, AcceptorWithCallbacksStillSendsWhenTheDialerSendsNothing) {
  asio::io_context io;
  MemoryLink link;
  Recorder rec;
  rec.to_send = RosterSnapshot{{member("k1", "s")}, {Tombstone{"k2", "s", "9"}}};
  struct Seen {
    std::optional<RosterSnapshot> snapshot;
    std::optional<Bytes> records;
    bool finished_after = false;
  };
  auto result = run_both(
      io,
      admit(link.acceptor_conn(), link.acceptor.public_key(), Role::Acceptor,
            {subnet_key("s", 2, 2, {{1, 1}})}, rec.callbacks(), Json()),
      [](Connection& conn, Keys k) -> asio::awaitable<Seen> {
        Seen seen;
        auto stream = co_await conn.open_bi();
        auto& [s, r] = *stream;
        co_await open_with_offer(s, r, k, "s");
        // Proves generation 1 only: one generation behind the acceptor.
        const Bytes behind =
            frame_of(proofs({ProofEntry{1, tag_for(k, "s", secret_of(1), 1, Role::Dialer)}}));
        (void)co_await send_raw(s, behind);
        (void)s.finish();
        (void)co_await next_frame(r);
        if (auto body = co_await next_frame(r)) {
          seen.snapshot = decode_roster_snapshot(*body);
        }
        seen.records = co_await next_frame(r);
        seen.finished_after = co_await ended(r);
        co_return seen;
      }(link.dialer_conn(), link.keys()));
  ASSERT_TRUE(result);
  // The proof is on the previous key only, so the acceptor returns a present but empty admission
  // while still sending the current key.
  EXPECT_EQ(result->first, Admission{});
  EXPECT_EQ(result->second.snapshot, rec.to_send);
  const Bytes expected_records = encode_record_list(std::vector<KeyRecord>{{"s", secret_of(2), 2}});
  EXPECT_EQ(result->second.records, expected_records);
  EXPECT_TRUE(result->second.finished_after);
  // The dialer finished right after its proofs, so nothing reached the acceptor's apply callbacks.
  EXPECT_TRUE(rec.applied_rosters.empty());
  EXPECT_TRUE(rec.applied_keys.empty());
}

// The exchanges on their own, over two pipes: what arrives is applied whole or not at all.
struct Pipes {
  std::pair<SendStream, RecvStream> to_peer = qel::transport::memory_pipe();
  std::pair<SendStream, RecvStream> from_peer = qel::transport::memory_pipe();
};

TEST(SeedProofXIo, ReceivedSnapshotsAreFilteredOrDroppedWhole) {
  // The first list holds the subnets proved only on a previous key, the second those proved on a
  // current one. Entries of either kind are kept, and gamma, proved on neither, is dropped.
  const Verification proven{{"beta"}, {"alpha"}};
  const RosterSnapshot sent{{member("k1", "alpha"), member("k2", "gamma"), member("k3", "beta")},
                            {Tombstone{"t1", "gamma", "1"}, Tombstone{"t2", "beta", "2"}}};
  const Bytes good = encode_roster_snapshot(sent.members, sent.tombstones);
  const RosterSnapshot kept{{member("k1", "alpha"), member("k3", "beta")},
                            {Tombstone{"t2", "beta", "2"}}};
  struct Case {
    const char* name;
    Bytes incoming;
    std::optional<RosterSnapshot> applied;
  };
  // "two empty lists" must apply as an empty snapshot, not be dropped. A stray trailing byte or a
  // short body drops the whole snapshot, including its valid alpha and beta entries.
  const Case cases[] = {
      {"entries of unproved subnets dropped", frame(good), kept},
      {"two empty lists", frame(Bytes(8, 0)), RosterSnapshot{}},
      {"a stray byte after the last tombstone", frame(concat({good, Bytes{0}})), std::nullopt},
      {"cut short", frame(cut_short(good, 1)), std::nullopt},
      {"length 0", Bytes{0, 0, 0, 0}, std::nullopt},
      {"stream ends", Bytes{}, std::nullopt},
  };
  for (const Role role : {Role::Dialer, Role::Acceptor}) {
    for (const auto& c : cases) {
      const std::string what =
          std::string(role == Role::Dialer ? "dialer: " : "acceptor: ") + c.name;
      asio::io_context io;
      Pipes p;
      Recorder rec;
      rec.to_send = RosterSnapshot{{member("own", "alpha")}, {}};
      const std::optional<MeshCallbacks> cb = rec.callbacks();
      auto result = run_both(
          io,
          [](Pipes& pipes, Role r, const std::optional<MeshCallbacks>& callbacks,
             const Verification& peer) -> asio::awaitable<bool> {
            // The script writes first and finishes, so the exchange below reads the incoming
            // frame, or the end, in both roles.
            co_await swap_roster(pipes.to_peer.first, pipes.from_peer.second, r, callbacks,
                                 kNoAddress, peer);
            (void)pipes.to_peer.first.finish();
            co_return true;
          }(p, role, cb, proven),
          [](Pipes& pipes, Bytes incoming) -> asio::awaitable<std::optional<Bytes>> {
            (void)co_await pipes.from_peer.first.write_all(incoming);
            (void)pipes.from_peer.first.finish();
            co_return co_await next_frame(pipes.to_peer.second);
          }(p, c.incoming));
      ASSERT_TRUE(result) << what;
      if (c.applied) {
        ASSERT_EQ(rec.applied_rosters.size(), 1u) << what;
        EXPECT_EQ(rec.applied_rosters[0], *c.applied) << what;
      } else {
        EXPECT_TRUE(rec.applied_rosters.empty()) << what;
      }
      // The own snapshot goes out either way.
      ASSERT_TRUE(result->second) << what;
      EXPECT_EQ(decode_roster_snapshot(*result->second), rec.to_send) << what;
    }
  }
}

TEST(SeedProofXIo, ReceivedKeyRecordsAreFilteredOrDroppedWhole) {
  const Verification proven{{"beta"}, {"alpha"}};
  const std::vector<KeyRecord> sent = {
      {"gamma", {1}, 1}, {"beta", {2, 2}, 2}, {"alpha", {3}, 3}, {"delta", {4}, 4}};
  const Bytes good = encode_record_list(sent);
  struct Case {
    const char* name;
    Bytes incoming;
    std::vector<KeyRecord> applied;
  };
  // Received records are kept in the order they arrived, minus gamma and delta. A count of 5 ahead
  // of the four records that follow drops the whole list.
  const Case cases[] = {
      {"records of unproved subnets dropped",
       frame(good),
       {{"beta", {2, 2}, 2}, {"alpha", {3}, 3}}},
      {"empty list", frame(Bytes(4, 0)), {}},
      {"a stray byte", frame(concat({good, Bytes{0}})), {}},
      {"count above what follows",
       frame(concat({Bytes{0, 0, 0, 5}, Bytes(good.begin() + 4, good.end())})),
       {}},
      {"stream ends", Bytes{}, {}},
  };
  // The own list: the current secret of every previous-key subnet found in the name map.
  const NameMap names = name_map(std::vector<SubnetKey>{subnet_key("beta", 8, 8, {{7, 7}})});
  // Only beta has a previous key in this table, so the own list is its current secret 8 at
  // generation 8.
  const Bytes own = encode_record_list(std::vector<KeyRecord>{{"beta", secret_of(8), 8}});
  for (const Role role : {Role::Dialer, Role::Acceptor}) {
    for (const auto& c : cases) {
      const std::string what =
          std::string(role == Role::Dialer ? "dialer: " : "acceptor: ") + c.name;
      asio::io_context io;
      Pipes p;
      Recorder rec;
      const std::optional<MeshCallbacks> cb = rec.callbacks();
      auto result = run_both(
          io,
          [](Pipes& pipes, Role r, const std::optional<MeshCallbacks>& callbacks, const NameMap& nm,
             const Verification& peer) -> asio::awaitable<bool> {
            co_await swap_records(pipes.to_peer.first, pipes.from_peer.second, r, callbacks, nm,
                                  peer);
            (void)pipes.to_peer.first.finish();
            co_return true;
          }(p, role, cb, names, proven),
          [](Pipes& pipes, Bytes incoming) -> asio::awaitable<std::optional<Bytes>> {
            (void)co_await pipes.from_peer.first.write_all(incoming);
            (void)pipes.from_peer.first.finish();
            co_return co_await next_frame(pipes.to_peer.second);
          }(p, c.incoming));
      ASSERT_TRUE(result) << what;
      EXPECT_EQ(rec.applied_keys, c.applied) << what;
      // The own list goes out in every case and in both roles, whatever arrived.
      EXPECT_EQ(result->second, own) << what;
    }
  }
}

TEST(SeedProofXIo, ExchangesWithoutCallbacksSendAndReadNothing) {
  asio::io_context io;
  Pipes p;
  // A valid snapshot frame of two empty lists, left on the stream to show that nothing reads it.
  const Bytes waiting = frame(Bytes(8, 0));
  auto result = run_both(
      io,
      [](Pipes& pipes) -> asio::awaitable<bool> {
        const NameMap names = name_map(std::vector<SubnetKey>{subnet_key("beta", 1, 1)});
        const std::vector<std::string> prev = {"beta"};
        auto& s = pipes.to_peer.first;
        auto& r = pipes.from_peer.second;
        const std::optional<MeshCallbacks> none;
        const Verification proven{prev, {}};
        // With no callbacks, all four exchanges must neither write nor read, in both roles.
        co_await swap_roster(s, r, Role::Dialer, none, kNoAddress, proven);
        co_await swap_roster(s, r, Role::Acceptor, none, kNoAddress, proven);
        co_await swap_records(s, r, Role::Dialer, none, names, proven);
        co_await swap_records(s, r, Role::Acceptor, none, names, proven);
        (void)s.finish();
        // The frame offered to them is still unread.
        auto left = co_await next_frame(r);
        // The frame is still readable only if none of the four calls consumed it.
        co_return left.has_value();
      }(p),
      [](Pipes& pipes, Bytes offered) -> asio::awaitable<bool> {
        (void)co_await pipes.from_peer.first.write_all(offered);
        (void)pipes.from_peer.first.finish();
        // The script sees a clean end, so nothing was written before the finish.
        co_return co_await ended(pipes.to_peer.second);
      }(p, waiting));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->first);
  EXPECT_TRUE(result->second);
}

TEST(SeedProofXIo, DialerSkipsTheReadWhenItsWriteFails) {
  asio::io_context io;
  Pipes p;
  Recorder rec;
  const std::optional<MeshCallbacks> cb = rec.callbacks();
  // The peer's receiving half is stopped, so the first write made by the exchanges fails.
  ASSERT_TRUE(p.to_peer.second.stop(0));
  const Admission admission = {"alpha"};
  auto done = run_one(io,
                      [](Pipes& pipes, const std::optional<MeshCallbacks>& callbacks,
                         const Admission& adm) -> asio::awaitable<bool> {
                        const std::vector<KeyRecord> records = {{"alpha", {1}, 1}};
                        // A valid snapshot and a valid record list wait on the stream, so a read
                        // would have found them.
                        const Bytes valid = concat({frame(encode_roster_snapshot({}, {})),
                                                    frame(encode_record_list(records))});
                        (void)co_await pipes.from_peer.first.write_all(valid);
                        const NameMap names;
                        // Alpha is proved current, so the records would have been kept had they
                        // been read.
                        const Verification proven{{}, adm};
                        co_await swap_roster(pipes.to_peer.first, pipes.from_peer.second,
                                             Role::Dialer, callbacks, kNoAddress, proven);
                        co_await swap_records(pipes.to_peer.first, pipes.from_peer.second,
                                              Role::Dialer, callbacks, names, proven);
                        // Both frames are still waiting on the stream.
                        auto first = co_await next_frame(pipes.from_peer.second);
                        // The first frame is still there, so neither exchange read after its
                        // failed write.
                        co_return first.has_value();
                      }(p, cb, admission));
  EXPECT_EQ(done, true);
  // Nothing was read, so neither apply callback ran.
  EXPECT_TRUE(rec.applied_rosters.empty());
  EXPECT_TRUE(rec.applied_keys.empty());
}

}  // namespace
