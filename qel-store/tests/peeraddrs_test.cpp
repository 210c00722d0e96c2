/*
 * Tests PeerAddrStore on real files under a temporary home. They check that record creates or
 * updates peer-addrs.json in the identity folder with exact pretty output, and that it skips the
 * write when the stored value is equal. They also check that load_from keeps the later of a
 * repeated key, and that numbers beyond 64 bits come back with their own digits. Malformed files
 * load as an empty store, and a value that cannot be written is refused without touching the file.
 */
#include "qel/store/peeraddrs.hpp"

#include <gtest/gtest.h>

#include "temp_home.hpp"

namespace qel::peeraddrs {
namespace {

using Json = nlohmann::ordered_json;

// A text the parser refuses makes value() throw, so a bad literal fails the test at once.
Json addr(std::string_view text) {
  return jsonio::parse_value(text).value();
}

// Real operations that count the writes reaching the disk.
struct CountingOps {
  // Counts only writes that go through write_new_file, which is the step a skipped save never
  // reaches.
  int writes = 0;
  platform::FileOps ops = platform::real_file_ops();
  CountingOps() {
    // The lambda captures this, so a CountingOps must stay where it was built. A copy's ops would
    // still count into the original.
    ops.write_new_file = [this](const std::filesystem::path& p, std::string_view b) {
      ++writes;
      return platform::write_new_file(p, b);
    };
  }
};

TEST(PeerAddrStore, RecordCreatesTheFileWithExactlyThatEntry) {
  testing::TempHome home;
  const auto path = peer_addrs_path();
  EXPECT_EQ(path, home.identity() / "peer-addrs.json");
  ASSERT_TRUE(
      PeerAddrStore::record(path, "bb", addr(R"({"id": "bb", "addrs": [{"Ip": "127.0.0.1:1"}]})"))
          .has_value());
  // Exact bytes: two-space indent, no trailing newline, and the value's members in the order they
  // were given.
  EXPECT_EQ(home.read(path),
            "{\n"
            "  \"addrs\": {\n"
            "    \"bb\": {\n"
            "      \"id\": \"bb\",\n"
            "      \"addrs\": [\n"
            "        {\n"
            "          \"Ip\": \"127.0.0.1:1\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(PeerAddrStore{}.to_json().dump(), R"({"addrs":{}})");
}

TEST(PeerAddrStore, EqualValuesAreNotWrittenAgain) {
  testing::TempHome home;
  const auto path = peer_addrs_path();
  CountingOps counting;
  // The std::expected result converts to bool, so ASSERT_TRUE checks for success.
  ASSERT_TRUE(PeerAddrStore::record(path, "bb", addr(R"({"id": "bb", "n": 1})"), counting.ops));
  const std::string first = home.read(path);
  // The same members in another order compare equal. No second write happens, and the file keeps
  // the first order.
  ASSERT_TRUE(PeerAddrStore::record(path, "bb", addr(R"({"n": 1, "id": "bb"})"), counting.ops));
  EXPECT_EQ(counting.writes, 1);
  EXPECT_EQ(home.read(path), first);  // stored member order kept

  // A float and an integer never compare equal here, so the value changes and the file is written
  // again.
  ASSERT_TRUE(PeerAddrStore::record(path, "bb", addr(R"({"id": "bb", "n": 1.0})"), counting.ops));
  EXPECT_EQ(counting.writes, 2);  // 1.0 is not 1
}

TEST(PeerAddrStore, ReplacesOneKeyAndKeepsTheOthersInByteOrder) {
  testing::TempHome home;
  const auto path = peer_addrs_path();
  // Has a repeated "aa" and an unknown top-level "x". The next record writes only "addrs", with
  // keys in byte order: aa, bb, cc.
  home.put("peer-addrs.json", R"({"addrs": {"cc": 3, "aa": 1, "bb": 2, "aa": 9}, "x": 0})");
  const PeerAddrStore loaded = PeerAddrStore::load_from(path);
  EXPECT_EQ(loaded.addrs.at("aa"), Json(9));  // the later of a repeated key
  ASSERT_TRUE(PeerAddrStore::record(path, "bb", Json("new")));
  EXPECT_EQ(home.read(path),
            "{\n  \"addrs\": {\n    \"aa\": 9,\n    \"bb\": \"new\",\n    \"cc\": 3\n  }\n}");
}

// Numbers are free values too: one beyond 64 bits is written back with the very digits it was read
// with, and stays an integer.
TEST(PeerAddrStore, NumbersBeyondSixtyFourBitsComeBackDigitForDigit) {
  testing::TempHome home;
  const auto path = peer_addrs_path();
  const std::string digits400(400, '4');
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value, and the "neg" value
  // is one below the smallest signed one. 1e400 is beyond double range.
  const std::string text =
      "{\n  \"addrs\": {\n    \"aa\": {\n      \"big\": 18446744073709551616,\n"
      "      \"neg\": -9223372036854775809,\n      \"huge\": " +
      digits400 + ",\n      \"far\": 1e400\n    }\n  }\n}";
  home.put("peer-addrs.json", text);
  const PeerAddrStore loaded = PeerAddrStore::load_from(path);
  ASSERT_EQ(loaded.addrs.size(), 1u);
  ASSERT_TRUE(PeerAddrStore::record(path, "bb", Json(2)));
  const std::string expected =
      "{\n  \"addrs\": {\n    \"aa\": {\n      \"big\": 18446744073709551616,\n"
      "      \"neg\": -9223372036854775809,\n      \"huge\": " +
      digits400 + ",\n      \"far\": 1e400\n    },\n    \"bb\": 2\n  }\n}";
  EXPECT_EQ(home.read(path), expected);
  // Recording the same value again finds it equal and writes nothing.
  CountingOps counting;
  // Recording the loaded value unchanged finds it equal, so writes stays 0.
  ASSERT_TRUE(PeerAddrStore::record(path, "aa", loaded.addrs.at("aa"), counting.ops));
  EXPECT_EQ(counting.writes, 0);
  // As a float it is another value.
  ASSERT_TRUE(PeerAddrStore::record(
      path, "aa",
      addr(R"({"big": 1.8446744073709552e+19, "neg": -9223372036854775809, "huge": )" + digits400 +
           R"(, "far": 1e400})"),
      counting.ops));
  EXPECT_EQ(counting.writes, 1);
}

TEST(PeerAddrStore, MalformedFilesLoadEmpty) {
  // Each text fails one rule: addrs is not an object, is null or appears twice, the top level is
  // an array, or text trails the document.
  const char* const texts[] = {
      R"({"addrs": "not an object"})",   R"({"addrs": null})",
      R"({"addrs": {}, "addrs": {}})",   R"([{"addrs": {}}])",
      R"({"addrs": {"k": 1}} trailing)",
  };
  for (const char* text : texts) {
    testing::TempHome home;
    home.put("peer-addrs.json", text);
    EXPECT_TRUE(PeerAddrStore::load_from(peer_addrs_path()).addrs.empty()) << text;
  }
}

TEST(PeerAddrStore, UnwritableValueIsAnIoErrorAndTheFileStays) {
  testing::TempHome home;
  const auto path = peer_addrs_path();
  ASSERT_TRUE(PeerAddrStore::record(path, "aa", Json(1)));
  const std::string before = home.read(path);
  // "\xff" alone is not valid UTF-8, so the value cannot be written as JSON. The error has os_code
  // 0 because no OS call failed.
  const auto result = PeerAddrStore::record(path, "bb", Json(std::string("\xff")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_code, 0);
  EXPECT_FALSE(result.error().text.empty());
  EXPECT_EQ(home.read(path), before);
}

}  // namespace
}  // namespace qel::peeraddrs
