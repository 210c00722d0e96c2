/*
 * Exercises the re-key handling in registryhost, where record_joiner_in_registry finds instances
 * under another key carrying the joiner's exact label and machine id. It tombstones that key in
 * the roster, sends a notice, prunes the key from the subnet document and merges it into the
 * sorted repair-evict.meta log. The fixture passes clock readings, pauses, notices and file
 * operations through Seams and records reads, writes, pauses and notices. Tests can therefore
 * prove that rejected input touches no file. The notice text, the subnet name check, temporary
 * naming and the atomic write with retried renames are also checked on their own.
 */
#include "qel/daemon/registryhost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/net/registry.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using qel::platform::IoError;
using qel::registryhost::RekeyRecord;
using qel::roster::RosterStore;
using qel::roster::Tombstone;

const std::string kJoiner = std::string(64, 'b');
// kOld begins with 0123456789abcdef, so its eight-character notice prefix reads 01234567. kOther
// is an unrelated key.
const std::string kOld = "0123456789abcdef" + std::string(48, 'a');
const std::string kOther = std::string(64, 'c');

// Builds one Active, epoch-1 instance object. A null label or machine id leaves that field out
// entirely, which gives the no-label and no-machine-id cases.
std::string instance(const std::string& node, const char* label, const char* machine_id) {
  std::string s = R"({"node":")" + node + R"(","status":"Active","epoch":1)";
  if (label != nullptr) {
    s += R"(,"node_label":")" + std::string(label) + "\"";
  }
  if (machine_id != nullptr) {
    s += R"(,"machine_id":")" + std::string(machine_id) + "\"";
  }
  return s + "}";
}

using qel::testing::folder_entries;

class RegistryHost : public qel::testing::RegistryHome {
 protected:
  // Seams keep their default file operations, while the clock, notices and pauses are replaced.
  // Reads and new-file writes are wrapped to record their paths before calling what Seams held.
  void SetUp() override {
    RegistryHome::SetUp();
    // The fixed time appears in tombstones as the string 1700000000.
    seams_.unix_now = [] { return std::uint64_t{1700000000}; };
    seams_.notice = [this](std::string_view text) { notices_.emplace_back(text); };
    seams_.files.sleep_ms = [this](std::uint32_t ms) { pauses_.push_back(ms); };
    const auto real_read = seams_.files.read_file;
    seams_.files.read_file = [this, real_read](const fs::path& p) {
      reads_.push_back(p);
      return real_read(p);
    };
    const auto real_write = seams_.files.write_new_file;
    seams_.files.write_new_file = [this, real_write](const fs::path& p, std::string_view b) {
      writes_.push_back(p);
      return real_write(p, b);
    };
  }

  // Every run uses the same joiner: key kJoiner, label desk, machine id m-0123456789. Only the
  // subnet varies.
  std::vector<RekeyRecord> run(std::string_view subnet = "tandrove") {
    return qel::registryhost::record_joiner_in_registry(roster_, subnet, kJoiner, "desk",
                                                        "m-0123456789", dir_, seams_);
  }

  fs::path doc_path() const { return dir_ / "tandrove.json"; }
  fs::path meta_path() const { return dir_ / "repair-evict.meta"; }

  qel::registryhost::Seams seams_;
  RosterStore roster_;
  std::vector<std::string> notices_;
  std::vector<std::uint32_t> pauses_;
  std::vector<fs::path> reads_;
  std::vector<fs::path> writes_;
};

