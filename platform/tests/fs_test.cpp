/*
 * Tests the file helpers and environment access against a scratch folder: round trips of write,
 * read, rename and remove; the os codes, kinds, display and debug strings that errors carry;
 * refusal of special, oversized and symlinked files; owner-only modes for new files and folders
 * whatever the umask; and treatment of environment values that are not UTF-8. Each test makes its
 * own TempDir, and tests that change the umask or working folder restore it right after the call
 * under test.
 */
#include "qel/platform/fs.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include "qel/testing/temp_dir.hpp"

#include <cerrno>

#include "qel/platform/env.hpp"

namespace qel::platform {
namespace {

using qel::testing::TempDir;

TEST(Fs, WriteReadRenameRemoveRoundTrip) {
  TempDir dir("qel-fs");
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  // Holds an embedded NUL and a non-UTF-8 byte; the length argument keeps the NUL, where the plain
  // literal constructor would stop at it.
  const std::string bytes("x\0y\xff", 4);
  ASSERT_TRUE(write_file(a, bytes).has_value());
  EXPECT_EQ(read_file(a).value(), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // New files are expected to be owner read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The target is longer than the source, so a leftover tail after the rename would show.
  ASSERT_TRUE(write_file(b, "old content that is longer").has_value());
  ASSERT_TRUE(rename_file(a, b).has_value());  // replaces the target
  EXPECT_EQ(read_file(b).value(), bytes);
  EXPECT_FALSE(std::filesystem::exists(a));

  ASSERT_TRUE(write_file(b, "").has_value());  // truncates
  EXPECT_EQ(read_file(b).value(), "");
  ASSERT_TRUE(remove_file(b).has_value());

  const auto missing = read_file(b);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code, ENOENT);
  // Display and debug texts follow fixed formats built from the os code, its kind and its message.
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().debug(),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  // The Windows code for a missing file is expected to be 2 here.
  EXPECT_EQ(windows_error_code(missing.error()), 2u);
  EXPECT_EQ(remove_file(b).error().os_code, ENOENT);
  // a was renamed away earlier, so renaming it again fails with ENOENT.
  EXPECT_EQ(rename_file(a, b).error().os_code, ENOENT);
}

TEST(Fs, CreateDirsMakesAncestorsAndAcceptsExistingFolders) {
  TempDir dir("qel-fs");
  const auto deep = dir.path() / "x" / "y" / "z";
  ASSERT_TRUE(create_dirs(deep).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // A second call on folders that already exist succeeds too.
  EXPECT_TRUE(create_dirs(deep).has_value());

  ASSERT_TRUE(write_file(dir.path() / "file", "").has_value());
  // A regular file in the path blocks creation; only a nonzero code and some text are required,
  // not a specific code.
  const auto blocked = create_dirs(dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().os_code, 0);
  EXPECT_FALSE(blocked.error().text.empty());
  // Writing into a folder that is not there fails cleanly.
  EXPECT_EQ(write_file(dir.path() / "none" / "f", "x").error().os_code, ENOENT);
}

TEST(Fs, ErrorsCarryTheirKind) {
  struct Case {
    IoError error;
    IoError::Kind kind;
    std::string debug;
  };
  // Kinds group os codes: EACCES and EPERM both count as PermissionDenied, and a code with no kind
  // of its own, like ENOSPC, falls back to Other. Custom errors debug as Custom, with the message
  // where an os code would be.
  const Case cases[] = {
      {IoError::from_errno(EACCES), IoError::Kind::PermissionDenied,
       "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }"},
      {IoError::from_errno(EPERM), IoError::Kind::PermissionDenied,
       "Os { code: 1, kind: PermissionDenied, message: \"Operation not permitted\" }"},
      {IoError::from_errno(ENOENT), IoError::Kind::NotFound,
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {IoError::from_errno(EEXIST), IoError::Kind::AlreadyExists,
       "Os { code: 17, kind: AlreadyExists, message: \"File exists\" }"},
      {IoError::from_errno(EINTR), IoError::Kind::Interrupted,
       "Os { code: 4, kind: Interrupted, message: \"Interrupted system call\" }"},
      {IoError::from_errno(ENOSPC), IoError::Kind::Other,
       "Os { code: 28, kind: Other, message: \"No space left on device\" }"},
      {IoError::other("writer failed"), IoError::Kind::Other,
       "Custom { kind: Other, error: \"writer failed\" }"},
      {IoError::invalid_data("frame too large: 9 bytes"), IoError::Kind::InvalidData,
       "Custom { kind: InvalidData, error: \"frame too large: 9 bytes\" }"},
      {IoError::write_zero(), IoError::Kind::WriteZero,
       "Custom { kind: WriteZero, error: \"failed to write whole buffer\" }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
    // is_permission_denied must agree with the kind in every case, not only the two permission
    // ones.
    EXPECT_EQ(is_permission_denied(c.error), c.kind == IoError::Kind::PermissionDenied) << c.debug;
  }
  EXPECT_EQ(IoError::other("writer failed").display(), "writer failed");
  EXPECT_EQ(IoError::invalid_data("frame too large: 9 bytes").display(),
            "frame too large: 9 bytes");
}

// Only regular files are read, and only up to the limit; anything else fails at once, without
// waiting on a FIFO or reading a device without end.
TEST(Fs, ReadRefusesSpecialAndOversizedFilesWithoutWaiting) {
  TempDir dir("qel-fs");
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir.path() / "zero";
  // Through a symlink, /dev/zero must still fail as not a regular file instead of being read.
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto big = dir.path() / "big";
  ASSERT_TRUE(write_file(big, std::string(101, 'x')).has_value());
  const auto sparse = dir.path() / "sparse";
  ASSERT_TRUE(write_file(sparse, "").has_value());
  // The sparse file reports a size one byte over kMaxReadBytes without using disk; the expected
  // message puts that at 67108865 bytes.
  std::filesystem::resize_file(sparse, kMaxReadBytes + 1);  // no blocks written

  struct Case {
    std::filesystem::path path;
    std::size_t limit;
    std::string text;
  };
  const Case cases[] = {
      {fifo, kMaxReadBytes, "not a regular file"},
      {zero, kMaxReadBytes, "not a regular file"},
      {big, 100, "file too large: 101 bytes"},
      {sparse, kMaxReadBytes, "file too large: 67108865 bytes"},
  };
  for (const Case& c : cases) {
    const auto read = read_file(c.path, c.limit);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().kind, IoError::Kind::InvalidData) << c.path;
    EXPECT_EQ(read.error().display(), c.text) << c.path;
  }
  // A limit equal to the size succeeds, so the limit is inclusive.
  EXPECT_EQ(read_file(big, 101).value(), std::string(101, 'x'));
  // A folder fails with the os code EISDIR, unlike the special files above.
  EXPECT_EQ(read_file(dir.path()).error().os_code, EISDIR);
}

// Files are written owner-only and never through a symlink; a new file is never an old one.
TEST(Fs, WritesRefuseSymlinksAndNewFilesRefuseExistingNames) {
  TempDir dir("qel-fs");
  const auto victim = dir.path() / "victim";
  ASSERT_TRUE(write_file(victim, "keep").has_value());
  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(victim, link);
  // write_file refuses to follow the link, with ELOOP, and write_new_file refuses any existing
  // name, links included.
  EXPECT_EQ(write_file(link, "evil").error().os_code, ELOOP);
  EXPECT_EQ(write_new_file(link, "evil").error().kind, IoError::Kind::AlreadyExists);
  const auto dangling = dir.path() / "dangling";
  std::filesystem::create_symlink(dir.path() / "nowhere", dangling);
  // A dangling link counts as existing, and its target must not be created.
  EXPECT_EQ(write_new_file(dangling, "evil").error().kind, IoError::Kind::AlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
  EXPECT_EQ(write_new_file(victim, "evil").error().kind, IoError::Kind::AlreadyExists);
  EXPECT_EQ(read_file(victim).value(), "keep");

  // A umask of 0 shows that the 0600 mode comes from the call itself, not from the mask.
  const mode_t old_mask = ::umask(0);
  const auto fresh = dir.path() / "fresh";
  const auto made = write_new_file(fresh, "seed");
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(read_file(fresh).value(), "seed");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rename that must not replace leaves an existing target alone.
  EXPECT_EQ(rename_no_replace(fresh, victim).error().kind, IoError::Kind::AlreadyExists);
  EXPECT_EQ(read_file(victim).value(), "keep");
  ASSERT_TRUE(rename_no_replace(fresh, dir.path() / "moved").has_value());
  EXPECT_EQ(read_file(dir.path() / "moved").value(), "seed");
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_TRUE(sync_dir(dir.path()).has_value());
  // A missing folder gives the NotFound kind.
  EXPECT_EQ(sync_dir(dir.path() / "none").error().kind, IoError::Kind::NotFound);
}

// Under a umask of 000 a folder made for state would be world-writable; they are owner-only,
// and a folder that is there already keeps its mode.
TEST(Fs, CreatedFoldersAreOwnerOnlyWhateverTheUmask) {
  TempDir dir("qel-fs");
  const auto existing = dir.path() / "home";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  // Mask 0 would allow 0777 and mask 0222 would drop write bits; both must still yield 0700 for
  // new folders.
  for (const mode_t mask : {mode_t{0}, mode_t{0222}}) {
    const auto deep = existing / ("m" + std::to_string(mask)) / "identity";
    const mode_t old_mask = ::umask(mask);
    const auto made = create_dirs(deep);
    ::umask(old_mask);
    ASSERT_TRUE(made.has_value()) << mask;
    struct stat st {};
    for (const auto& p : {deep.parent_path(), deep}) {
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << p << " under umask " << mask;
    }
    // The folder that was already there keeps 0755 after children are made in it.
    ASSERT_EQ(::stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // A relative path and a trailing separator are made the same way.
  const auto cwd = std::filesystem::current_path();
  // The working folder is restored right after the call, before any assertion can return early.
  std::filesystem::current_path(dir.path());
  const auto relative = create_dirs("rel/a/");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "rel" / "a"));
}

TEST(Env, ValuesThatAreNotUtf8CountAsAbsent) {
  // The value is valid UTF-8 with a two-byte sequence and must come back unchanged.
  set_env_var("QEL_TEST_VAR", "caf\xc3\xa9");
  EXPECT_EQ(env_var("QEL_TEST_VAR"), "caf\xc3\xa9");
  set_env_var("QEL_TEST_VAR", "");
  EXPECT_EQ(env_var("QEL_TEST_VAR"), "");
  set_env_var("QEL_TEST_VAR", "bad\xff");
  // A trailing 0xff is not UTF-8: env_var gives none, and read_env_var tells NotUnicode apart from
  // NotPresent.
  EXPECT_EQ(env_var("QEL_TEST_VAR"), std::nullopt);
  EXPECT_EQ(read_env_var("QEL_TEST_VAR").error(), EnvVarError::NotUnicode);
  unset_env_var("QEL_TEST_VAR");
  EXPECT_EQ(read_env_var("QEL_TEST_VAR").error(), EnvVarError::NotPresent);
  EXPECT_EQ(display(EnvVarError::NotPresent), "environment variable not found");
}

}  // namespace
}  // namespace qel::platform
