/*
 * Tests for the subnet store: loading its JSON document from the identity folder under a temporary
 * QEL_HOME, saving it back in a fixed pretty form, creating and finding records, and parsing
 * 20-byte seeds from hex. Each test that touches files makes its own TempHome first, so the file
 * that home.put writes as subnet.json is the one load reads and save replaces. The load cases show
 * that any flaw anywhere in the document gives the empty store, never a partial one.
 */
#include "qel/store/subnet.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "qel/store/perch.hpp"
#include "temp_home.hpp"

namespace qel::subnet {
namespace {

// The record is left open, with no closing brace, so each tail passed to doc_with can add keys
// before closing it; its seed_hex is 40 hex digits, which is 20 bytes.
const char* const kRecord =
    R"({"name": "tandrove", "seed_hex": "000102030405060708090a0b0c0d0e0f10111213", )"
    R"("epoch": 1, "created": "1700000000")";

// For example, doc_with("}") gives {"subnets": [<record>}]}, a document with one record.
std::string doc_with(const std::string& record_tail) {
  return std::string(R"({"subnets": [)") + kRecord + record_tail + "]}";
}

// A case expecting 0 records is a rejected document, except "no subnets key", where the empty
// store is the valid result.
TEST(SubnetStore, LoadsOnlyDocumentsThatFitTheFormatWhole) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t records;  // 0: the empty store
  };
  // The 1e400 and 400-digit cases show that values under unknown keys are skipped without being
  // converted. Epoch must be a non-negative integer that fits in u64. A hide_new_endpoints key, if
  // present, must be a boolean. The two-record case shows that one bad record discards the whole
  // document.
  const Case cases[] = {
      {"one record", doc_with("}"), 1},
      {"no subnets key", R"({"other": 1})", 0},
      {"keys in any order, unknown keys skipped",
       R"({"x": {"y": [1]}, "subnets": [{"created": "0", "extra": null, "epoch": 2, )"
       R"("seed_hex": "00", "name": "n"}]})",
       1},
      {"two records, one missing created",
       std::string(R"({"subnets": [)") + kRecord +
           R"(}, {"name": "b", "seed_hex": "00", "epoch": 1}]})",
       0},
      {"huge float under an unknown key",
       R"({"zz": 1e400, "subnets": [)" + std::string(kRecord) + "}]}", 1},
      {"400-digit integer under unknown keys",
       R"({"zz": [)" + std::string(400, '9') + R"(], "subnets": [)" + kRecord + R"(, "q": -)" +
           std::string(400, '1') + "}]}",
       1},
      {"byte-order mark", "\xEF\xBB\xBF" + doc_with("}"), 0},
      {"trailing text", doc_with("}") + " x", 0},
      {"NUL byte after the document", doc_with("}") + std::string(1, '\0'), 0},
      {"NUL byte and a second document", doc_with("}") + std::string(1, '\0') + doc_with("}"), 0},
      {"duplicate key", doc_with(R"(, "epoch": 2})"), 0},
      {"epoch 1.0", R"({"subnets": [{"name": "n", "seed_hex": "", "epoch": 1.0, "created": "0"}]})",
       0},
      {"negative epoch",
       R"({"subnets": [{"name": "n", "seed_hex": "", "epoch": -1, "created": "0"}]})", 0},
      {"epoch above u64",
       R"({"subnets": [{"name": "n", "seed_hex": "", "epoch": 18446744073709551616, )"
       R"("created": "0"}]})",
       0},
      {"null name", R"({"subnets": [{"name": null, "seed_hex": "", "epoch": 1, "created": "0"}]})",
       0},
      {"hide_new_endpoints null", doc_with(R"(, "hide_new_endpoints": null})"), 0},
      {"hide_new_endpoints string", doc_with(R"(, "hide_new_endpoints": "false"})"), 0},
      {"subnets null", R"({"subnets": null})", 0},
      {"subnets twice", R"({"subnets": [], "subnets": []})", 0},
      {"record as an array", R"({"subnets": [["n", "", 1, null, null, "0", false]]})", 0},
      {"invalid UTF-8 in a text",
       doc_with(R"(, "user": ")"
                "\xc3\x28"
                R"("})"),
       0},
      {"not JSON", "subnets", 0},
  };
  // A fresh TempHome for each case keeps a file from an earlier case from being loaded.
  for (const Case& c : cases) {
    testing::TempHome home;
    home.put("subnet.json", c.text);
    EXPECT_EQ(SubnetStore::load().subnets.size(), c.records) << c.what;
  }
}

TEST(SubnetStore, EmptyStoreSavesAsItsExactPrettyForm) {
  testing::TempHome home;
  EXPECT_TRUE(SubnetStore::load().subnets.empty());  // no file yet
  ASSERT_TRUE(SubnetStore{}.save().has_value());     // creates HOME/identity
  // Two-space indent, and no newline after the closing brace.
  EXPECT_EQ(home.read(perch::subnet_path()), "{\n  \"subnets\": []\n}");
}