TEST_F(RegistryHost, OldKeyOfTheSameMachineIsTombstonedAnnouncedPrunedAndLogged) {
  // The old key appears twice for the same machine and the joiner's own key is already listed.
  // Still only one record and one tombstone result.
  write_text(doc_path(), R"({"by_id":{"id2":[)" + instance(kOld, "desk", "m-0123456789") +
                             R"(],"id1":[)" + instance(kOld, "desk", "m-0123456789") + "," +
                             instance(kOther, "laptop", "m-other") + R"(],"id3":[)" +
                             instance(kJoiner, "desk", "m-0123456789") +
                             R"(]},"node_labels":{"x":{"label":"desk","epoch":2}}})");

  const auto records = run();

  EXPECT_EQ(records, (std::vector<RekeyRecord>{{"desk", "m-0123456789", kOld, kJoiner}}));
  EXPECT_EQ(roster_.tombstones, (std::vector<Tombstone>{{kOld, "tandrove", "1700000000"}}));
  ASSERT_EQ(notices_.size(), 1u);

  const auto doc = qel::registry::read_registry(read_text(doc_path()));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->by_id.size(), 2u);  // id2 lost its only instance
  ASSERT_EQ(doc->by_id.at("id1").size(), 1u);
  EXPECT_EQ(doc->by_id.at("id1")[0].node, kOther);
  EXPECT_EQ(doc->by_id.at("id3")[0].node, kJoiner);  // the joiner's own key stays
  EXPECT_EQ(doc->node_labels.size(), 1u);
  EXPECT_EQ(read_text(doc_path()), *qel::registry::write_registry(*doc));  // pretty form

  // A log created from nothing holds just kOld.
  EXPECT_EQ(read_text(meta_path()), "[\n  \"" + kOld + "\"\n]");
  // Both renames succeeded on the first try, so no pause was asked for.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(RegistryHost, OnlyTheSameLabelAndMachineIdUnderAnotherKeyCounts) {
  struct Case {
    const char* name;
    std::string inst;
  };
  // Each case changes one thing from a match, and none may produce a record, tombstone, notice or
  // write. Label comparison is case-sensitive.
  const Case cases[] = {
      {"different label", instance(kOld, "laptop", "m-0123456789")},
      {"no label", instance(kOld, nullptr, "m-0123456789")},
      {"different machine id", instance(kOld, "desk", "m-9")},
      {"no machine id", instance(kOld, "desk", nullptr)},
      {"label differs in case", instance(kOld, "Desk", "m-0123456789")},
      {"the joiner's own key", instance(kJoiner, "desk", "m-0123456789")},
  };
  for (const auto& c : cases) {
    const std::string doc = R"({"by_id":{"id":[)" + c.inst + "]}}";
    write_text(doc_path(), doc);
    // Cleared per case, so each case is judged on its own writes.
    writes_.clear();
    EXPECT_TRUE(run().empty()) << c.name;
    EXPECT_TRUE(roster_.tombstones.empty()) << c.name;
    EXPECT_TRUE(notices_.empty()) << c.name;
    EXPECT_TRUE(writes_.empty()) << c.name;
    EXPECT_EQ(read_text(doc_path()), doc) << c.name;
  }
  // With nothing pruned, the log is never created.
  EXPECT_FALSE(fs::exists(meta_path()));
}

TEST_F(RegistryHost, MissingOrMalformedDocumentDoesNothing) {
  // A log already present must come through unchanged.
  write_text(meta_path(), "[\"" + kOther + "\"]");
  const std::string docs[] = {
      "",                                              // no file: written below only when non-empty
      R"({"by_id":{"id":[{"node":"x","epoch":1}]}})",  // an instance without status
      "not json",
  };
  // The first pass runs with no document file. The next two run with a document that does not read
  // as a registry.
  for (const auto& doc : docs) {
    if (!doc.empty()) {
      write_text(doc_path(), doc);
    }
    EXPECT_TRUE(run().empty());
  }
  EXPECT_TRUE(roster_.tombstones.empty());
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(writes_.empty());
  EXPECT_EQ(read_text(meta_path()), "[\"" + kOther + "\"]");
}

TEST_F(RegistryHost, EvictLogIsASortedSetMergedWithEachPruning) {
  // ASCII order '1' < '8' < 'f' fixes the sorted positions.
  const std::string low = std::string(64, '1');
  const std::string high = std::string(64, 'f');
  const std::string mid = std::string(64, '8');
  struct Case {
    const char* name;
    std::string meta_before;  // empty: no file
    std::string pruned;
    std::vector<std::string> meta_after;
  };
  // A descending log comes back ascending and a duplicate is not repeated. A log that is not a
  // JSON array of strings is restarted with the new key alone.
  const Case cases[] = {
      {"descending log, key sorts between",
       "[\"" + high + "\",\"" + low + "\"]",
       mid,
       {low, mid, high}},
      {"key already logged", "[\"" + low + "\",\"" + mid + "\"]", mid, {low, mid}},
      {"no log yet", "", mid, {mid}},
      {"log is not an array of strings", "[\"" + low + "\", 7]", mid, {mid}},
      {"log is not JSON", "{{", mid, {mid}},
  };
  for (const auto& c : cases) {
    // Each case starts with no log unless meta_before supplies one.
    fs::remove(meta_path());
    if (!c.meta_before.empty()) {
      write_text(meta_path(), c.meta_before);
    }
    write_text(doc_path(),
               R"({"by_id":{"id":[)" + instance(c.pruned, "desk", "m-0123456789") + "]}}");
    ASSERT_EQ(run().size(), 1u) << c.name;
    // The first key follows '[' and a newline plus two spaces, each later key follows a comma,
    // newline and two spaces, and a newline closes before ']'.
    std::string expected = "[";
    for (std::size_t i = 0; i < c.meta_after.size(); ++i) {
      expected += (i == 0 ? "\n  \"" : ",\n  \"") + c.meta_after[i] + "\"";
    }
    expected += "\n]";
    EXPECT_EQ(read_text(meta_path()), expected) << c.name;
  }
}

