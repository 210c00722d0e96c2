/*
 * Tests the rendezvous digest, computed from a name and a step number, and rendezvous_window,
 * which gives the digests of three neighbouring steps. The digests are compared as hex text, both
 * against fixed values and against each other.
 */
#include "qel/net/pairing/rendezvous.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "qel/proto/identity.hpp"

namespace qel::rendezvous {
namespace {

std::string hex(const Digest& d) {
  return identity::to_hex(d);
}

// Values computed outside this code base from the label, the big-endian name length, the name
// and the big-endian step.
TEST(Rendezvous, DigestMatchesIndependentValues) {
  struct Case {
    std::string name;
    std::uint64_t step;
    const char* digest;
  };
  // The empty name at step 0, the smallest input, still has its own fixed digest.
  const Case cases[] = {
      {"tandrove", 1, "e7934f366c76da0f9800741e35dd04637444307939c6fbfb20da0094a2da611f"},
      {"tandrove", 56789012, "ac15cfde308ff42c6cc634edb76ae70ab89361dc3e3954fd3b91c0aedf0a3e8e"},
      {"", 0, "de1ea70179bc76be7c74a540178dbf3e4da6537c189622dd1c8fc8206a9f1055"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(rendezvous_digest(c.name, c.step)), c.digest) << c.name << " " << c.step;
  }
}

TEST(Rendezvous, EveryChangeOfNameOrStepMovesTheDigest) {
  const std::string name = "tandrove";
  const std::uint64_t step = 0x0102030405060708ULL;
  // Every digest goes into one set, so a repeat of any earlier digest fails the insert.
  std::set<std::string> seen{hex(rendezvous_digest(name, step))};
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::string changed = name;
    // Flips the low bit of each name byte in turn.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_TRUE(seen.insert(hex(rendezvous_digest(changed, step))).second) << changed;
  }
  // Flips bits 0, 7, ... 63 of the step, ten in all, touching each of its eight bytes.
  for (int bit = 0; bit < 64; bit += 7) {
    EXPECT_TRUE(seen.insert(hex(rendezvous_digest(name, step ^ (1ULL << bit)))).second) << bit;
  }
  // The length prefix keeps a name and its bytes moved into the step apart, and a longer name
  // apart from its prefix.
  EXPECT_TRUE(seen.insert(hex(rendezvous_digest("tandrov", step))).second);
  EXPECT_TRUE(seen.insert(hex(rendezvous_digest("tandrove ", step))).second);
  EXPECT_TRUE(seen.insert(hex(rendezvous_digest(std::string("tandrove\0", 9), step))).second);
}

TEST(Rendezvous, WindowIsStepBeforeStepAndStepAfter) {
  struct Case {
    std::uint64_t step;
    std::uint64_t before;
  };
  // The step before is clamped at zero: step 0 reuses step 0, and step 1 gives 0.
  const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {56789012, 56789011}};
  for (const auto& c : cases) {
    const Window w = rendezvous_window("tandrove", c.step);
    EXPECT_EQ(w[0], rendezvous_digest("tandrove", c.before)) << c.step;
    EXPECT_EQ(w[1], rendezvous_digest("tandrove", c.step)) << c.step;
    EXPECT_EQ(w[2], rendezvous_digest("tandrove", c.step + 1)) << c.step;
  }
  // So at step 0 the first two digests are equal, while the third differs.
  const Window at_zero = rendezvous_window("tandrove", 0);
  EXPECT_EQ(at_zero[0], at_zero[1]);
  EXPECT_NE(at_zero[1], at_zero[2]);
}

}  // namespace
}  // namespace qel::rendezvous
