// The rules every store file shares, on real files: what a load makes of files that are not store
// documents, what a save does with such a file before it replaces it, and two processes saving
// one store at the same time.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "qel/platform/fs.hpp"
#include "qel/store/atomic.hpp"
#include "qel/store/attachment.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/perch.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "temp_home.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The ways a file at a store's path can fail to be a store document.
struct Unreadable {
  const char* what;
  std::function<void(const fs::path&)> place;
  bool regular;  // the kept file can be compared byte for byte
};

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::write_file(path, text).has_value());
}

std::vector<Unreadable> unreadable_files(const std::string& valid_document) {
  return {
      {"malformed", [](const fs::path& p) { put(p, "{\"subnets\": ["); }, true},
      {"torn in the middle of a write",
       [valid_document](const fs::path& p) {
         put(p, valid_document.substr(0, valid_document.size() / 2));
       },
       true},
      {"a valid document, a NUL byte and more",
       [valid_document](const fs::path& p) { put(p, valid_document + std::string("\0xx", 3)); },
       true},
      {"not UTF-8", [](const fs::path& p) { put(p, "{\"addrs\": {\"k\": \"\xff\"}}"); }, true},
      {"above the size limit",
       [](const fs::path& p) {
         put(p, "");
         fs::resize_file(p, platform::kMaxReadBytes + 1);
       },
       true},
      {"a FIFO",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       false},
      {"a link to /dev/zero",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink("/dev/zero", p);
       },
       false},
  };
}

// A FIFO must not hang a load, /dev/zero must not make it throw, and an oversized file is not
// read: each loads as the empty store, for every store.
TEST(StoreFile, SpecialAndOversizedFilesLoadAsTheEmptyStore) {
  for (const auto& c : unreadable_files("{}")) {
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    const fs::path path = home.identity() / "store.json";
    c.place(path);
    EXPECT_EQ(subnet::SubnetStore::load_from(path), subnet::SubnetStore{});
    EXPECT_EQ(roster::RosterStore::load_from(path), roster::RosterStore{});
    EXPECT_EQ(peeraddrs::PeerAddrStore::load_from(path), peeraddrs::PeerAddrStore{});
    EXPECT_EQ(attachment::AttachmentStore::load_from(path), attachment::AttachmentStore{});
  }
}

// A file that loaded as the empty store still holds whatever it held: before the next save
// replaces it, it is kept beside it and the operator is told once.
template <class Store>
void check_kept_before_replacing(const std::string& name, const Store& next) {
  const std::string valid = jsonio::to_pretty(next.to_json()).value();
  for (const auto& c : unreadable_files(valid)) {
    SCOPED_TRACE(name + ": " + c.what);
    testing::TempHome home;
    const fs::path path = home.identity() / name;
    c.place(path);
    // The oversized file is compared by its size: reading it whole is what the limit forbids.
    const auto old_size = c.regular ? fs::file_size(path) : 0;
    const std::string old_bytes =
        c.regular && old_size <= platform::kMaxReadBytes ? home.read(path) : std::string();
    ASSERT_EQ(Store::load_from(path), Store{});

    ::testing::internal::CaptureStderr();
    const auto saved = next.save_to(path);
    const std::string notices = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(home.read(path), valid);

    const auto names = folder_entries(home.identity());
    ASSERT_EQ(names.size(), 2u);
    const std::string kept_name = names[0] == name ? names[1] : names[0];
    ASSERT_TRUE(kept_name.starts_with(name + ".unreadable-")) << kept_name;
    const fs::path kept = home.identity() / kept_name;
    if (c.regular) {
      EXPECT_EQ(fs::file_size(kept), old_size);
      if (old_size <= platform::kMaxReadBytes) {
        EXPECT_EQ(home.read(kept), old_bytes);
      }
    } else {
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(kept)));
    }
    EXPECT_EQ(notices, "UNREADABLE_KEPT: " + path.string() +
                           " could not be read and is being replaced; the old file is kept as " +
                           kept.string() + "\n");

    // The file is a store document now: the next save keeps nothing and says nothing.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(next.save_to(path).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(folder_entries(home.identity()).size(), 2u);
  }
}

TEST(StoreFile, EveryStoreKeepsAnUnreadableFileBeforeReplacingIt) {
  subnet::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("tandrove", subnet::Seed{}, 1).has_value());
  check_kept_before_replacing("subnet.json", subnets);

  roster::RosterStore roster;
  roster.upsert("tandrove", std::string(64, 'a'), "WS", "m-1", std::nullopt, "1", 1);
  check_kept_before_replacing("roster.json", roster);

  peeraddrs::PeerAddrStore addrs;
  addrs.update(std::string(64, 'a'), nlohmann::ordered_json{{"id", "x"}});
  check_kept_before_replacing("peer-addrs.json", addrs);
}

