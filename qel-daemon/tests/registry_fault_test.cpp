// The registry files under injected file faults: a registry document and repair-evict.meta are
// each left with their previous complete text or their new complete text, never a mix, and
// re-key pruning keeps its tombstones and notices whatever the disk does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel/daemon/registryhost.hpp"
#include "qel/net/registry.hpp"
#include "qel/platform/fs.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using qel::platform::FileOps;
using qel::platform::IoError;

// The joiner's key and the old key it replaces. All-'a' kOld sorts before the all-'d' key already
// in repair-evict.meta, so a merged log lists kOld first.
const std::string kJoiner(64, 'b');
const std::string kOld(64, 'a');

// Describes one injected failure, which FaultyOps reads on every write and rename. A default Fault
// (Write, code 0, no target) fails every temporary-file write.
struct Fault {
  enum class Op { Write, Rename };
  Op op = Op::Write;
  int code = 0;
  std::size_t written_percent = 0;         // Write: bytes placed before the failure
  std::optional<std::size_t> failing;      // Rename: failing attempts (all when absent)
  std::optional<std::string> only_target;  // the file name the fault hits; every file when absent
};

// Real file operations with one fault; pauses are recorded, never slept.
struct FaultyOps {
  Fault fault;
  // Counts rename attempts aimed at the faulted file, including attempts let through once
  // `failing` runs out. It is compared with Case::renames.
  std::size_t renames = 0;
  // Each pause that write_atomic asks for between rename attempts, in the order asked.
  std::vector<std::uint32_t> pauses;
  FileOps ops = qel::platform::real_file_ops();

  // True for the faulted file name, or for any file when no target is set. Only the rename's
  // destination is checked with it.
  bool hits(const fs::path& target) const {
    return !fault.only_target || target.filename() == *fault.only_target;
  }

  explicit FaultyOps(Fault f) : fault(std::move(f)) {
    // The lambdas capture this, so the FaultyOps object must outlive every use of ops. Copying or
    // moving a FaultyOps would leave the copies reading the original's fault and counters.
    ops.write_new_file = [this](const fs::path& path,
                                std::string_view bytes) -> std::expected<void, IoError> {
      // The temporary file is named after its target: tandrove.json.tmp-...,
      // repair-evict.json.tmp-...
      const bool hit = fault.op == Fault::Op::Write &&
                       (!fault.only_target || path.filename().string().starts_with(
                                                  fs::path(*fault.only_target).stem().string()));
      if (!hit) {
        return qel::platform::write_new_file(path, bytes);
      }
      // The prefix is an integer percentage of the intended bytes, truncated. The first test's
      // 329-byte text gives 164 bytes at 50 and 263 at 80. At 0 nothing is written, so no partial
      // file is created.
      const std::size_t prefix = bytes.size() * fault.written_percent / 100;
      if (prefix > 0) {
        (void)qel::platform::write_file(path, bytes.substr(0, prefix));
      }
      // The partial file stays on disk while the error goes back. The folder checks below
      // therefore pass only if write_atomic removes the torn temporary file itself.
      return std::unexpected(IoError::from_errno(fault.code));
    };
    ops.rename_file = [this](const fs::path& from,
                             const fs::path& to) -> std::expected<void, IoError> {
      // Only renames onto the faulted name count. With failing = 4, attempts one to four fail and
      // the fifth reaches the real rename.
      if (fault.op == Fault::Op::Rename && hits(to)) {
        ++renames;
        if (!fault.failing || renames <= *fault.failing) {
          return std::unexpected(IoError::from_errno(fault.code));
        }
      }
      return qel::platform::rename_file(from, to);
    };
    ops.sleep_ms = [this](std::uint32_t ms) { pauses.push_back(ms); };
  }
};

// written is whether write_atomic should end in success. renames is how many rename attempts the
// faulty rename should see.
struct Case {
  const char* what;
  Fault fault;
  bool written;
  std::size_t renames;
};