TEST_F(RegistryHost, NoticeShortensEachIdToEightCharactersWithEllipsis) {
  // Machine id 0123456789 is cut to 01234567 plus an ellipsis. The old key gives 01234567 and the
  // all-b joiner gives bbbbbbbb.
  const RekeyRecord record{"desk", "0123456789", kOld, kJoiner};
  EXPECT_EQ(qel::registryhost::rekey_notice("tandrove", record),
            "MACHINE_REKEYED:tandrove\n machine 'desk' (id 01234567\u2026): last seen as "
            "01234567\u2026, now presents bbbbbbbb\u2026 (roster tombstoned \u2014 awareness only, "
            "not a block)\n");
  // Values shorter than eight characters still get the ellipsis, and an empty joiner key gives the
  // ellipsis alone. The two-byte é counts as one character.
  const RekeyRecord short_values{"\u00e9t\u00e9", "m1", "k", ""};
  EXPECT_EQ(qel::registryhost::rekey_notice("s", short_values),
            "MACHINE_REKEYED:s\n machine '\u00e9t\u00e9' (id m1\u2026): last seen as k\u2026, "
            "now presents \u2026 (roster tombstoned \u2014 awareness only, not a block)\n");
}

TEST_F(RegistryHost, NoticeEscapesTheJoinersLabelAndMachineId) {
  // A label that tries to end the notice and print a line of its own.
  const RekeyRecord forged{"desk'\nPAIRED: joiner x recorded in subnet 'y", "m\r\x1b[2J", kOld,
                           kJoiner};
  const std::string notice = qel::registryhost::rekey_notice("tandrove", forged);
  EXPECT_EQ(notice,
            "MACHINE_REKEYED:tandrove\n machine 'desk'\\nPAIRED: joiner x recorded in subnet 'y' "
            "(id m\\r\\u{1b}[2J\u2026): last seen as 01234567\u2026, now presents bbbbbbbb\u2026 "
            "(roster tombstoned \u2014 awareness only, not a block)\n");
  // Only the line break after the header and the final one remain, so the forged line never
  // starts.
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 2);
}

TEST_F(RegistryHost, FirstCharsNeverCutsInsideACharacter) {
  struct Case {
    std::string text;
    std::string first8;
  };
  // Counting is by characters, not bytes. Nine two-byte é give the first eight (16 bytes), and a
  // four-byte emoji in eighth place is kept whole.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghi", "abcdefgh"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"abcdefg\U0001F600xyz", "abcdefg\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::registryhost::first_chars(c.text, 8), c.first8);
  }
}

TEST_F(RegistryHost, UnsafeSubnetNamesTouchNoFile) {
  // A matching document one level up, where "../tandrove" would lead.
  write_text(root_ / "tandrove.json",
             R"({"by_id":{"id":[)" + instance(kOld, "desk", "m-0123456789") + "]}}");
  // These are rejected: empty, . and .., either slash, absolute paths, the 10-byte string with an
  // embedded NUL, and a single letter followed by a colon at the start.
  const std::string names[] = {
      "",           ".",    "..",           "../tandrove",
      "a/b",        "a\\b", "/etc/x",       std::string("tandrove\0x", 10),
      "C:tandrove", "c:",   "..\\tandrove",
  };
  for (const auto& name : names) {
    EXPECT_FALSE(qel::registryhost::is_safe_subnet_name(name)) << name;
    // A rejected name yields no records. The empty reads_ and writes_ show the check comes before
    // any file access, so the matching document in root_ is never pruned.
    EXPECT_TRUE(run(name).empty()) << name;
  }
  EXPECT_TRUE(reads_.empty());
  EXPECT_TRUE(writes_.empty());
  EXPECT_TRUE(notices_.empty());
  // These are accepted: three dots, a colon after the second character, a dotted name and a
  // non-ASCII name.
  for (const auto* ok : {"tandrove", "net.home", "...", "ab:c", "\u00e9t\u00e9"}) {
    EXPECT_TRUE(qel::registryhost::is_safe_subnet_name(ok)) << ok;
  }
}

