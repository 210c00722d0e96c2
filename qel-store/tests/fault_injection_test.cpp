// Faults injected through the file-operation seam while a store replaces its file: whatever
// fails, the file on disk holds either the previous complete text or the new complete text, and
// the failed save reports the operating system's error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qel/platform/fs.hpp"
#include "qel/store/atomic.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "temp_home.hpp"

namespace qel {
namespace {

using platform::FileOps;
using platform::IoError;
using testing::folder_entries;

// Which operation fails, how, and how often.
struct Fault {
  enum class Op { None, Write, Rename, CreateDirs };
  Op op = Op::None;
  int code = 0;
  // Write: the share of the bytes placed before the failure (0 = nothing written).
  std::size_t written_percent = 0;
  // Rename: the attempts that fail before the real rename runs (every attempt when absent).
  std::optional<std::size_t> failing_renames;
};

// Real file operations with one fault, pauses recorded instead of slept.
struct FaultyOps {
  Fault fault;
  std::size_t renames = 0;
  std::vector<std::uint32_t> pauses;
  FileOps ops = platform::real_file_ops();

  explicit FaultyOps(Fault f) : fault(f) {
    ops.write_new_file = [this](const std::filesystem::path& path,
                                std::string_view bytes) -> std::expected<void, IoError> {
      if (fault.op != Fault::Op::Write) {
        return platform::write_new_file(path, bytes);
      }
      const std::size_t prefix = bytes.size() * fault.written_percent / 100;
      if (prefix > 0) {
        (void)platform::write_file(path, bytes.substr(0, prefix));
      }
      return std::unexpected(IoError::from_errno(fault.code));
    };
    ops.rename_file = [this](const std::filesystem::path& from,
                             const std::filesystem::path& to) -> std::expected<void, IoError> {
      ++renames;
      const bool fails = fault.op == Fault::Op::Rename &&
                         (!fault.failing_renames.has_value() || renames <= *fault.failing_renames);
      if (fails) {
        return std::unexpected(IoError::from_errno(fault.code));
      }
      return platform::rename_file(from, to);
    };
    ops.create_dirs = [this](const std::filesystem::path& path) -> std::expected<void, IoError> {
      if (fault.op == Fault::Op::CreateDirs) {
        return std::unexpected(IoError::from_errno(fault.code));
      }
      return platform::create_dirs(path);
    };
    ops.sleep_ms = [this](std::uint32_t ms) { pauses.push_back(ms); };
  }
};

struct Case {
  const char* what;
  Fault fault;
  bool saved;                         // the save succeeds despite the fault
  std::optional<std::uint32_t> code;  // the reported error's Windows code, when it fails
  std::size_t renames;                // rename attempts made
};

// Every fault class the stores meet on a real machine.
std::vector<Case> fault_cases() {
  using Op = Fault::Op;
  return {
      {"write fails half way", {Op::Write, EIO, 50, {}}, false, std::nullopt, 0},
      {"disk full after most of the bytes", {Op::Write, ENOSPC, 90, {}}, false, 112, 0},
      {"disk full before any byte", {Op::Write, ENOSPC, 0, {}}, false, 112, 0},
      {"read-only file system on write", {Op::Write, EROFS, 0, {}}, false, 19, 0},
      {"access denied on write", {Op::Write, EACCES, 0, {}}, false, 5, 0},
      {"read-only file system on create", {Op::CreateDirs, EROFS, 0, {}}, false, 19, 0},
      {"access denied on create", {Op::CreateDirs, EACCES, 0, {}}, false, 5, 0},
      {"rename access denied every time", {Op::Rename, EACCES, 0, {}}, false, 5, 10},
      {"rename not permitted every time", {Op::Rename, EPERM, 0, {}}, false, 5, 10},
      {"rename busy every time", {Op::Rename, EBUSY, 0, {}}, false, 32, 10},
      {"rename source missing", {Op::Rename, ENOENT, 0, {}}, false, 2, 1},
      {"rename across devices", {Op::Rename, EXDEV, 0, {}}, false, 17, 1},
      {"rename busy twice, then through", {Op::Rename, EBUSY, 0, 2}, true, std::nullopt, 3},
      {"rename denied nine times, then through",
       {Op::Rename, EACCES, 0, 9},
       true,
       std::nullopt,
       10},
  };
}

// Saves `next` over a file holding `previous` under every fault and checks what is left.
template <class Store, class Save>
void check_store_under_faults(const Store& previous, const Store& next, Save save) {
  for (const auto& c : fault_cases()) {
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    const auto path = home.identity() / "store.json";
    ASSERT_TRUE(save(previous, path, platform::real_file_ops()).has_value());
    const std::string old_text = home.read(path);

    FaultyOps faulty(c.fault);
    const Store before = next;
    const auto result = save(next, path, faulty.ops);
    EXPECT_EQ(next, before);
    EXPECT_EQ(faulty.renames, c.renames);

    const std::string now = home.read(path);
    const Store loaded = Store::load_from(path);
    if (c.saved) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(loaded, next);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(now, old_text) << "a failed save changed the file";
      EXPECT_EQ(loaded, previous);
    }
    // Whatever failed, the save took its own temporary file away: half-written debris too.
    EXPECT_EQ(folder_entries(home.identity()),
              (std::vector<std::string>{"store.json", "store.json.lock"}));
    ASSERT_TRUE(save(next, path, platform::real_file_ops()).has_value());
    EXPECT_EQ(Store::load_from(path), next);
    EXPECT_EQ(folder_entries(home.identity()),
              (std::vector<std::string>{"store.json", "store.json.lock"}));
  }
}

TEST(StoreFaults, SubnetStoreKeepsPreviousOrNewFile) {
  subnet::SubnetStore previous;
  subnet::Seed seed{};
  seed.fill(1);
  ASSERT_TRUE(previous.create("tandrove", seed, 1).has_value());
  subnet::SubnetStore next = previous;
  ASSERT_TRUE(next.create("k\u00e4se", seed, 2).has_value());
  next.subnets[0].epoch = 9;
  check_store_under_faults(previous, next,
                           [](const subnet::SubnetStore& s, const std::filesystem::path& p,
                              const FileOps& ops) { return s.save_to(p, ops); });
}

TEST(StoreFaults, RosterStoreKeepsPreviousOrNewFile) {
  roster::RosterStore previous;
  previous.upsert("tandrove", std::string(64, 'a'), "WS", "m-1", std::nullopt, "1", 1);
  roster::RosterStore next = previous;
  next.upsert("tandrove", std::string(64, 'b'), "LAB", "m-2",
              nlohmann::ordered_json{{"id", std::string(64, 'b')},
                                     {"addrs", nlohmann::ordered_json::array()}},
              "2", 3);
  next.add_tombstone("tandrove", std::string(64, 'a'), "3");
  check_store_under_faults(previous, next,
                           [](const roster::RosterStore& s, const std::filesystem::path& p,
                              const FileOps& ops) { return s.save_to(p, ops); });
}

TEST(StoreFaults, PeerAddrStoreKeepsPreviousOrNewFile) {
  peeraddrs::PeerAddrStore previous;
  previous.update(std::string(64, 'a'), nlohmann::ordered_json{{"addrs", 1}});
  peeraddrs::PeerAddrStore next = previous;
  next.update(std::string(64, 'b'), nlohmann::ordered_json{{"addrs", 2}});
  check_store_under_faults(previous, next,
                           [](const peeraddrs::PeerAddrStore& s, const std::filesystem::path& p,
                              const FileOps& ops) { return s.save_to(p, ops); });
}

// Each failure reaches the caller as the operating system's error, with the code the store rules
// speak of, and only the retryable ones are retried with the recorded pauses.
TEST(StoreFaults, FailedSaveReportsTheOperatingSystemError) {
  for (const auto& c : fault_cases()) {
    if (c.saved) {
      continue;
    }
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    FaultyOps faulty(c.fault);
    peeraddrs::PeerAddrStore store;
    store.update("k", nlohmann::ordered_json(1));
    const auto result = store.save_to(home.identity() / "peer-addrs.json", faulty.ops);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().os_code, c.fault.code);
    EXPECT_EQ(platform::windows_error_code(result.error()), c.code);
    const std::vector<std::uint32_t> retried = {2, 4, 6, 8, 10, 12, 14, 16, 18};
    EXPECT_EQ(faulty.pauses, c.renames == 10 ? retried : std::vector<std::uint32_t>{});
  }
}

