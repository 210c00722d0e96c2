// The rules every store file shares, on real files: what a load makes of files that are not store
// documents, what a save does with such a file before it replaces it, and two processes saving
// one store at the same time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

using testing::folder_entries;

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

    auto names = folder_entries(home.identity());
    std::erase(names, name);
    std::erase(names, name + ".lock");
    ASSERT_EQ(names.size(), 1u);
    const std::string kept_name = names[0];
    ASSERT_TRUE(kept_name.starts_with(name + ".unreadable-")) << kept_name;
    const fs::path kept = home.identity() / kept_name;
    if (c.regular) {
      EXPECT_EQ(fs::file_size(kept), old_size);
      if (old_size <= platform::kMaxReadBytes) {
        EXPECT_EQ(home.read(kept), old_bytes);
      }
      struct stat st {};
      ASSERT_EQ(::stat(kept.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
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
    EXPECT_EQ(folder_entries(home.identity()).size(), 3u);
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
  EXPECT_EQ(folder_entries(home.identity()),
            (std::vector<std::string>{"subnet.json", "subnet.json.lock"}));
}

std::vector<std::string> kept_copies(const fs::path& dir, const std::string& name) {
  auto names = folder_entries(dir);
  std::erase_if(names, [&](const std::string& n) { return !n.starts_with(name + ".unreadable-"); });
  return names;
}

// A kept name is never reused: the next one goes past the highest number its second has, however
// many are taken, and a file planted under such a name stays as it is.
TEST(StoreFile, KeptFilesTakeTheNextFreeNameAndAreNeverOverwritten) {
  testing::TempHome home;
  const fs::path path = perch::subnet_path();
  const auto now = static_cast<std::uint64_t>(::time(nullptr));
  const std::string base = path.string() + ".unreadable-" + std::to_string(now);
  put(base, "planted");
  put(base + "-7", "planted");
  put(path, "third");
  const auto kept = atomic::keep_unreadable(path, platform::real_file_ops(), [](auto) {});
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ(home.read(*kept), "third");
  if (kept->string().starts_with(base)) {  // the clock did not move on meanwhile
    EXPECT_EQ(kept->string(), base + "-8");
  }
  EXPECT_EQ(home.read(base), "planted");
  EXPECT_EQ(home.read(base + "-7"), "planted");

  // A folder in the way is not moved: the save fails on it.
  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("tandrove", subnet::Seed{}, 1).has_value());
  fs::create_directories(path / "x");
  EXPECT_FALSE(store.save_to(path).has_value());
  EXPECT_TRUE(fs::is_directory(path / "x"));
}

// A file corrupted again and again leaves the newest few copies, each owner-only, however fast
// the corruptions come.
TEST(StoreFile, OnlyTheNewestKeptCopiesStay) {
  testing::TempHome home;
  const fs::path path = perch::subnet_path();
  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("tandrove", subnet::Seed{}, 1).has_value());
  constexpr int kCorruptions = 40;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kCorruptions; ++i) {
    put(path, "{corrupt " + std::to_string(i));
    ASSERT_TRUE(store.save_to(path).has_value());
  }
  (void)::testing::internal::GetCapturedStderr();
  std::vector<std::string> contents;
  for (const auto& name : kept_copies(home.identity(), "subnet.json")) {
    contents.push_back(home.read(home.identity() / name));
    struct stat st {};
    ASSERT_EQ(::stat((home.identity() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::sort(contents.begin(), contents.end());
  std::vector<std::string> newest;
  for (int i = kCorruptions - static_cast<int>(atomic::kKeptCopies); i < kCorruptions; ++i) {
    newest.push_back("{corrupt " + std::to_string(i));
  }
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(contents, newest);

  // A special file moved aside keeps no mode that lets others in.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.save_to(path).has_value());
  (void)::testing::internal::GetCapturedStderr();
  std::size_t fifos = 0;
  for (const auto& name : kept_copies(home.identity(), "subnet.json")) {
    const auto status = fs::symlink_status(home.identity() / name);
    if (status.type() == fs::file_type::fifo) {
      ++fifos;
      EXPECT_EQ(status.permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  EXPECT_EQ(fifos, 1u);
  EXPECT_EQ(kept_copies(home.identity(), "subnet.json").size(), atomic::kKeptCopies);
}

// Only a file that can never load is kept aside. A read that fails for a passing reason (no
// descriptors left, an I/O error, access denied) may hide a good store: the save fails with that
// error, names the file, and moves nothing.
TEST(StoreFile, PassingReadErrorsFailTheSaveAndMoveNothing) {
  const int codes[] = {EMFILE, ENFILE, EIO, EACCES, ENOMEM, EINTR};
  for (const int code : codes) {
    SCOPED_TRACE(code);
    testing::TempHome home;
    const fs::path path = perch::subnet_path();
    subnet::SubnetStore old_store;
    ASSERT_TRUE(old_store.create("old", subnet::Seed{}, 1).has_value());
    ASSERT_TRUE(old_store.save_to(path).has_value());
    const std::string old_text = home.read(path);

    platform::FileOps ops = platform::real_file_ops();
    ops.read_file = [&](const fs::path& p) -> std::expected<std::string, platform::IoError> {
      if (p == path) {
        return std::unexpected(platform::IoError::from_errno(code));
      }
      return platform::read_file(p);
    };
    subnet::SubnetStore next;
    ASSERT_TRUE(next.create("new", subnet::Seed{}, 2).has_value());
    ::testing::internal::CaptureStderr();
    const auto saved = next.save_to(path, ops);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(), "subnet store io: " + path.string() + ": " +
                                           platform::IoError::from_errno(code).display());
    EXPECT_EQ(home.read(path), old_text);
    EXPECT_EQ(folder_entries(home.identity()),
              (std::vector<std::string>{"subnet.json", "subnet.json.lock"}));
  }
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

// A state folder that older code left open to others is narrowed by the next save; the user's
// own bits stay as they were.
TEST(StoreFile, SaveNarrowsAnExistingStateFolderToOwnerOnly) {
  struct Case {
    fs::perms before;
    unsigned after;
  };
  const Case cases[] = {
      {fs::perms::all, 0700},
      {fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec, 0700},
      {fs::perms::owner_all, 0700},
  };
  for (const Case& c : cases) {
    testing::TempHome home;
    fs::create_directories(perch::identity_dir());
    fs::permissions(perch::identity_dir(), c.before);
    ASSERT_TRUE(subnet::SubnetStore{}.save().has_value());
    struct stat st {};
    ASSERT_EQ(::stat(perch::identity_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after) << static_cast<unsigned>(c.before);
  }

  // With the home folder a file, the error names the folder that cannot be made.
  testing::TempHome home;
  put(home.root() / "file", "");
  platform::set_env_var("QEL_HOME", (home.root() / "file").string());
  const auto saved = subnet::SubnetStore{}.save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(),
            "subnet store io: " + perch::identity_dir().string() + ": File exists (os error 17)");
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
  EXPECT_EQ(folder_entries(home.identity()),
            (std::vector<std::string>{"subnet.json", "subnet.json.lock"}));
}

// Two processes find the same unreadable file and save at once. The file is kept once, by
// whichever comes first; the other finds the first one's document and keeps nothing. Without a
// lock held across processes the second would move the first one's valid store aside, or keep a
// second copy, and tell the operator so.
TEST(StoreFile, TwoProcessesKeepAnUnreadableFileOnce) {
  constexpr int kTrials = 40;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    testing::TempHome home;
    const fs::path path = perch::subnet_path();
    put(path, "{torn");
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    const fs::path notices = home.root() / "notices";
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        const int err = ::open(notices.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(err, STDERR_FILENO);
        subnet::SubnetStore store;
        (void)store.create("from-" + std::to_string(child), subnet::Seed{}, 1);
        char go = 0;
        (void)!::read(start[0], &go, 1);
        ::_exit(store.save_to(path) ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string told = home.read(notices);
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    const auto kept = kept_copies(home.identity(), "subnet.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(home.read(home.identity() / kept[0]), "{torn");
    EXPECT_EQ(subnet::SubnetStore::load_from(path).subnets.size(), 1u);
  }
}

std::size_t temp_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& name : folder_entries(dir)) {
    n += name.find(".tmp-") != std::string::npos ? 1 : 0;
  }
  return n;
}

// Saves killed at random points, while another process keeps saving the same store: the
// file always loads whole, the living writers never fail (nobody removes a temporary file that
// a live save is writing), and each new save clears what the killed ones left, so at most the
// last killed save's temporary file is left over.
TEST(StoreFile, KilledSavesLeaveAtMostTheLastTemporaryFile) {
  testing::TempHome home;
  const fs::path path = perch::subnet_path();
  subnet::SubnetStore large;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(large.create("large-" + std::to_string(i), subnet::Seed{}, 2).has_value());
  }
  subnet::SubnetStore small;
  ASSERT_TRUE(small.create("small", subnet::Seed{}, 1).has_value());
  ASSERT_TRUE(small.save_to(path).has_value());

  const fs::path stop = home.root() / "stop";
  auto spawn_writer = [&](const subnet::SubnetStore& store) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int failures = 0;
      while (!fs::exists(stop)) {
        failures += store.save_to(path) ? 0 : 1;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    return pid;
  };
  std::vector<pid_t> living = {spawn_writer(small)};

  constexpr int kKills = 40;
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t victim = spawn_writer(large);
    ASSERT_GT(victim, 0);
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // A save here takes a few milliseconds, most of them in the flush.
    ::usleep(static_cast<useconds_t>((seed >> 33) % 40000));
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    ASSERT_EQ(::waitpid(victim, nullptr, 0), victim);
    const auto loaded = subnet::SubnetStore::load_from(path);
    EXPECT_TRUE(loaded == small || loaded == large) << "kill " << kill;
  }
  put(stop, "");
  for (const pid_t pid : living) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a living writer's save failed";
  }
  EXPECT_LE(temp_files(home.identity()), 1u);
  ASSERT_TRUE(small.save_to(path).has_value());
  EXPECT_EQ(temp_files(home.identity()), 0u);
  EXPECT_EQ(subnet::SubnetStore::load_from(path), small);
}

}  // namespace
}  // namespace qel
