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
  const std::string bytes("x\0y\xff", 4);
  ASSERT_TRUE(write_file(a, bytes).has_value());
  EXPECT_EQ(read_file(a).value(), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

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
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().debug(), "Os { code: 2, message: \"No such file or directory\" }");
  EXPECT_EQ(windows_error_code(missing.error()), 2u);
  EXPECT_EQ(remove_file(b).error().os_code, ENOENT);
  EXPECT_EQ(rename_file(a, b).error().os_code, ENOENT);
}

TEST(Fs, CreateDirsMakesAncestorsAndAcceptsExistingFolders) {
  TempDir dir("qel-fs");
  const auto deep = dir.path() / "x" / "y" / "z";
  ASSERT_TRUE(create_dirs(deep).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(create_dirs(deep).has_value());

  ASSERT_TRUE(write_file(dir.path() / "file", "").has_value());
  const auto blocked = create_dirs(dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().os_code, 0);
  EXPECT_FALSE(blocked.error().text.empty());
  // Writing into a folder that is not there fails cleanly.
  EXPECT_EQ(write_file(dir.path() / "none" / "f", "x").error().os_code, ENOENT);
}

TEST(Fs, PermissionDeniedKindCoversEaccesAndEperm) {
  EXPECT_TRUE(is_permission_denied(IoError::from_errno(EACCES)));
  EXPECT_TRUE(is_permission_denied(IoError::from_errno(EPERM)));
  EXPECT_FALSE(is_permission_denied(IoError::from_errno(ENOENT)));
  EXPECT_FALSE(is_permission_denied(IoError::other("x")));
  EXPECT_EQ(IoError::other("writer failed").display(), "writer failed");
}

TEST(Env, ValuesThatAreNotUtf8CountAsAbsent) {
  set_env_var("QEL_TEST_VAR", "caf\xc3\xa9");
  EXPECT_EQ(env_var("QEL_TEST_VAR"), "caf\xc3\xa9");
  set_env_var("QEL_TEST_VAR", "");
  EXPECT_EQ(env_var("QEL_TEST_VAR"), "");
  set_env_var("QEL_TEST_VAR", "bad\xff");
  EXPECT_EQ(env_var("QEL_TEST_VAR"), std::nullopt);
  EXPECT_EQ(read_env_var("QEL_TEST_VAR").error(), EnvVarError::NotUnicode);
  unset_env_var("QEL_TEST_VAR");
  EXPECT_EQ(read_env_var("QEL_TEST_VAR").error(), EnvVarError::NotPresent);
  EXPECT_EQ(display(EnvVarError::NotPresent), "environment variable not found");
}

}  // namespace
}  // namespace qel::platform