// Write faults never reach the rename, so they expect zero attempts. Every rename fault sees five
// attempts, the first try plus four retries, and only the last case succeeds on the fifth.
std::vector<Case> fault_cases() {
  using Op = Fault::Op;
  return {
      {"write fails half way", {Op::Write, EIO, 50, {}, {}}, false, 0},
      {"disk full", {Op::Write, ENOSPC, 80, {}, {}}, false, 0},
      {"read-only file system", {Op::Write, EROFS, 0, {}, {}}, false, 0},
      {"write access denied", {Op::Write, EACCES, 0, {}, {}}, false, 0},
      {"rename access denied", {Op::Rename, EACCES, 0, {}, {}}, false, 5},
      {"rename not permitted", {Op::Rename, EPERM, 0, {}, {}}, false, 5},
      {"rename busy", {Op::Rename, EBUSY, 0, {}, {}}, false, 5},
      {"rename source missing", {Op::Rename, ENOENT, 0, {}, {}}, false, 5},
      {"rename across devices", {Op::Rename, EXDEV, 0, {}, {}}, false, 5},
      {"rename busy four times, then through", {Op::Rename, EBUSY, 0, 4, {}}, true, 5},
  };
}

using qel::testing::folder_entries;

// Both paths are asked of registryhost rather than spelled out, so the checks follow wherever it
// places the two files.
class RegistryFaults : public qel::testing::RegistryHome {
 protected:
  fs::path doc_path() const { return qel::registryhost::registry_file_path(dir_, "tandrove"); }
  fs::path meta_path() const { return qel::registryhost::evict_meta_path(dir_); }
};

TEST_F(RegistryFaults, WriteAtomicLeavesPreviousOrNewContent) {
  for (const auto& c : fault_cases()) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_ / "target.json";
    const std::string old_text = "{\"old\": true}";
    // The 300-character pad makes the text 329 bytes, long enough that a percentage fault leaves a
    // torn prefix rather than an empty file.
    const std::string new_text = "{\"new\": [1, 2, 3], \"pad\": \"" + std::string(300, 'x') + "\"}";
    // Every case starts from the same complete old text, so the target can only end as old_text or
    // new_text.
    write_text(target, old_text);

    FaultyOps faulty(c.fault);
    const auto result = qel::registryhost::write_atomic(target, new_text, faulty.ops);
    EXPECT_EQ(result.has_value(), c.written);
    if (!result) {
      // A failure must report the injected errno, not a code from cleanup or from the retries.
      EXPECT_EQ(result.error().os_code, c.fault.code);
    }
    EXPECT_EQ(read_text(target), c.written ? new_text : old_text);
    EXPECT_EQ(faulty.renames, c.renames);
    // Whatever failed, the write's own temporary file is gone.
    EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"target.json"});
    // Every rename case here makes five attempts and so four doubling pauses. Write faults never
    // rename, so no pauses are checked for them.
    if (c.fault.op == Fault::Op::Rename) {
      const std::vector<std::uint32_t> all = {20, 40, 80, 160};
      EXPECT_EQ(faulty.pauses, all);
    }
  }
}

// Re-key pruning with each file failing in turn: the tombstone and the notice are there every
// time, and each of the two files is either untouched or completely rewritten.
TEST_F(RegistryFaults, PruningKeepsEachFileWholeWhicheverWriteFails) {
  // id-1 holds the old key with the joiner's label and machine id, so it is pruned. id-2 holds an
  // unrelated dormant key and must survive.
  const std::string doc_text = R"({"by_id": {"id-1": [{"node": ")" + kOld +
                               R"(", "status": "Active", "epoch": 1, "node_label": "desk",)"
                               R"( "machine_id": "m-1"}], "id-2": [{"node": ")" +
                               std::string(64, 'c') +
                               R"(", "status": "Dormant", "epoch": 2}]}, "node_labels": {}})";
  // The log already holds one key; a successful merge places kOld ahead of it.
  const std::string meta_text = "[\n  \"" + std::string(64, 'd') + "\"\n]";
  // Each fault is aimed at one file at a time, so the other file's write runs on the real disk.
  for (const char* victim : {"tandrove.json", "repair-evict.meta"}) {
    for (auto c : fault_cases()) {
      SCOPED_TRACE(std::string(victim) + ": " + c.what);
      // The stem-prefix match in write_new_file and the exact-name match in rename_file both take
      // this name.
      c.fault.only_target = victim;
      write_text(doc_path(), doc_text);
      write_text(meta_path(), meta_text);

      FaultyOps faulty(c.fault);
      qel::registryhost::Seams seams;
      seams.files = faulty.ops;
      seams.unix_now = [] { return std::uint64_t{1700000000}; };
      std::vector<std::string> notices;
      seams.notice = [&notices](std::string_view text) { notices.emplace_back(text); };
      qel::roster::RosterStore roster;
      const auto records = qel::registryhost::record_joiner_in_registry(roster, "tandrove", kJoiner,
                                                                        "desk", "m-1", dir_, seams);

      // These hold in every case: the record, the tombstone and the single notice do not depend on
      // which write failed.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].old_key, kOld);
      EXPECT_TRUE(roster.is_tombstoned("tandrove", kOld));
      EXPECT_EQ(notices.size(), 1u);

      const bool doc_hit = std::string(victim) == "tandrove.json";
      // Either way the document must still parse, which a half-written file would not.
      const auto doc = qel::registry::read_registry(read_text(doc_path()));
      ASSERT_TRUE(doc.has_value()) << "the registry document no longer reads";
      // Only a fatal fault on the document itself leaves its exact old text. Otherwise, including
      // the busy-four-times case, id-1 is gone and id-2 stays.
      if (doc_hit && !c.written) {
        EXPECT_EQ(read_text(doc_path()), doc_text);
      } else {
        EXPECT_EQ(doc->by_id.count("id-1"), 0u);
        EXPECT_EQ(doc->by_id.count("id-2"), 1u);
      }

      const std::string meta_now = read_text(meta_path());
      if (!doc_hit && !c.written) {
        EXPECT_EQ(meta_now, meta_text);
      } else {
        // The merged log is sorted, all-'a' before all-'d', in the indented one-key-per-line form.
        EXPECT_EQ(meta_now, "[\n  \"" + kOld + "\",\n  \"" + std::string(64, 'd') + "\"\n]");
      }
      // No temporary file from either write survives, whichever one failed.
      EXPECT_EQ(folder_entries(dir_),
                (std::vector<std::string>{"repair-evict.meta", "tandrove.json"}));
    }
  }
}

