// One complete pairing ceremony (Hello to Seed, both roles, stores in memory) over an already
// established loopback QUIC connection: each round opens a fresh pairing stream on it.
//
// Usage: qel_net_ceremony_bench [rounds]   (default 500, after 20 warm-up rounds)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "../tests/net_test_support.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/runtime/runtime.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
using qel::testing::identity_of;

// State that lasts for the whole run: the responder's stores, the one limiter and the connection
// pair carry over from round to round. `now` never changes, so the code computed once in main
// matches what both roles derive in every round.
struct Bench {
  identity::Identity joiner_id = identity_of(0x11);
  identity::Identity responder_id = identity_of(0x22);
  wire::SeedBytes seed{};
  std::uint64_t now = 1'700'000'010;
  std::string code;
  subnet::SubnetStore responder_subnets;
  roster::RosterStore responder_roster;
  ratelimit::PairingLimiter limiter;
  transport::Connection joiner_conn;
  transport::Connection responder_conn;
};

// Both roles of one ceremony at once; returns the microseconds from the joiner's start until
// both roles have finished, or a negative value on failure.
asio::awaitable<double> one_round(Bench& b) {
  // The joiner's stores are fresh each round, so the check below that the joiner ends with exactly
  // one subnet holds for every round, not only the first.
  subnet::SubnetStore joiner_subnets;
  roster::RosterStore joiner_roster;
  // A named value, not a temporary: g++ 12 destroys class temporaries inside a co_await
  // expression twice.
  const std::optional<wire::Intro> intro = wire::Intro{"bench", "m-bench"};
  const auto start = Clock::now();
  // The responder runs as a separate task so it can answer while this coroutine drives the
  // initiator over the same connection pair.
  auto responder = runtime::spawn(
      wire::accept_responder(b.responder_conn, b.responder_id.public_key(), b.responder_subnets,
                             b.responder_roster, b.limiter, b.now));
  auto joined =
      co_await wire::run_initiator(b.joiner_conn, b.joiner_id.public_key(), "tandrove", b.code,
                                   joiner_subnets, joiner_roster, b.now, 0, intro);
  // join yields two layers: the outer one for the task itself, the inner one for the responder's
  // ceremony result; both must succeed.
  auto answered = co_await responder.join();
  const auto elapsed = Clock::now() - start;
  // A round counts only when both roles succeed and the joiner stored the subnet. Otherwise the
  // error text of whichever layer failed is printed.
  if (!joined || !answered || !*answered || joiner_subnets.subnets.size() != 1) {
    std::fprintf(stderr, "ceremony failed: %s / %s\n",
                 joined ? "ok" : joined.error().display().c_str(),
                 !answered    ? answered.error().display().c_str()
                 : !*answered ? answered->error().display().c_str()
                              : "ok");
    co_return -1.0;
  }
  co_return std::chrono::duration<double, std::micro>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric, zero or negative argument becomes 1 through atoi returning 0 and the max, so
  // samples is never empty.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  runtime::Runtime rt(runtime::RuntimeConfig{.workers = 2, .thread_name = "ceremony-bench"});
  Bench b;
  // Seed bytes 1, 2, 3 and so on, the same in every run.
  for (std::size_t i = 0; i < b.seed.size(); ++i) {
    b.seed[i] = static_cast<std::uint8_t>(i + 1);
  }
  // The code comes from the seed and the TOTP step of the fixed `now`, which is also passed to
  // both roles.
  b.code = wire::expected_code(b.seed, totp::totp_step(b.now).first);
  (void)b.responder_subnets.create("tandrove", b.seed, 1);
  // Fills the responder's roster with ten entries whose ids are 64 copies of one letter, 'a'
  // through 'j'.
  for (int i = 0; i < 10; ++i) {
    b.responder_roster.members.push_back(roster::RosterEntry{
        std::string(64, static_cast<char>('a' + i)), "tandrove", "machine-" + std::to_string(i),
        std::string(64, 'f'),
        nlohmann::ordered_json{{"id", std::string(64, 'a')},
                               {"addrs", {{{"Ip", "127.0.0.1:50312"}}, {{"Ip", "[::1]:50313"}}}}},
        "1700000000", 0});
  }

  const auto pair_alpn = endpoint::alpn(endpoint::PAIR_ALPN);
  // A failed bind ends the process at once, since nothing can be measured without both endpoints.
  auto bind = [&](const identity::Identity& id) {
    auto ep = qel::testing::bind_loopback(rt, id, {pair_alpn});
    if (!ep) {
      std::fprintf(stderr, "%s\n", ep.error().display().c_str());
      std::exit(1);
    }
    return *ep;
  };
  transport::Endpoint joiner_ep = bind(b.joiner_id);
  transport::Endpoint responder_ep = bind(b.responder_id);
  // The accept is spawned before the dial so the responder is waiting when the handshake arrives.
  // The dial time is printed apart from the ceremony figures.
  auto accepted = rt.spawn(qel::testing::accept_one(responder_ep));
  const auto dial_start = Clock::now();
  auto dialled = rt.block_on(
      endpoint::connect_endpoint(joiner_ep, endpoint::endpoint_addr(responder_ep), pair_alpn));
  const double dial_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - dial_start).count();
  auto incoming = accepted.join_blocking();
  if (!dialled || !incoming || !*incoming) {
    std::fprintf(stderr, "loopback connection failed: %s\n",
                 dialled ? "accept" : dialled.error().display().c_str());
    return 1;
  }
  b.joiner_conn = *dialled;
  b.responder_conn = *incoming;

  std::vector<double> samples;
  // The first 20 rounds warm up and are discarded. Any failed round ends the program with status
  // 1.
  for (int i = 0; i < 20 + rounds; ++i) {
    const double us = rt.block_on(one_round(b));
    if (us < 0) {
      return 1;
    }
    if (i >= 20) {
      samples.push_back(us);
    }
  }
  std::sort(samples.begin(), samples.end());
  // Nearest-rank percentile on the sorted samples, clamped to the last index. With 500 samples, p
  // 0.99 picks index 495 and p 0.5 picks index 250.
  auto pct = [&](double p) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))];
  };
  const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
  std::printf("loopback QUIC connect: %.2f ms (not part of the ceremony figures)\n", dial_ms);
  std::printf("pairing ceremony over an established loopback QUIC connection, %zu rounds:\n",
              samples.size());
  std::printf("  median %.3f ms  p90 %.3f ms  p99 %.3f ms  min %.3f ms  mean %.3f ms\n",
              pct(0.5) / 1000, pct(0.9) / 1000, pct(0.99) / 1000, samples.front() / 1000,
              mean / 1000);
  std::printf("  target: median under 2 ms -> %s\n", pct(0.5) < 2000 ? "met" : "NOT met");

  // Clears the shared connection handles before the graceful endpoint closes.
  b.joiner_conn = {};
  b.responder_conn = {};
  rt.block_on(endpoint::close_endpoint(joiner_ep));
  rt.block_on(endpoint::close_endpoint(responder_ep));
  return 0;
}
