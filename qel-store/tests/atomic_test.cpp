/*
 * Tests write_atomic and its helpers against the real file system, in scratch folders from
 * TempHome. FileOps hooks replace single steps, such as the rename, the write of the temporary
 * file, the folder flush or the sleep, to inject errno failures and record what the save did and
 * in which order. The cases cover the rename retry rule and its pauses, temporary file names,
 * exact bytes and owner-only mode, clean-up after failures, flush order, taken temporary names and
 * concurrent saves of one target.
 */
#include "qel/store/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "temp_home.hpp"

namespace qel::atomic {
namespace {

using platform::FileOps;
using testing::folder_entries;

// Real file operations with a scripted rename and a sleep that only records.
struct ScriptedOps {
  // Indexed by attempt number; attempts past the end of the list do the real rename.
  std::vector<int> rename_errnos;  // one per attempt; 0 = do the real rename
  std::size_t renames = 0;
  // Holds the milliseconds each sleep asked for; nothing actually sleeps, which keeps the retry
  // cases fast.
  std::vector<std::uint32_t> pauses;
  FileOps ops = platform::real_file_ops();

  // The hooks capture this, so a ScriptedOps must stay where it was built; a copy's hooks would
  // still update the original's counters.
  ScriptedOps() {
    ops.rename_file = [this](const std::filesystem::path& from,
                             const std::filesystem::path& to) -> std::expected<void, IoError> {
      const int code = renames < rename_errnos.size() ? rename_errnos[renames] : 0;
      ++renames;
      if (code != 0) {
        return std::unexpected(IoError::from_errno(code));
      }
      return platform::rename_file(from, to);
    };
    ops.sleep_ms = [this](std::uint32_t ms) { pauses.push_back(ms); };
  }
};

TEST(Atomic, RenameRetriesOnlyAccessDeniedAndSharingViolations) {
  struct Case {
    const char* what;
    std::vector<int> errnos;
    bool ok;
    std::size_t attempts;
    std::vector<std::uint32_t> pauses;
  };
  // Pauses grow by 2 ms per attempt and come only between attempts. A success on the fourth rename
  // gives three pauses, and with errors that never stop, the save ends after ten renames and nine
  // pauses.
  const Case cases[] = {
      {"access denied three times, then success", {EACCES, EACCES, EACCES}, true, 4, {2, 4, 6}},
      {"file not found is tried once", {ENOENT}, false, 1, {}},
      {"disk full is tried once", {ENOSPC}, false, 1, {}},
      {"sharing violation every time",
       std::vector<int>(20, EBUSY),
       false,
       10,
       {2, 4, 6, 8, 10, 12, 14, 16, 18}},
      {"EPERM is access denied too", {EPERM, ETXTBSY}, true, 3, {2, 4}},
  };
  for (const Case& c : cases) {
    testing::TempHome home;
    const auto target = home.root() / "subnet.json";
    ASSERT_TRUE(platform::write_file(target, "old").has_value());
    ScriptedOps scripted;
    scripted.rename_errnos = c.errnos;
    const auto result = write_atomic(target, "new", scripted.ops);
    EXPECT_EQ(result.has_value(), c.ok) << c.what;
    EXPECT_EQ(scripted.renames, c.attempts) << c.what;
    EXPECT_EQ(scripted.pauses, c.pauses) << c.what;
    EXPECT_EQ(home.read(target), c.ok ? "new" : "old") << c.what;
    // After a final failure the temp file is gone, and so it is after a success.
    EXPECT_EQ(folder_entries(home.root()),
              (std::vector<std::string>{"subnet.json", "subnet.json.lock"}))
        << c.what;
    if (!c.ok) {
      // The error returned is the last attempt's, which is the errno at position attempts minus
      // one.
      EXPECT_EQ(result.error().os_code, c.errnos[c.attempts - 1]) << c.what;
    }
  }
}

TEST(Atomic, ClassifiesRenameErrors) {
  struct Case {
    int code;
    std::optional<std::uint32_t> windows;
    bool retryable;
  };
  // In this table the retryable codes are exactly those mapped to Windows codes 5 and 32; EISDIR
  // and an error without a code have no mapping.
  const Case cases[] = {
      {EACCES, 5, true},
      {EPERM, 5, true},
      {EBUSY, 32, true},
      {ETXTBSY, 32, true},
      {ENOENT, 2, false},
      {ENOTDIR, 3, false},
      {ENOSPC, 112, false},
      {EROFS, 19, false},
      {EXDEV, 17, false},
      {EEXIST, 80, false},
      {EISDIR, std::nullopt, false},
      {0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // With code 0 the case is an IoError made by other(), which carries no os code.
    const IoError error = c.code == 0 ? IoError::other("no code") : IoError::from_errno(c.code);
    EXPECT_EQ(platform::windows_error_code(error), c.windows) << c.code;
    EXPECT_EQ(is_retryable_rename_error(error), c.retryable) << c.code;
  }
  // The pause is twice the attempt number, up to a 50 ms ceiling; the last check shows that a huge
  // attempt count gives the ceiling rather than a wrapped product.
  EXPECT_EQ(rename_backoff(1), 2u);
  EXPECT_EQ(rename_backoff(25), 50u);
  EXPECT_EQ(rename_backoff(4000000000u), 50u);
}

TEST(Atomic, RetryStopsAtTheLimitAndKeepsTheLastError) {
  std::uint32_t calls = 0;
  std::vector<std::uint32_t> pauses;
  // With a limit of 3 the operation runs three times, with a pause after each of the first two.
  // The error kept is the third call's EBUSY, not the earlier EACCES.
  const auto result = retry(
      3,
      [&]() -> std::expected<void, IoError> {
        ++calls;
        return std::unexpected(IoError::from_errno(calls == 3 ? EBUSY : EACCES));
      },
      rename_backoff, [&](std::uint32_t ms) { pauses.push_back(ms); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_code, EBUSY);
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(pauses, (std::vector<std::uint32_t>{2, 4}));
}

TEST(Atomic, TempFileSitsBesideTheTarget) {
  struct Case {
    std::filesystem::path target;
    std::filesystem::path temp;
  };
  // The temporary name is the target's name plus .tmp in the same folder. A target with no file
  // name, or with a name that is not valid text, falls back to epoch.tmp.
  const Case cases[] = {
      {"/a/b/subnet.json", "/a/b/subnet.json.tmp"},
      {"roster.json", "roster.json.tmp"},
      {"/a/epoch", "/a/epoch.tmp"},
      {"/a/dir/", "/a/dir/epoch.tmp"},
      {"/a/\xff", "/a/epoch.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temp_path(c.target), c.temp) << c.target;
  }
  // Each save's own name: the fixed part, a dash and 12 hex digits, drawn anew every time.
  const auto first = fresh_temp_path("/a/b/subnet.json.tmp");
  const auto second = fresh_temp_path("/a/b/subnet.json.tmp");
  EXPECT_NE(first, second);
  for (const auto& p : {first, second}) {
    EXPECT_EQ(p.parent_path(), "/a/b");
    const std::string name = p.filename().string();
    ASSERT_EQ(name.size(), std::string("subnet.json.tmp-").size() + 12) << name;
    EXPECT_TRUE(name.starts_with("subnet.json.tmp-")) << name;
    // Index 16 is the length of "subnet.json.tmp-", so the check covers just the suffix, which
    // must be lowercase hex.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 16), std::string::npos) << name;
  }
}

TEST(Atomic, WritesExactBytesOwnerOnlyAndFailsWithoutTouchingTheTarget) {
  testing::TempHome home;
  const auto target = home.root() / "subnet.json";
  // The embedded NUL checks that all three bytes are written rather than text cut short at the
  // NUL.
  ASSERT_TRUE(write_atomic(target, std::string("a\0b", 3)).has_value());
  EXPECT_EQ(home.read(target), std::string("a\0b", 3));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A leftover of the old fixed temporary name, even a symlink planted there, is never opened.
  const auto planted = home.root() / "elsewhere";
  ASSERT_TRUE(platform::write_file(planted, "someone else's").has_value());
  // If the save followed this link, the planted file's text would change and the check below would
  // fail.
  std::filesystem::create_symlink(planted, home.root() / "subnet.json.tmp");
  ASSERT_TRUE(write_atomic(target, "second").has_value());
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(home.read(planted), "someone else's");
  std::filesystem::remove(home.root() / "subnet.json.tmp");
  std::filesystem::remove(planted);

  // The temp write fails half way (disk full): target untouched, error returned at once, and
  // the half-written temporary file taken away.
  FileOps ops = platform::real_file_ops();
  // Leaves a half-written temporary file behind before failing, so the test can see that it is
  // removed.
  ops.write_new_file = [](const std::filesystem::path& p,
                          std::string_view b) -> std::expected<void, IoError> {
    (void)platform::write_file(p, b.substr(0, b.size() / 2));
    return std::unexpected(IoError::from_errno(ENOSPC));
  };
  bool renamed = false;
  ops.rename_file = [&](const std::filesystem::path&, const std::filesystem::path&) {
    renamed = true;
    return std::expected<void, IoError>{};
  };
  const auto failed = write_atomic(target, "third, never complete", ops);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "No space left on device (os error 28)");
  // A failed write stops the save before any rename.
  EXPECT_FALSE(renamed);
  EXPECT_EQ(home.read(target), "second");
  EXPECT_EQ(folder_entries(home.root()),
            (std::vector<std::string>{"subnet.json", "subnet.json.lock"}));
}

// The new bytes reach the disk before the rename and the rename reaches it after: the order in
// which a power cut can leave nothing but the old or the new file.
TEST(Atomic, FlushesTheTemporaryFileBeforeTheRenameAndTheFolderAfterIt) {
  testing::TempHome home;
  const auto target = home.root() / "sub" / "roster.json";
  std::filesystem::create_directories(target.parent_path());
  std::vector<std::string> steps;
  FileOps ops = platform::real_file_ops();
  std::filesystem::path temp;
  ops.write_new_file = [&](const std::filesystem::path& p, std::string_view b) {
    temp = p;
    // Keeps only the first 16 characters, the fixed part of the name, so the random suffix stays
    // out of the expected steps.
    steps.push_back("write+flush " + p.filename().string().substr(0, 16));
    return platform::write_new_file(p, b);
  };
  ops.rename_file = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    steps.push_back("rename to " + to.filename().string());
    EXPECT_EQ(from, temp);
    return platform::rename_file(from, to);
  };
  ops.sync_dir = [&](const std::filesystem::path& dir) {
    steps.push_back("flush folder " + dir.filename().string());
    return platform::sync_dir(dir);
  };
  ASSERT_TRUE(write_atomic(target, "new", ops).has_value());
  EXPECT_EQ(steps, (std::vector<std::string>{"write+flush roster.json.tmp-",
                                             "rename to roster.json", "flush folder sub"}));
  // The temporary file is in the target's folder, so the rename stays within one file system.
  EXPECT_EQ(temp.parent_path(), target.parent_path());

  // A folder that cannot be flushed is reported: the save is not known to last.
  ops.sync_dir = [](const std::filesystem::path&) -> std::expected<void, IoError> {
    return std::unexpected(IoError::from_errno(EIO));
  };
  // The rename has already happened when the flush fails, yet the save still returns the EIO.
  const auto unsynced = write_atomic(target, "newer", ops);
  ASSERT_FALSE(unsynced.has_value());
  EXPECT_EQ(unsynced.error().os_code, EIO);
}

// A name already taken (a leftover, or one planted there) is passed over for another.
TEST(Atomic, TakenTemporaryNamesAreSkippedAndNeverTouched) {
  testing::TempHome home;
  const auto target = home.root() / "peer-addrs.json";
  int taken = 0;
  FileOps ops = platform::real_file_ops();
  ops.write_new_file = [&](const std::filesystem::path& p,
                           std::string_view b) -> std::expected<void, IoError> {
    // The first three names tried count as taken; the fourth is written for real.
    if (taken < 3) {
      ++taken;
      return std::unexpected(IoError::from_errno(EEXIST));
    }
    return platform::write_new_file(p, b);
  };
  std::vector<std::filesystem::path> removed;
  ops.remove_file = [&](const std::filesystem::path& p) {
    removed.push_back(p);
    return platform::remove_file(p);
  };
  ASSERT_TRUE(write_atomic(target, "x", ops).has_value());
  EXPECT_EQ(taken, 3);
  // remove_file is never called: names the save could not create are not its own and are left
  // alone.
  EXPECT_TRUE(removed.empty()) << "a file that was not this save's own was removed";
  EXPECT_EQ(home.read(target), "x");

  // Every name taken: the save gives up with that error instead of looping.
  ops.write_new_file = [](const std::filesystem::path&,
                          std::string_view) -> std::expected<void, IoError> {
    return std::unexpected(IoError::from_errno(EEXIST));
  };
  const auto failed = write_atomic(target, "y", ops);
  ASSERT_FALSE(failed.has_value());
  // With every name taken, the save returns AlreadyExists after a bounded number of tries, and the
  // target keeps its previous text.
  EXPECT_EQ(failed.error().kind, IoError::Kind::AlreadyExists);
  EXPECT_EQ(home.read(target), "x");
}

TEST(Atomic, ConcurrentSavesOfOneTargetAlwaysLeaveACompleteFile) {
  testing::TempHome home;
  const auto target = home.root() / "roster.json";
  // The two strings have different sizes, so a file that mixes two saves or cuts one short matches
  // neither.
  const std::string a(200000, 'a');
  const std::string b(100000, 'b');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // A failed ASSERT here ends only this thread's lambda, not the test.
        ASSERT_TRUE(write_atomic(target, t % 2 == 0 ? a : b).has_value());
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  const std::string text = home.read(target);
  EXPECT_TRUE(text == a || text == b) << "mixed content of " << text.size() << " bytes";
}

}  // namespace
}  // namespace qel::atomic
