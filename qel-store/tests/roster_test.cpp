/*
 * Tests RosterStore's in-memory rules: merge by lease epoch, whole-entry upsert, first-stamp
 * tombstones and exact-match subnet views. They also check the file format it loads and saves, and
 * the error a failed save reports. Entries are matched by (subnet, pubkey); when a file holds
 * repeats, only the first match is changed. machine_label and EpochFile are tested on their
 * fallbacks: an unusable COMPUTERNAME falls back to the host name, and an epoch file that is not
 * one plain unsigned number reads as zero.
 */
#include "qel/store/roster.hpp"

#include <gtest/gtest.h>

#include "qel/platform/env.hpp"
#include "qel/platform/host_name.hpp"
#include "qel/store/perch.hpp"
#include "temp_home.hpp"

namespace qel::roster {
namespace {

using Json = nlohmann::ordered_json;

// The fields go in aggregate order: key, subnet, label, machine_id "mid", no address, last_seen
// "100", lease epoch. upsert takes subnet before key instead.
RosterEntry entry(std::string key, std::string subnet, std::uint64_t lease,
                  std::string label = "box") {
  return RosterEntry{
      std::move(key), std::move(subnet), std::move(label), "mid", std::nullopt, "100", lease};
}

TEST(RosterStore, MergeComparesOnlyTheLeaseEpoch) {
  RosterStore store;
  // Added when no entry has this (subnet, key). A tombstone does not stop a merge.
  EXPECT_EQ(store.merge(entry("k1", "s", 3)), MergeOutcome::Added);
  store.add_tombstone("s", "k2", "50");
  EXPECT_EQ(store.merge(entry("k2", "s", 0)), MergeOutcome::Added);  // tombstoned, still added
  EXPECT_TRUE(store.is_tombstoned("s", "k2"));
  EXPECT_EQ(store.merge(entry("k1", "other", 0)), MergeOutcome::Added);  // key is (subnet, key)

  RosterEntry same_epoch = entry("k1", "s", 3, "new label");
  same_epoch.address = Json::object({{"id", "k1"}});
  // Kept whenever the incoming lease_epoch is equal or lower, even with a different label or
  // address. Here 3 equals 3, and then 2 is lower.
  EXPECT_EQ(store.merge(same_epoch), MergeOutcome::Kept);
  EXPECT_EQ(store.merge(entry("k1", "s", 2, "older")), MergeOutcome::Kept);
  EXPECT_EQ(store.members[0], entry("k1", "s", 3));

  store.members[0].address = Json::object({{"id", "old"}});
  RosterEntry newer = entry("k1", "s", 4, "newer");
  newer.last_seen = "200";
  // A higher epoch (4 over 3) replaces the whole entry in place, so the new entry's missing
  // address removes the stored one.
  EXPECT_EQ(store.merge(newer), MergeOutcome::Replaced);
  EXPECT_EQ(store.members[0], newer);  // in place; the absent address clears the old one
  // Three members: k1 in s, k2 in s, and k1 in "other".
  EXPECT_EQ(store.members.size(), 3u);
}

TEST(RosterStore, UpsertReplacesWholeWhateverTheEpoch) {
  RosterStore store;
  store.members = {entry("k1", "s", 9), entry("k2", "s", 1)};
  // upsert replaces the whole entry even with epoch 0 below the stored 9. A new (subnet, key) pair
  // is appended at the end.
  store.upsert("s", "k1", "me", "m2", Json::object({{"id", "k1"}}), "300", 0);
  ASSERT_EQ(store.members.size(), 2u);
  EXPECT_EQ(store.members[0],
            (RosterEntry{"k1", "s", "me", "m2", Json::object({{"id", "k1"}}), "300", 0}));
  store.upsert("t", "k1", "", "", std::nullopt, "1", 5);
  ASSERT_EQ(store.members.size(), 3u);
  EXPECT_EQ(store.members[2].subnet, "t");
}

TEST(RosterStore, RepeatedKeysFromAFileChangeOnlyTheFirst) {
  RosterStore store;
  // Two members and two tombstones share (s, k). merge and upsert change only members[0], but
  // remove_tombstone drops every matching tombstone.
  store.members = {entry("k", "s", 1, "first"), entry("k", "s", 1, "second")};
  store.tombstones = {{"k", "s", "1"}, {"j", "s", "2"}, {"k", "s", "3"}};
  EXPECT_EQ(store.merge(entry("k", "s", 2, "merged")), MergeOutcome::Replaced);
  store.upsert("s", "k", "upserted", "", std::nullopt, "0", 0);
  EXPECT_EQ(store.members[0].label, "upserted");
  EXPECT_EQ(store.members[1].label, "second");

  // The view copies every member and tombstone of "s", repeats included.
  const RosterStore view = store.for_subnet("s");
  EXPECT_EQ(view.members.size(), 2u);
  EXPECT_EQ(view.tombstones.size(), 3u);

  EXPECT_TRUE(store.remove_tombstone("s", "k"));
  EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"j", "s", "2"}}));
  // Returns false once no tombstone matches, and never touches members.
  EXPECT_FALSE(store.remove_tombstone("s", "k"));
  EXPECT_EQ(store.members.size(), 2u);  // members are never touched
}

