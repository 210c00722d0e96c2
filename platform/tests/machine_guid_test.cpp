/*
 * Tests reading the machine identifier from candidate files in a temporary folder and from an
 * installed source. The fixture writes each file with its content exactly as given, and TearDown
 * clears the source so other tests read the system files.
 */
#include "qel/platform/machine_guid.hpp"

#include <gtest/gtest.h>

#include "qel/testing/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class MachineGuidTest : public ::testing::Test {
 protected:
  void TearDown() override { qel::platform::set_machine_guid_source({}); }
  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  qel::testing::TempDir dir_{"qel-guid"};
};

TEST_F(MachineGuidTest, FirstReadableNonBlankFileWinsTrimmed) {
  const fs::path missing = dir_.path() / "missing";
  const fs::path blank = file("blank", " \n\t\r\n");
  const fs::path etc = file("etc", "  4c4c4544004d3510804bb4c04f595931\n");
  const fs::path dbus = file("dbus", "ffffffffffffffffffffffffffffffff\n");
  struct Case {
    std::vector<fs::path> candidates;
    std::optional<std::string> guid;
  };
  // Order decides: the first candidate that is readable and not blank wins, even when a later one
  // holds a value; a missing file, a blank file or a folder is skipped, and no candidates or no
  // usable one gives none.
  const Case cases[] = {
      {{etc, dbus}, "4c4c4544004d3510804bb4c04f595931"},
      {{missing, dbus}, "ffffffffffffffffffffffffffffffff"},
      {{blank, dbus}, "ffffffffffffffffffffffffffffffff"},
      {{dir_.path(), dbus},
       "ffffffffffffffffffffffffffffffff"},  // a folder is not readable as a file
      {{missing, blank}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::platform::machine_guid_from_files(c.candidates), c.guid);
  }
}

TEST_F(MachineGuidTest, InstalledSourceReplacesTheSystemFilesUntilReset) {
  qel::platform::set_machine_guid_source([] { return std::optional<std::string>("from-test"); });
  EXPECT_EQ(qel::platform::machine_guid(), "from-test");
  qel::platform::set_machine_guid_source([] { return std::optional<std::string>(); });
  EXPECT_EQ(qel::platform::machine_guid(), std::nullopt);
  qel::platform::set_machine_guid_source({});
  const fs::path sys[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // With the source cleared, machine_guid must match reading the same two system files directly,
  // whatever this machine holds.
  EXPECT_EQ(qel::platform::machine_guid(), qel::platform::machine_guid_from_files(sys));
}

}  // namespace