// A missing file and a store document are replaced without keeping anything.
TEST(StoreFile, MissingAndValidFilesAreReplacedWithoutKeepingThem) {
  testing::TempHome home;
  subnet::SubnetStore store;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.save().has_value());
  ASSERT_TRUE(store.create("tandrove", subnet::Seed{}, 1).has_value());
  ASSERT_TRUE(store.save().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(folder_entries(home.identity()), std::vector<std::string>{"subnet.json"});
}

// A kept file is never overwritten, and a file that cannot be kept is not replaced.
TEST(StoreFile, KeptFilesAreNeverOverwrittenAndAFileThatCannotBeKeptStays) {
  testing::TempHome home;
  const fs::path path = perch::subnet_path();
  put(path, "third");
  // Every name the next seconds could give is taken already.
  const auto now = static_cast<std::uint64_t>(::time(nullptr));
  for (std::uint64_t t = now; t < now + 3; ++t) {
    put(path.string() + ".unreadable-" + std::to_string(t), "first");
    put(path.string() + ".unreadable-" + std::to_string(t) + "-2", "second");
  }
  const auto kept = atomic::keep_unreadable(path, platform::real_file_ops(), [](auto) {});
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_TRUE(kept->filename().string().ends_with("-3")) << *kept;
  EXPECT_EQ(home.read(*kept), "third");
  for (std::uint64_t t = now; t < now + 3; ++t) {
    EXPECT_EQ(home.read(path.string() + ".unreadable-" + std::to_string(t)), "first");
  }

  put(path, "{not a store");
  platform::FileOps ops = platform::real_file_ops();
  ops.rename_no_replace = [](const fs::path&,
                             const fs::path&) -> std::expected<void, platform::IoError> {
    return std::unexpected(platform::IoError::from_errno(EACCES));
  };
  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("tandrove", subnet::Seed{}, 1).has_value());
  const auto saved = store.save_to(path, ops);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "subnet store io: Permission denied (os error 13)");
  EXPECT_EQ(home.read(path), "{not a store");

  // A folder in the way is not moved: the save fails on it.
  fs::remove(path);
  fs::create_directories(path / "x");
  EXPECT_FALSE(store.save_to(path).has_value());
  EXPECT_TRUE(fs::is_directory(path / "x"));
}

// Under a umask of 000 the folders a save makes are still owner-only, and the file too.
TEST(StoreFile, SaveMakesOwnerOnlyFoldersWhateverTheUmask) {
  testing::TempHome home;
  platform::set_env_var("QEL_HOME", (home.root() / "home").string());
  const mode_t old_mask = ::umask(0);
  const auto saved = subnet::SubnetStore{}.save();
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value());
  struct stat st {};
  for (const auto& p : {home.root() / "home", perch::identity_dir()}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  ASSERT_EQ(::stat(perch::subnet_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two processes saving one store over and over, started together: every read in between, and
// the file at the end, is one complete document, and every save reports success.
TEST(StoreFile, TwoProcessesSavingOneStoreNeverTearIt) {
  testing::TempHome home;
  const fs::path path = perch::subnet_path();
  // Two stores of very different sizes, so that any mix of the two shows.
  subnet::SubnetStore small;
  ASSERT_TRUE(small.create("small", subnet::Seed{}, 1).has_value());
  subnet::SubnetStore large;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(large.create("large-" + std::to_string(i), subnet::Seed{}, 2).has_value());
  }
  const std::string small_text = jsonio::to_pretty(small.to_json()).value();
  const std::string large_text = jsonio::to_pretty(large.to_json()).value();
  ASSERT_TRUE(small.save_to(path).has_value());

  constexpr int kRounds = 200;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (const subnet::SubnetStore* store : {&small, &large}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go = 0;
      (void)!::read(start[0], &go, 1);  // returns when the parent closes its end
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        if (!store->save_to(path)) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);

  std::size_t reads = 0;
  std::size_t torn = 0;
  std::size_t running = children.size();
  std::vector<int> statuses;
  while (running > 0) {
    const auto text = platform::read_file(path);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    ++reads;
    if (*text != small_text && *text != large_text) {
      ++torn;
    }
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, WNOHANG);
    if (done > 0) {
      statuses.push_back(status);
      --running;
    }
  }
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
  for (const int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
  }
  const std::string final_text = home.read(path);
  EXPECT_TRUE(final_text == small_text || final_text == large_text);
  EXPECT_EQ(folder_entries(home.identity()), std::vector<std::string>{"subnet.json"});
}

}  // namespace
}  // namespace qel
