// Free JSON values that peers supply, in the stores that keep them: whatever is accepted saves and
// loads back unchanged, and whatever a store file could not hold is refused before it is saved.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "qel/store/jsonio.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/perch.hpp"
#include "qel/store/roster.hpp"
#include "temp_home.hpp"

namespace qel {
namespace {

using jsonio::Json;

Json nested(std::size_t levels, Json inner = Json::array()) {
  for (std::size_t i = 1; i < levels; ++i) {
    inner = Json::array({std::move(inner)});
  }
  return inner;
}

// Random JSON texts with what the store files must carry through unchanged: escapes, non-ASCII
// text, integers of every sign and size, floats, numbers beyond the 64-bit types, repeated keys,
// and nesting up to a few levels past what a peer may send.
class RandomJson {
 public:
  explicit RandomJson(std::uint64_t seed) : state_(seed) {}

  std::string value(std::size_t depth_left) {
    const std::uint64_t pick = next() % (depth_left == 0 ? 6 : 9);
    switch (pick) {
      case 0:
        return next() % 2 == 0 ? "true" : (next() % 2 == 0 ? "false" : "null");
      case 1:
        return std::to_string(next() >> (next() % 64));
      case 2:
        return "-" + std::to_string((next() >> (next() % 64)) + 1);
      case 3: {
        const char* const numbers[] = {"0.5",
                                       "-1e-7",
                                       "1e400",
                                       "2.5E+3",
                                       "-0.0",
                                       "1e-400",
                                       "123456789012345678901234567890",
                                       "-98765432109876543210"};
        return numbers[next() % std::size(numbers)];
      }
      case 4:
      case 5:
        return text();
      case 6:
      case 7: {
        std::string out = "[";
        const std::size_t n = next() % 4;
        for (std::size_t i = 0; i < n; ++i) {
          out += (i == 0 ? "" : ",") + value(depth_left - 1);
        }
        return out + "]";
      }
      default: {
        std::string out = "{";
        const std::size_t n = next() % 4;
        for (std::size_t i = 0; i < n; ++i) {
          // Few distinct keys, so that repeats come up.
          out += (i == 0 ? "" : ",") + std::string("\"k") + std::to_string(next() % 3) +
                 "\": " + value(depth_left - 1);
        }
        return out + "}";
      }
    }
  }

  // A chain `levels` deep with a random value at the bottom.
  std::string deep(std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) {
      out += next() % 2 == 0 ? "[" : "{\"d\": ";
    }
    std::string close;
    for (std::size_t i = 0; i < levels; ++i) {
      close = (out[out.size() - 1 - close.size()] == '[' ? "]" : "}") + close;
    }
    return out + value(0) + close;
  }

  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 11;
  }

 private:
  std::string text() {
    const char* const pieces[] = {"a",       "\\\"",    "\\\\",         "\\n",
                                  "\\u0001", "\\u00e9", "\xe2\x82\xac", "\\ud83d\\ude00",
                                  " ",       "/",       "\\/"};
    std::string out = "\"";
    const std::size_t n = next() % 5;
    for (std::size_t i = 0; i < n; ++i) {
      out += pieces[next() % std::size(pieces)];
    }
    return out + "\"";
  }

  std::uint64_t state_;
};

