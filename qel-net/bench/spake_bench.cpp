// Cost of one complete pairing key exchange (both sides, both confirmations) against the
// cost of the Ed25519 group operations alone that it is built on. Prints the medians and
// their ratio; the exchange's own work (hashing, HKDF, tags, randomness) is the difference.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "qel/net/pairing/spake.hpp"
#include "qel/proto/identity.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double batch_us(int batch, const std::function<void()>& body) {
  const auto start = Clock::now();
  for (int i = 0; i < batch; ++i) {
    body();
  }
  const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
  return spent.count() / batch;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::exit(1);
  }
}

qel::spake::PairingContext bench_context() {
  const auto a = qel::identity::Identity::from_secret_bytes(std::array<std::uint8_t, 32>{1});
  const auto b = qel::identity::Identity::from_secret_bytes(std::array<std::uint8_t, 32>{2});
  return {"tandrove", 1, 56666666, a.public_key(), b.public_key()};
}

void full_exchange(const qel::spake::PairingContext& context) {
  using namespace qel::spake;
  InitiatorStart start = spake_start_initiator(context, "123456");
  auto reply = spake_respond(context, "123456", start.message);
  require(reply.has_value(), "respond");
  auto finish = spake_finish_initiator(std::move(start.state), reply->message, reply->tag);
  require(finish.has_value(), "finish");
  auto session = spake_verify_initiator(std::move(reply->state), finish->tag);
  require(session.has_value(), "verify");
}

// The group operations of both sides, in the order the exchange performs them.
struct GroupOps {
  std::array<std::uint8_t, 32> x{}, y{}, w{}, xw{}, yw{};
  std::array<std::uint8_t, 32> t1{}, t2{}, big_x{}, big_y{}, k{};
  int failures = 0;

  GroupOps() {
    std::array<std::uint8_t, 64> wide{};
    randombytes_buf(wide.data(), wide.size());
    crypto_core_ed25519_scalar_reduce(x.data(), wide.data());
    randombytes_buf(wide.data(), wide.size());
    crypto_core_ed25519_scalar_reduce(y.data(), wide.data());
    randombytes_buf(wide.data(), wide.size());
    crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  }

  void run() {
    using qel::spake::M_POINT;
    using qel::spake::N_POINT;
    // Initiator start: X = x·G + w·M.
    crypto_scalarmult_ed25519_base_noclamp(t1.data(), x.data());
    failures += crypto_scalarmult_ed25519_noclamp(t2.data(), w.data(), M_POINT.data()) != 0;
    crypto_core_ed25519_add(big_x.data(), t1.data(), t2.data());
    // Responder: Y = y·G + w·N, then K = y·X − (y·w)·M.
    crypto_scalarmult_ed25519_base_noclamp(t1.data(), y.data());
    failures += crypto_scalarmult_ed25519_noclamp(t2.data(), w.data(), N_POINT.data()) != 0;
    crypto_core_ed25519_add(big_y.data(), t1.data(), t2.data());
    failures += crypto_scalarmult_ed25519_noclamp(t1.data(), y.data(), big_x.data()) != 0;
    crypto_core_ed25519_scalar_mul(yw.data(), y.data(), w.data());
    failures += crypto_scalarmult_ed25519_noclamp(t2.data(), yw.data(), M_POINT.data()) != 0;
    crypto_core_ed25519_sub(k.data(), t1.data(), t2.data());
    // Initiator finish: K = x·Y − (x·w)·N.
    failures += crypto_scalarmult_ed25519_noclamp(t1.data(), x.data(), big_y.data()) != 0;
    crypto_core_ed25519_scalar_mul(xw.data(), x.data(), w.data());
    failures += crypto_scalarmult_ed25519_noclamp(t2.data(), xw.data(), N_POINT.data()) != 0;
    crypto_core_ed25519_sub(k.data(), t1.data(), t2.data());
  }
};

}  // namespace

int main() {
  require(sodium_init() >= 0, "sodium_init");
  const qel::spake::PairingContext context = bench_context();
  constexpr int kRounds = 41;
  constexpr int kBatch = 50;

  // Warm caches and CPU frequency before measuring.
  for (int i = 0; i < 200; ++i) {
    full_exchange(context);
  }
  GroupOps ops;
  // The two workloads alternate batch by batch, so a busy machine slows both alike and the
  // ratio of the medians stays meaningful.
  std::vector<double> group_samples, exchange_samples, start_samples;
  for (int r = 0; r < kRounds; ++r) {
    group_samples.push_back(batch_us(kBatch, [&] { ops.run(); }));
    exchange_samples.push_back(batch_us(kBatch, [&] { full_exchange(context); }));
    start_samples.push_back(batch_us(kBatch, [&] {
      auto start = qel::spake::spake_start_initiator(context, "123456");
      (void)start;
    }));
  }
  require(ops.failures == 0, "group operations");
  const double group_us = median(group_samples);
  const double exchange_us = median(exchange_samples);
  const double start_us = median(start_samples);

  std::printf("SPAKE2 pairing exchange, both sides with both confirmations\n");
  std::printf(
      "  group operations alone (both sides: 6 variable-base and 2 fixed-base scalar\n"
      "  multiplications, 2 additions, 2 subtractions, 2 scalar products): %8.1f us\n",
      group_us);
  std::printf("  complete exchange:                                                %8.1f us\n",
              exchange_us);
  std::printf("  ratio exchange / group operations:                                %8.3f\n",
              exchange_us / group_us);
  std::printf("  initiator start alone:                                            %8.1f us\n",
              start_us);
  return 0;
}