TEST(SubnetStore, CreatedRecordSavesInFormatOrderWithoutAbsentKeys) {
  testing::TempHome home;
  SubnetStore store;
  // Bytes 0xa0 through 0xb3 over the 20 positions, which is why the expected hex runs a0 to b3 in
  // lowercase.
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  const auto made = store.create("tandrove", seed, 7);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->seed_hex, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
  EXPECT_EQ(made->seed(), seed);
  EXPECT_FALSE(made->created.empty());
  EXPECT_EQ(made->created.find_first_not_of("0123456789"), std::string::npos);

  // A repeated name is refused whatever the seed and epoch, and the store keeps the first record
  // unchanged, still with epoch 7.
  const auto again = store.create("tandrove", Seed{}, 9);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, SubnetError::Kind::Exists);
  EXPECT_EQ(again.error().display(), "subnet already exists: tandrove");
  EXPECT_EQ(again.error().debug(), "Exists(\"tandrove\")");
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(store.subnets[0].epoch, 7u);

  store.subnets[0].created = "1700000000";
  ASSERT_TRUE(store.save().has_value());
  // The absent prev_seed_hex and user keys are left out, while hide_new_endpoints is written even
  // when false.
  EXPECT_EQ(home.read(perch::subnet_path()),
            "{\n"
            "  \"subnets\": [\n"
            "    {\n"
            "      \"name\": \"tandrove\",\n"
            "      \"seed_hex\": \"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3\",\n"
            "      \"epoch\": 7,\n"
            "      \"created\": \"1700000000\",\n"
            "      \"hide_new_endpoints\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  // Loading the saved file gives back a store equal to the one in memory.
  EXPECT_EQ(SubnetStore::load(), store);
}

TEST(SubnetStore, KeepsOptionalTextsAndDropsNullsAndUnknownKeys) {
  testing::TempHome home;
  // A null optional key loads as absent, and the unknown key zzz is read but not kept.
  home.put("subnet.json", doc_with(R"(, "prev_seed_hex": null, "user": "ann \"x\"", "zzz": 1})"));
  const SubnetStore store = SubnetStore::load();
  ASSERT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(store.subnets[0].prev_seed_hex, std::nullopt);
  EXPECT_EQ(store.subnets[0].user, "ann \"x\"");
  EXPECT_FALSE(store.subnets[0].hide_new_endpoints);
  ASSERT_TRUE(store.save().has_value());
  const std::string saved = home.read(perch::subnet_path());
  EXPECT_EQ(saved.find("prev_seed_hex"), std::string::npos);
  EXPECT_EQ(saved.find("zzz"), std::string::npos);
  EXPECT_NE(saved.find(R"("user": "ann \"x\"",)"), std::string::npos);
}

TEST(SubnetStore, FindIsExactAndCaseSensitive) {
  SubnetStore store;
  // Two records share the name tandrove; find returns the first one, with epoch 2.
  store.subnets.push_back({"Tandrove", "", 1, {}, {}, "0", false});
  store.subnets.push_back({"tandrove", "", 2, {}, {}, "0", false});
  store.subnets.push_back({"tandrove", "", 3, {}, {}, "0", false});
  ASSERT_NE(store.find("tandrove"), nullptr);
  EXPECT_EQ(store.find("tandrove")->epoch, 2u);
  EXPECT_EQ(store.find("TANDROVE"), nullptr);
  EXPECT_EQ(store.find("tandrove "), nullptr);
}

TEST(SubnetStore, SeedHexMustBeFortyHexDigits) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The accented case is 40 bytes long but not 40 hex digits, so a length check alone would not
  // reject it.
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f10111213", true},
      {"000102030405060708090A0B0C0D0E0F10111213", true},
      {"000102030405060708090a0b0c0d0e0f1011121", false},
      {"000102030405060708090a0b0c0d0e0f101112130", false},
      {"g00102030405060708090a0b0c0d0e0f10111213", false},
      {"000102030405060708090a0b0c0d0e0f1011121g", false},
      {"0001020304050607+8090a0b0c0d0e0f10111213", false},
      {"00010203040506070809\xc3\xa9"
       "0b0c0d0e0f10111213",
       false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_hex20(c.text).has_value(), c.ok) << c.text;
  }
  // Uppercase digits parse, but seed_to_hex always prints lowercase.
  const auto seed = parse_hex20("ff0102030405060708090a0b0c0d0e0f101112AB");
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ((*seed)[0], 0xff);
  EXPECT_EQ((*seed)[19], 0xab);
  EXPECT_EQ(seed_to_hex(*seed), "ff0102030405060708090a0b0c0d0e0f101112ab");
}

TEST(SubnetStore, FailedSaveLeavesFileAndStoreAsTheyWere) {
  testing::TempHome home;
  SubnetStore store;
  ASSERT_TRUE(store.create("first", Seed{}, 1).has_value());
  ASSERT_TRUE(store.save().has_value());
  const std::string before = home.read(perch::subnet_path());

  ASSERT_TRUE(store.create("second", Seed{}, 1).has_value());
  // This snapshot already holds the unsaved second record, so it is the state a failed save must
  // keep.
  const SubnetStore changed = store;
  platform::FileOps ops = platform::real_file_ops();
  // Only the rename fails. The checks below expect the file on disk to be unchanged and the store
  // to equal its snapshot.
  ops.rename_file = [](const std::filesystem::path&, const std::filesystem::path&) {
    return std::expected<void, platform::IoError>(
        std::unexpected(platform::IoError::from_errno(EROFS)));
  };
  const auto saved = store.save_to(perch::subnet_path(), ops);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, SubnetError::Kind::Io);
  // The message gives the path, then the OS text and its error number.
  EXPECT_EQ(saved.error().display(), "subnet store io: " + perch::subnet_path().string() +
                                         ": Read-only file system (os error 30)");
  EXPECT_EQ(home.read(perch::subnet_path()), before);
  EXPECT_EQ(store, changed);

  // A name that is not UTF-8 cannot be written as JSON: an Io error, nothing touched.
  store.subnets[1].name = "bad\xff";
  // This plain save uses the default file operations; the bad name is refused before the file is
  // replaced.
  const auto unwritable = store.save();
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().kind, SubnetError::Kind::Io);
  EXPECT_EQ(home.read(perch::subnet_path()), before);
}

}  // namespace
}  // namespace qel::subnet