// Every value parse_value accepts, as a peer address and as a roster member's address, saves and
// loads back equal, and saving it again gives the same bytes.
TEST(PeerValues, EveryAcceptedValueSurvivesSaveAndLoad) {
  testing::TempHome home;
  const auto roster_path = perch::roster_path();
  const auto addrs_path = peeraddrs::peer_addrs_path();
  // Real files, without the flushes that make a save last but do not change what it writes.
  platform::FileOps ops = platform::real_file_ops();
  ops.write_new_file = [](const std::filesystem::path& p, std::string_view bytes) {
    return platform::write_file(p, bytes);
  };
  ops.sync_dir = [](const std::filesystem::path&) -> std::expected<void, platform::IoError> {
    return {};
  };
  RandomJson random(0x5eed);
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string text = round % 4 == 0 ? random.deep(jsonio::kMaxValueDepth - 2 + round % 5)
                                            : random.value(round % 7);
    const auto value = jsonio::parse_value(text);
    if (!value) {
      ++refused;
      continue;
    }
    ++accepted;
    SCOPED_TRACE(text);

    // The Seed frame's decoder gives a null address as none, which is how the file reads it.
    std::optional<Json> address;
    if (!value->is_null()) {
      address = *value;
    }
    roster::RosterStore roster;
    roster.merge(
        roster::RosterEntry{std::string(64, 'a'), "tandrove", "box", "m-1", address, "1", 2});
    ASSERT_TRUE(roster.save_to(roster_path, ops).has_value());
    const std::string saved = home.read(roster_path);
    const auto loaded = roster::RosterStore::load_from(roster_path);
    EXPECT_EQ(loaded, roster);
    ASSERT_EQ(loaded.members.size(), 1u);
    EXPECT_TRUE(jsonio::json_equal(loaded.members[0].address.value_or(Json()), *value));
    ASSERT_TRUE(loaded.save_to(roster_path, ops).has_value());
    EXPECT_EQ(home.read(roster_path), saved);

    ASSERT_TRUE(
        peeraddrs::PeerAddrStore::record(addrs_path, "k" + std::to_string(round), *value, ops)
            .has_value());
    const auto addrs = peeraddrs::PeerAddrStore::load_from(addrs_path);
    ASSERT_TRUE(addrs.addrs.contains("k" + std::to_string(round)));
    EXPECT_TRUE(jsonio::json_equal(addrs.addrs.at("k" + std::to_string(round)), *value));
  }
  // Both sides of the bound came up.
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(refused, 10u);
}

// The exploits: an address nested so deep that the file around it passes the reader's bound. The
// peer address store refuses it before reading its file; a roster holding one (from a source that
// does not check) refuses to save, naming its file, so the members saved before stay in view.
TEST(PeerValues, ValuesTheFileCannotHoldAreRefusedAndTheFileStays) {
  testing::TempHome home;
  const auto addrs_path = peeraddrs::peer_addrs_path();
  ASSERT_TRUE(peeraddrs::PeerAddrStore::record(addrs_path, "a", Json(1)).has_value());
  const std::string addrs_before = home.read(addrs_path);
  for (const std::size_t levels : {jsonio::kMaxValueDepth + 1, jsonio::kMaxDepth - 1}) {
    SCOPED_TRACE(levels);
    const auto refused = peeraddrs::PeerAddrStore::record(addrs_path, "b", nested(levels));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, platform::IoError::Kind::InvalidData);
    EXPECT_EQ(refused.error().display(),
              addrs_path.string() + ": address nests deeper than 32 levels");
    EXPECT_EQ(home.read(addrs_path), addrs_before);
  }
  ASSERT_TRUE(peeraddrs::PeerAddrStore::record(addrs_path, "b", nested(jsonio::kMaxValueDepth))
                  .has_value());
  EXPECT_EQ(peeraddrs::PeerAddrStore::load_from(addrs_path).addrs.size(), 2u);

  // The roster file wraps an address in three levels: 125 is the most it can hold.
  const auto roster_path = perch::roster_path();
  roster::RosterStore roster;
  roster.upsert("tandrove", std::string(64, 'a'), "box", "m-1", nested(125), "1", 1);
  ASSERT_TRUE(roster.save_to(roster_path).has_value());
  EXPECT_EQ(roster::RosterStore::load_from(roster_path), roster);
  const std::string roster_before = home.read(roster_path);
  roster.upsert("tandrove", std::string(64, 'b'), "box", "m-2", nested(126), "1", 1);
  const auto saved = roster.save_to(roster_path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "roster store io: " + roster_path.string() +
                                         ": nesting deeper than 128 levels cannot be written");
  EXPECT_EQ(home.read(roster_path), roster_before);
  EXPECT_EQ(roster::RosterStore::load_from(roster_path).members.size(), 1u);
}

}  // namespace
}  // namespace qel