TEST(RosterStore, TombstonesKeepTheFirstStampAndViewsMatchExactly) {
  RosterStore store;
  store.add_tombstone("s", "k", "10");
  // A tombstone already present keeps its first stamp "10". Subnet and key are compared
  // case-sensitively.
  store.add_tombstone("s", "k", "20");
  EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"k", "s", "10"}}));
  EXPECT_FALSE(store.is_tombstoned("S", "k"));
  EXPECT_FALSE(store.is_tombstoned("s", "K"));

  store.members = {entry("a", "s", 0), entry("b", "S", 0), entry("c", "s", 0)};
  const RosterStore view = store.for_subnet("s");
  EXPECT_EQ(view.members, (std::vector<RosterEntry>{entry("a", "s", 0), entry("c", "s", 0)}));
  EXPECT_EQ(view.tombstones, store.tombstones);
  // A view of a subnet with no entries equals the empty store.
  EXPECT_EQ(store.for_subnet("nothing"), RosterStore{});
}

TEST(RosterStore, LoadsOnlyDocumentsThatFitTheFormatWhole) {
  // member leaves its closing brace off so each case can append fields. The cases that repeat
  // lease_epoch or label load nothing.
  const std::string member = R"({"pubkey_hex": "k", "subnet": "s", "label": "", "machine_id": "", )"
                             R"("last_seen": "1", "lease_epoch": 0)";
  struct Case {
    const char* what;
    std::string text;
    std::size_t members;
    std::size_t tombstones;
  };
  // A flaw anywhere drops the whole document: both counts are zero, not just the count for the bad
  // member.
  const Case cases[] = {
      {"member and tombstone",
       R"({"members": [)" + member +
           R"(}], "tombstones": [{"pubkey_hex": "k", "subnet": "s", "stamp": "5"}]})",
       1, 1},
      {"members only", R"({"members": [)" + member + "}]}", 1, 0},
      {"empty object", "{}", 0, 0},
      {"address null counts as absent", R"({"members": [)" + member + R"(, "address": null}]})", 1,
       0},
      {"member without lease_epoch",
       R"({"members": [{"pubkey_hex": "k", "subnet": "s", "label": "", "machine_id": "", )"
       R"("last_seen": "1"}]})",
       0, 0},
      {"lease_epoch as a float", R"({"members": [)" + member + R"(, "lease_epoch": 1.0}]})", 0, 0},
      {"label null", R"({"members": [)" + member + R"(, "label": null}]})", 0, 0},
      {"tombstone without stamp", R"({"tombstones": [{"pubkey_hex": "k", "subnet": "s"}]})", 0, 0},
      {"members twice", R"({"members": [], "members": []})", 0, 0},
      {"tombstones null", R"({"tombstones": null})", 0, 0},
  };
  for (const Case& c : cases) {
    testing::TempHome home;
    home.put("roster.json", c.text);
    const RosterStore store = RosterStore::load();
    EXPECT_EQ(store.members.size(), c.members) << c.what;
    EXPECT_EQ(store.tombstones.size(), c.tombstones) << c.what;
  }
}

TEST(RosterStore, SavesInFormatOrderAndKeepsAddressesAsRead) {
  testing::TempHome home;
  // Fields are out of order, there is an unknown "extra", and the address has z before a and holds
  // 1.0. The second member's address is null.
  home.put("roster.json", R"({"members": [{"lease_epoch": 2, "address": {"z": 1, "a": [1.0, -2]}, )"
                          R"("pubkey_hex": "k", "subnet": "s", "label": "l", "machine_id": "m", )"
                          R"("last_seen": "9", "extra": true}, )"
                          R"({"pubkey_hex": "j", "subnet": "s", "label": "", "machine_id": "", )"
                          R"("address": null, "last_seen": "1", "lease_epoch": 0}]})");
  const RosterStore store = RosterStore::load();
  ASSERT_EQ(store.members.size(), 2u);
  ASSERT_TRUE(store.save().has_value());
  // Fields are written in a fixed order and "extra" is dropped. The null address is left out, the
  // address keeps its member order and 1.0, and an empty tombstones array is still written.
  EXPECT_EQ(home.read(perch::roster_path()),
            "{\n"
            "  \"members\": [\n"
            "    {\n"
            "      \"pubkey_hex\": \"k\",\n"
            "      \"subnet\": \"s\",\n"
            "      \"label\": \"l\",\n"
            "      \"machine_id\": \"m\",\n"
            "      \"address\": {\n"
            "        \"z\": 1,\n"
            "        \"a\": [\n"
            "          1.0,\n"
            "          -2\n"
            "        ]\n"
            "      },\n"
            "      \"last_seen\": \"9\",\n"
            "      \"lease_epoch\": 2\n"
            "    },\n"
            "    {\n"
            "      \"pubkey_hex\": \"j\",\n"
            "      \"subnet\": \"s\",\n"
            "      \"label\": \"\",\n"
            "      \"machine_id\": \"\",\n"
            "      \"last_seen\": \"1\",\n"
            "      \"lease_epoch\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"tombstones\": []\n"
            "}");
  EXPECT_EQ(RosterStore::load(), store);
}

