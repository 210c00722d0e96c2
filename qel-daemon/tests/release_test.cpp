/*
 * Checks two helpers from the release header against fixed tables. hex_lower turns bytes into
 * lowercase hex, and sha256_hex hashes a string and returns its digest as hex. Each case uses
 * EXPECT_EQ, so one mismatch does not stop the remaining cases.
 */
#include "qel/daemon/release.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Release, HexLowerWritesTwoDigitsPerByteHighHalfFirst) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string hex;
  };
  // {0x0f, 0xa0} shows both rules: 0x0f keeps its leading zero as "0f", and 0xa0 gives "a0", high
  // half first. An empty input gives an empty string.
  const Case cases[] = {
      {{}, ""},
      {{0x0f, 0xa0}, "0fa0"},
      {{0x00, 0xff, 0x0a}, "00ff0a"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::release::hex_lower(c.bytes), c.hex);
  }
}

TEST(Release, Sha256HexMatchesFips180Vectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::release::sha256_hex(c.input), c.digest) << c.input;
  }
}

}  // namespace