TEST_F(RegistryHost, TemporaryNameReplacesTheExtension) {
  struct Case {
    fs::path target;
    fs::path temp;
  };
  // The extension is replaced by .json.tmp, or .json.tmp is added when there is none.
  // repair-evict.meta becomes repair-evict.json.tmp, and net.home.json keeps its inner dot.
  const Case cases[] = {
      {"/r/tandrove.json", "/r/tandrove.json.tmp"},
      {"/r/repair-evict.meta", "/r/repair-evict.json.tmp"},
      {"/r/net.home.json", "/r/net.home.json.tmp"},
      {"/r/plain", "/r/plain.json.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::registryhost::temp_path(c.target), c.temp);
  }
}

TEST_F(RegistryHost, WriteAtomicRetriesRenamesWithDoublingPauses) {
  struct Case {
    const char* name;
    int failing_renames;
    bool ok;
    std::vector<std::uint32_t> pauses;
  };
  // There are at most five rename attempts, with pauses of 20, 40, 80 and 160 between them and
  // none after the last. Two failures give three attempts and two pauses.
  const Case cases[] = {
      {"first try", 0, true, {}},
      {"third try", 2, true, {20, 40}},
      {"never", 100, false, {20, 40, 80, 160}},
  };
  for (const auto& c : cases) {
    const fs::path target = dir_ / "tandrove.json";
    write_text(target, "old");
    pauses_.clear();
    int renames = 0;
    // A copy of the recording operations, so pauses still land in pauses_.
    auto ops = seams_.files;
    ops.rename_file = [&](const fs::path& from, const fs::path& to) {
      // Not-found is as retryable here as anything else.
      if (renames++ < c.failing_renames) {
        return std::expected<void, IoError>(std::unexpected(IoError::from_errno(ENOENT)));
      }
      return qel::platform::real_file_ops().rename_file(from, to);
    };
    const auto r = qel::registryhost::write_atomic(target, "new", ops);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(pauses_, c.pauses) << c.name;
    // Attempts stop at five, so 100 configured failures show only five calls.
    EXPECT_EQ(renames, std::min(c.failing_renames + 1, 5)) << c.name;
    EXPECT_EQ(read_text(target), c.ok ? "new" : "old") << c.name;
    // The write's own temporary file is gone, whether it was renamed or finally given up.
    EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"tandrove.json"}) << c.name;
  }
}

TEST_F(RegistryHost, WriteAtomicStopsWhenTheTemporaryFileCannotBeWritten) {
  auto ops = seams_.files;
  int renames = 0;
  ops.rename_file = [&](const fs::path&, const fs::path&) {
    ++renames;
    return std::expected<void, IoError>();
  };
  // The temporary file cannot be created in a folder that does not exist. ENOENT comes back and
  // rename is never tried, even though this stub would report success.
  const auto r = qel::registryhost::write_atomic(dir_ / "missing-folder" / "x.json", "new", ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ENOENT);
  EXPECT_EQ(renames, 0);
}

TEST_F(RegistryHost, FailedWritesKeepTombstonesAndNotices) {
  const std::string doc = R"({"by_id":{"id":[)" + instance(kOld, "desk", "m-0123456789") + "]}}";
  write_text(doc_path(), doc);
  // Every rename fails, so neither file can be replaced.
  seams_.files.rename_file = [](const fs::path&, const fs::path&) {
    return std::expected<void, IoError>(std::unexpected(IoError::from_errno(EACCES)));
  };
  // The record, tombstone and notice still happen although nothing reaches the disk.
  EXPECT_EQ(run().size(), 1u);
  EXPECT_EQ(roster_.tombstones.size(), 1u);
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_EQ(read_text(doc_path()), doc);
  // The log is never created because its rename fails too, and no temporary file from either
  // attempt is left behind.
  EXPECT_FALSE(fs::exists(meta_path()));
  EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"tandrove.json"});
  EXPECT_EQ(pauses_.size(), 8u);  // four pauses for each of the two files
}

}  // namespace
