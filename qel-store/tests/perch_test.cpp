/*
 * Tests how perch picks the home folder from QEL_HOME, LOCALAPPDATA and USERPROFILE, the identity
 * paths built under it, and the HomeDirError it throws when no usable folder exists. Env::apply
 * sets or unsets all three variables, so each case starts from a known environment rather than the
 * last one's. The last test shows that the store reads the environment again on each call instead
 * of caching the home.
 */
#include "qel/store/perch.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "qel/platform/env.hpp"
#include "qel/store/subnet.hpp"
#include "temp_home.hpp"

namespace qel::perch {
namespace {

// nullopt means the variable is unset; any string, even an empty one, is set as the value.
struct Env {
  std::optional<std::string> qel_home;
  std::optional<std::string> local_app_data;
  std::optional<std::string> user_profile;

  void apply() const {
    // The pairs point at the fields, so one loop sets or clears all three in the same way.
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"QEL_HOME", &qel_home}, {"LOCALAPPDATA", &local_app_data}, {"USERPROFILE", &user_profile}};
    for (const auto& [name, value] : vars) {
      if (*value) {
        platform::set_env_var(name, **value);
      } else {
        platform::unset_env_var(name);
      }
    }
  }
};

TEST(Perch, HomeFolderFollowsTheEnvironment) {
  struct Case {
    const char* what;
    Env env;
    const char* home;
  };
  // QEL_HOME, when non-empty and valid UTF-8, is taken as it is, even blank or relative. Otherwise
  // LOCALAPPDATA/qel-core is used, then USERPROFILE/AppData/Local/qel-core. An empty QEL_HOME or
  // LOCALAPPDATA, or a QEL_HOME that is not UTF-8, counts as unset.
  const Case cases[] = {
      {"QEL_HOME wins", {"/h/q", "/h/l", "/h/u"}, "/h/q"},
      {"QEL_HOME blanks are used unchanged", {"  ", "/h/l", "/h/u"}, "  "},
      {"QEL_HOME relative stays relative", {"rel/home", std::nullopt, std::nullopt}, "rel/home"},
      {"empty QEL_HOME counts as unset", {"", "/h/l", "/h/u"}, "/h/l/qel-core"},
      {"LOCALAPPDATA", {std::nullopt, "/h/l", "/h/u"}, "/h/l/qel-core"},
      {"empty LOCALAPPDATA falls to USERPROFILE",
       {std::nullopt, "", "/h/u"},
       "/h/u/AppData/Local/qel-core"},
      {"QEL_HOME not UTF-8 counts as unset", {"/h/\xff", "/h/l", std::nullopt}, "/h/l/qel-core"},
  };
  for (const Case& c : cases) {
    c.env.apply();
    EXPECT_EQ(home_dir(), std::filesystem::path(c.home)) << c.what;
  }
  Env{"/h/q", std::nullopt, std::nullopt}.apply();
  EXPECT_EQ(identity_dir(), std::filesystem::path("/h/q/identity"));
  EXPECT_EQ(subnet_path(), std::filesystem::path("/h/q/identity/subnet.json"));
  EXPECT_EQ(roster_path(), std::filesystem::path("/h/q/identity/roster.json"));
  EXPECT_EQ(epoch_path(), std::filesystem::path("/h/q/identity/epoch"));
}

TEST(Perch, NoUsableHomeFolderIsAFatalStopNamingTheReason) {
  struct Case {
    Env env;
    const char* message;
  };
  // A relative fallback is refused, unlike a relative QEL_HOME, and the message quotes the
  // relative folder it would have produced. An empty USERPROFILE gives "AppData/Local/qel-core".
  const Case cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt},
       "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found"},
      {{"", "", "\xff"},
       "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable was not valid "
       "unicode"},
      // A home that would move with the current folder.
      {{std::nullopt, std::nullopt, ""},
       "USERPROFILE must be an absolute path; the home folder would be the relative "
       "\"AppData/Local/qel-core\""},
      {{"", std::nullopt, "me"},
       "USERPROFILE must be an absolute path; the home folder would be the relative "
       "\"me/AppData/Local/qel-core\""},
      {{std::nullopt, "rel", "/h/u"},
       "LOCALAPPDATA must be an absolute path; the home folder would be the relative "
       "\"rel/qel-core\""},
  };
  for (const Case& c : cases) {
    c.env.apply();
    // The failure is thrown as HomeDirError, not returned. ADD_FAILURE runs only if subnet_path
    // returns normally.
    try {
      (void)subnet_path();
      ADD_FAILURE() << "no fatal stop";
    } catch (const HomeDirError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // Loading a store throws as well, rather than loading as an empty store.
    EXPECT_THROW((void)subnet::SubnetStore::load(), HomeDirError);
  }
}

TEST(Perch, EveryStoreOperationReadsTheEnvironmentAgain) {
  testing::TempHome first;
  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("alpha", subnet::Seed{}, 1).has_value());
  ASSERT_TRUE(store.save().has_value());  // creates HOME/identity

  testing::TempHome second;  // now QEL_HOME points here
  // The second home has no subnet file. This shows the folder from the first save was not kept.
  EXPECT_TRUE(subnet::SubnetStore::load().subnets.empty());
  // Pointing QEL_HOME back at the first home makes the next load find the saved subnet again.
  platform::set_env_var("QEL_HOME", first.root().string());
  EXPECT_EQ(subnet::SubnetStore::load().subnets.size(), 1u);
}

}  // namespace
}  // namespace qel::perch