// A first save that fails leaves no file at all, never a partial one that would load as empty
// only by luck.
TEST(StoreFaults, FailedFirstSaveLeavesNoTarget) {
  for (const auto& c : fault_cases()) {
    if (c.saved) {
      continue;
    }
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    const auto path = home.identity() / "roster.json";
    roster::RosterStore store;
    store.upsert("tandrove", std::string(64, 'a'), "WS", "m-1", std::nullopt, "1", 1);
    FaultyOps faulty(c.fault);
    ASSERT_FALSE(store.save_to(path, faulty.ops).has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// The record path (load, change, save) under a failing save leaves the file as it was, so the
// next load still sees the old address.
TEST(StoreFaults, PeerAddressRecordLeavesOldAddressWhenSaveFails) {
  testing::TempHome home;
  const auto path = home.identity() / "peer-addrs.json";
  ASSERT_TRUE(peeraddrs::PeerAddrStore::record(path, "k", nlohmann::ordered_json(1)).has_value());
  const std::string old_text = home.read(path);
  FaultyOps faulty(Fault{Fault::Op::Write, ENOSPC, 50, {}});
  EXPECT_FALSE(peeraddrs::PeerAddrStore::record(path, "k", nlohmann::ordered_json(2), faulty.ops)
                   .has_value());
  EXPECT_EQ(home.read(path), old_text);
  EXPECT_TRUE(jsonio::json_equal(peeraddrs::PeerAddrStore::load_from(path).addrs.at("k"),
                                 nlohmann::ordered_json(1)));
}

// The steps of a save that keeps an unreadable file, each failing in turn: the temporary file's
// write (the disk or its inodes full), the kept copy's write, the move of a special file aside,
// the rename (after which the copy is taken away or the special file put back), and the folder's
// flush. Whatever fails, the target is the old file or the new document, never absent; a failed
// save leaves no temporary file and no kept copy and tells nobody; a save whose rename went through
// keeps exactly one.
TEST(StoreFaults, EveryStepOfKeepingAndReplacingLeavesTheOldOrTheNewFile) {
  enum class Old { Torn, Fifo };
  enum class Step { None, TempWrite, KeptWrite, MoveAside, Rename, FlushFolder };
  struct StepCase {
    const char* what;
    Old old;
    Step step;
    int code;
    bool replaced;  // the new document is in place afterwards
    bool error;     // the save reports an error
  };
  const StepCase cases[] = {
      {"torn file, nothing fails", Old::Torn, Step::None, 0, true, false},
      {"torn file, no inode for the temporary file", Old::Torn, Step::TempWrite, ENOSPC, false,
       true},
      {"torn file, no inode for the kept copy", Old::Torn, Step::KeptWrite, ENOSPC, false, true},
      {"torn file, kept copy denied", Old::Torn, Step::KeptWrite, EACCES, false, true},
      {"torn file, rename fails after the copy", Old::Torn, Step::Rename, EXDEV, false, true},
      {"torn file, folder flush fails", Old::Torn, Step::FlushFolder, EIO, true, true},
      {"FIFO, nothing fails", Old::Fifo, Step::None, 0, true, false},
      {"FIFO, disk full for the temporary file", Old::Fifo, Step::TempWrite, ENOSPC, false, true},
      {"FIFO, move aside denied", Old::Fifo, Step::MoveAside, EACCES, false, true},
      {"FIFO, rename fails after the move", Old::Fifo, Step::Rename, EXDEV, false, true},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    const auto path = home.identity() / "subnet.json";
    std::filesystem::create_directories(home.identity());
    if (c.old == Old::Torn) {
      ASSERT_TRUE(platform::write_file(path, "{\"subnets\": [").has_value());
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    auto kept_name = [](const std::filesystem::path& p) {
      return p.filename().string().find(".unreadable-") != std::string::npos;
    };
    FileOps ops = platform::real_file_ops();
    ops.write_new_file = [&](const std::filesystem::path& p,
                             std::string_view b) -> std::expected<void, IoError> {
      const bool fails = (c.step == Step::TempWrite && !kept_name(p)) ||
                         (c.step == Step::KeptWrite && kept_name(p));
      if (fails) {
        return std::unexpected(IoError::from_errno(c.code));
      }
      return platform::write_new_file(p, b);
    };
    ops.rename_no_replace = [&](const std::filesystem::path& from,
                                const std::filesystem::path& to) -> std::expected<void, IoError> {
      if (c.step == Step::MoveAside && from == path) {
        return std::unexpected(IoError::from_errno(c.code));
      }
      return platform::rename_no_replace(from, to);
    };
    ops.rename_file = [&](const std::filesystem::path& from,
                          const std::filesystem::path& to) -> std::expected<void, IoError> {
      if (c.step == Step::Rename) {
        return std::unexpected(IoError::from_errno(c.code));
      }
      return platform::rename_file(from, to);
    };
    ops.sync_dir = [&](const std::filesystem::path& p) -> std::expected<void, IoError> {
      if (c.step == Step::FlushFolder) {
        return std::unexpected(IoError::from_errno(c.code));
      }
      return platform::sync_dir(p);
    };
    subnet::SubnetStore next;
    ASSERT_TRUE(next.create("tandrove", subnet::Seed{}, 1).has_value());

    ::testing::internal::CaptureStderr();
    const auto saved = next.save_to(path, ops);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(saved.has_value(), !c.error);
    if (!saved) {
      EXPECT_EQ(saved.error().display(),
                "subnet store io: " + path.string() + ": " + IoError::from_errno(c.code).display());
    }

    std::size_t kept = 0;
    for (const auto& name : folder_entries(home.identity())) {
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      kept += name.find(".unreadable-") != std::string::npos ? 1 : 0;
    }
    const auto status = std::filesystem::symlink_status(path);
    if (c.replaced) {
      EXPECT_EQ(subnet::SubnetStore::load_from(path), next);
      EXPECT_EQ(kept, 1u);
      EXPECT_TRUE(told.starts_with("UNREADABLE_KEPT: ")) << told;
    } else {
      EXPECT_EQ(kept, 0u);
      EXPECT_EQ(told, "");
      if (c.old == Old::Torn) {
        EXPECT_EQ(home.read(path), "{\"subnets\": [");
      } else {
        EXPECT_EQ(status.type(), std::filesystem::file_type::fifo);
      }
    }
  }
}

}  // namespace
}  // namespace qel
