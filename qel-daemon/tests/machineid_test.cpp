/*
 * Tests the machine id. machine_id_from_guid turns a source string, trimmed of white space, into a
 * fixed 64-character id. machine_guid reads a source that tests can replace. Without a GUID,
 * machine_id falls back to a 64-character lowercase hex id kept in <home>/identity/machine-id,
 * which is created on the first call and only read afterwards. The fixture's fresh home and its
 * GUID source set to none make the file path the default.
 */
#include "qel/daemon/machineid.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "qel/platform/machine_guid.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// Ids expected for the sources "abc" and kGuid, compared as fixed values.
constexpr const char* kAbcId = "de29612d8ddeecc439db31d3f45538b60e9ccad2b70decb9d72e6769d5b0f865";
constexpr const char* kGuid = "6f1c3e2a-9b4d-4e8f-a1c2-3d4e5f607182";
constexpr const char* kGuidId = "886ec98ea53e9a361906e328cb28d61d50b0f2e6befb6a328e7d23f8fc93bac5";

class MachineId : public qel::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // With no GUID, machine_id goes through the identity file unless a test sets a GUID first.
    set_guid(std::nullopt);
  }
  void TearDown() override {
    // An empty source replaces this test's lambda before the temporary home is removed.
    qel::platform::set_machine_guid_source({});
    TempHome::TearDown();
  }
  static void set_guid(std::optional<std::string> guid) {
    // The lambda holds its own copy of `guid`.
    qel::platform::set_machine_guid_source([guid] { return guid; });
  }
  fs::path id_file() const { return home_ / "identity" / "machine-id"; }
};

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(MachineId, FromGuidHashesPrefixAndTrimmedSource) {
  struct Case {
    std::string source;
    std::string id;
  };
  // Leading and trailing ASCII and Unicode white space is trimmed, so the first three sources give
  // the same id.
  const Case cases[] = {
      {"abc", kAbcId},
      {"  abc\r\n", kAbcId},
      {"\tabc \u00a0", kAbcId},  // Unicode white space (no-break space) is trimmed too
      {kGuid, kGuidId},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::machineid::machine_id_from_guid(c.source), c.id) << c.source;
  }
}

TEST_F(MachineId, ReadableGuidIsUsedAndTheFileIsNeverTouched) {
  // The GUID comes back trimmed, and the id is derived from it without ever creating the file.
  set_guid(std::string(" ") + kGuid + "\n");
  EXPECT_EQ(qel::machineid::machine_guid(), kGuid);
  EXPECT_EQ(qel::machineid::machine_id(), kGuidId);
  EXPECT_FALSE(fs::exists(id_file()));

  // A GUID that is all white space counts as no GUID.
  set_guid(" \t ");
  EXPECT_EQ(qel::machineid::machine_guid(), std::nullopt);
}

TEST_F(MachineId, WithoutGuidTheFileIsCreatedOnceAndReused) {
  const auto first = qel::machineid::machine_id();
  ASSERT_TRUE(first);
  // The stored text is itself the source: the id is derived from it just as from a GUID.
  const std::string stored = read_text(id_file());
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_TRUE(is_lower_hex(stored));
  EXPECT_EQ(*first, qel::machineid::machine_id_from_guid(stored));

  // The second call only reads.
  qel::platform::FileOps ops = qel::platform::real_file_ops();
  int writes = 0;
  // Wraps the real write so that any attempt to write a new file is counted.
  ops.write_new_file = [&](const fs::path& p, std::string_view b) {
    ++writes;
    return qel::platform::real_file_ops().write_new_file(p, b);
  };
  // The existing file is read and returned, and nothing is written.
  EXPECT_EQ(qel::machineid::load_or_create_machine_id(home_ / "identity", ops), stored);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(qel::machineid::machine_id(), first);
}

TEST_F(MachineId, FileContentIsReadTrimmedAndBlankContentIsReplaced) {
  // File content is trimmed before use, so it gives the same id as the source "abc".
  write_text(id_file(), "  abc \r\n");
  EXPECT_EQ(qel::machineid::load_or_create_machine_id(), "abc");
  EXPECT_EQ(qel::machineid::machine_id(), kAbcId);

  // Blank content is treated like a missing file: a new 64-character id is made and written back.
  write_text(id_file(), " \n ");
  const auto fresh = qel::machineid::load_or_create_machine_id();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_EQ(read_text(id_file()), *fresh);
}

TEST_F(MachineId, UnwritableIdentityFolderGivesNoId) {
  // A regular file where the identity folder should be: no folder, no file, even for root.
  write_text(home_ / "identity", "not a folder");
  // Without a folder there is no stored id, and without a GUID there is no id at all.
  EXPECT_EQ(qel::machineid::load_or_create_machine_id(), std::nullopt);
  EXPECT_EQ(qel::machineid::machine_id(), std::nullopt);
}

}  // namespace