TEST(RosterStore, FailedSaveIsARosterErrorAndTheFileStays) {
  testing::TempHome home;
  RosterStore store;
  store.merge(entry("k", "s", 0));
  ASSERT_TRUE(store.save().has_value());
  const std::string before = home.read(perch::roster_path());
  store.merge(entry("j", "s", 0));
  platform::FileOps ops = platform::real_file_ops();
  // Creating the folder fails with EACCES, so the save stops before the roster file is replaced.
  ops.create_dirs = [](const std::filesystem::path&) {
    return std::expected<void, platform::IoError>(
        std::unexpected(platform::IoError::from_errno(EACCES)));
  };
  const auto saved = store.save_to(perch::roster_path(), ops);
  ASSERT_FALSE(saved.has_value());
  // The folder that could not be made is named, not the file.
  const std::string folder = perch::identity_dir().string();
  // display prefixes "roster store io: " and debug wraps the same text in Io("...").
  EXPECT_EQ(saved.error().display(),
            "roster store io: " + folder + ": Permission denied (os error 13)");
  EXPECT_EQ(saved.error().debug(), "Io(\"" + folder + ": Permission denied (os error 13)\")");
  EXPECT_EQ(home.read(perch::roster_path()), before);
}

TEST(Roster, MachineLabelIsTheComputerNameElseTheHostName) {
  struct Case {
    std::optional<std::string> computer_name;  // nullopt: unset
    std::optional<std::string> host_name;      // nullopt: none
    std::optional<std::string> label;
  };
  // Each value is trimmed of whitespace, Unicode spaces included. A COMPUTERNAME that is unset,
  // blank after trimming or not UTF-8 falls back to the host name, which is trimmed the same way.
  // If neither is usable, the label is nullopt.
  const Case cases[] = {
      {" \t BOX-1 \r\n", "lab", "BOX-1"},
      {"two words", std::nullopt, "two words"},
      {"\xe3\x80\x80wide\xc2\xa0", "lab", "wide"},  // ideographic and no-break spaces
      {std::nullopt, "lab", "lab"},
      {"", "lab", "lab"},
      {"   ", " lab\n", "lab"},
      {"bad\xff", "lab", "lab"},  // not Unicode: as if unset
      {std::nullopt, "  ", std::nullopt},
      {std::nullopt, "bad\xff", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.computer_name) {
      platform::set_env_var("COMPUTERNAME", *c.computer_name);
    } else {
      platform::unset_env_var("COMPUTERNAME");
    }
    // The lambda captures c by reference, which holds only while this iteration runs. After the
    // loop the source is cleared with an empty function.
    platform::set_host_name_source([&] { return c.host_name; });
    EXPECT_EQ(machine_label(), c.label)
        << c.computer_name.value_or("<unset>") << " / " << c.host_name.value_or("<none>");
  }
  platform::set_host_name_source({});
}

TEST(Roster, EpochFileReadsOneUnsignedNumberOrGivesZero) {
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::uint64_t value;
  };
  // Surrounding whitespace and one leading '+' are accepted, then decimal digits only.
  // 18446744073709551615 is the largest uint64_t and reads as itself; one more overflows and gives
  // 0. A sign, spaces inside, a hex prefix, empty text or a missing file also give 0.
  const Case cases[] = {
      {"42\n", 42},
      {"+42", 42},
      {"  7 \r\n", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {"-1", 0},
      {"4 2", 0},
      {"0x2a", 0},
      {"++1", 0},
      {"+", 0},
      {"", 0},
      {"\xff"
       "1",
       0},
      {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    testing::TempHome home;
    if (c.text) {
      home.put("epoch", *c.text);
    }
    const EpochFile file = EpochFile::load();
    EXPECT_EQ(file.value(), c.value) << c.text.value_or("<no file>");
    // path is set to the epoch path even when no file exists.
    EXPECT_EQ(file.path, perch::epoch_path());
  }
}

}  // namespace
}  // namespace qel::roster
