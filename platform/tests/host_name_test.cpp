/*
 * Tests host_name with installed sources and then with the real uname node name, resetting the
 * source in TearDown so later tests read the system again.
 */
#include "qel/platform/host_name.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <optional>
#include <string>

namespace {

class HostNameTest : public ::testing::Test {
 protected:
  void TearDown() override { qel::platform::set_host_name_source({}); }
};

TEST_F(HostNameTest, InstalledSourceReplacesTheNodeNameUntilReset) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"box-7", "box-7"},
      {"", std::nullopt},
      {"(none)", std::nullopt},  // the kernel's name for a machine never given one
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Capturing c by reference holds because host_name runs the source within this same pass.
    qel::platform::set_host_name_source([&] { return c.given; });
    EXPECT_EQ(qel::platform::host_name(), c.name) << c.given.value_or("<none>");
  }
  qel::platform::set_host_name_source({});
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const std::string node = names.nodename;
  // The expected value applies the same empty and "(none)" filter to the live node name.
  EXPECT_EQ(qel::platform::host_name(),
            node.empty() || node == "(none)" ? std::nullopt : std::optional<std::string>(node));
}

}  // namespace