// A pruned-key log that does not read restarts with the new keys, but the old one is kept beside
// it and the operator told; a log that cannot be kept is not replaced.
TEST_F(RegistryFaults, UnreadableEvictLogIsKeptBeforeItIsRestarted) {
  // A single instance matching the joiner's label and machine id, so exactly one re-key happens
  // and the log must gain kOld.
  const std::string doc_text = R"({"by_id": {"id-1": [{"node": ")" + kOld +
                               R"(", "status": "Active", "epoch": 1, "node_label": "desk",)"
                               R"( "machine_id": "m-1"}]}})";
  for (const bool keepable : {true, false}) {
    SCOPED_TRACE(keepable ? "kept" : "cannot be kept");
    // Clearing the folder drops the copy kept in the previous pass, so the entry counts below
    // start fresh.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_text(doc_path(), doc_text);
    // An array cut off inside a string, which does not read as a log.
    const std::string torn = "[\n  \"" + std::string(64, 'd');
    write_text(meta_path(), torn);

    qel::registryhost::Seams seams;
    if (!keepable) {
      // The unreadable log is set aside through rename_no_replace. Failing it means the old file
      // cannot be kept.
      seams.files.rename_no_replace = [](const fs::path&,
                                         const fs::path&) -> std::expected<void, IoError> {
        return std::unexpected(IoError::from_errno(EACCES));
      };
    }
    std::vector<std::string> notices;
    seams.notice = [&notices](std::string_view text) { notices.emplace_back(text); };
    qel::roster::RosterStore roster;
    ASSERT_EQ(qel::registryhost::record_joiner_in_registry(roster, "tandrove", kJoiner, "desk",
                                                           "m-1", dir_, seams)
                  .size(),
              1u);
    const auto names = folder_entries(dir_);
    // Without a kept copy, the torn log is left exactly as it was and no UNREADABLE_KEPT notice
    // goes out.
    if (!keepable) {
      EXPECT_EQ(read_text(meta_path()), torn);
      EXPECT_EQ(names, (std::vector<std::string>{"repair-evict.meta", "tandrove.json"}));
      EXPECT_EQ(notices.size(), 1u);  // the re-key notice only
      continue;
    }
    // The restarted log holds only the key pruned now; the 'd' key from the torn file is not
    // carried over.
    EXPECT_EQ(read_text(meta_path()), "[\n  \"" + kOld + "\"\n]");
    ASSERT_EQ(names.size(), 3u);
    // With entries in name order, the kept copy falls between repair-evict.meta and tandrove.json.
    ASSERT_TRUE(names[1].starts_with("repair-evict.meta.unreadable-")) << names[1];
    EXPECT_EQ(read_text(dir_ / names[1]), torn);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(notices[0].starts_with("MACHINE_REKEYED:"));
    // The notice names both full paths and ends in a newline.
    EXPECT_EQ(notices[1], "UNREADABLE_KEPT: " + meta_path().string() +
                              " could not be read and is being replaced; the old file is kept as " +
                              (dir_ / names[1]).string() + "\n");
  }
}

}  // namespace
