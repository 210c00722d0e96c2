/*
 * Tests that the attachment store reads detached subnet names from attachment.json in the identity
 * folder. They also check that retaining attached subnets removes exactly those names from a
 * loaded subnet store and keeps the rest in their original order. A missing, malformed or oddly
 * shaped file detaches nothing, and names match only byte for byte.
 */
#include "qel/store/attachment.hpp"

#include <gtest/gtest.h>

#include "temp_home.hpp"

namespace qel::attachment {
namespace {

// Builds a store whose subnets differ only by name, in the order given, so the tests can see which
// names survive.
subnet::SubnetStore subnets(std::initializer_list<const char*> names) {
  subnet::SubnetStore store;
  for (const char* name : names) {
    store.subnets.push_back({name, "", 1, {}, {}, "0", false});
  }
  return store;
}

std::vector<std::string> names_of(const subnet::SubnetStore& store) {
  std::vector<std::string> out;
  for (const auto& r : store.subnets) {
    out.push_back(r.name);
  }
  return out;
}

TEST(AttachmentStore, DetachedSubnetsLeaveTheLoadedStoreInOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no attachment.json
    std::vector<std::string> kept;
  };
  // Every case starts from subnets a to d. A file that is not JSON, repeats the key, has a null
  // list or holds a non-string entry detaches nothing at all, not just part of its list.
  const Case cases[] = {
      {"no file", std::nullopt, {"a", "b", "c", "d"}},
      {"a name twice and another once", R"({"detached": ["c", "a", "c"]})", {"b", "d"}},
      {"name matching no subnet", R"({"detached": ["zzz"]})", {"a", "b", "c", "d"}},
      {"letter case differs", R"({"detached": ["A", "B"]})", {"a", "b", "c", "d"}},
      {"no detached key, other keys", R"({"other": ["a"]})", {"a", "b", "c", "d"}},
      {"detached null", R"({"detached": null})", {"a", "b", "c", "d"}},
      {"detached twice", R"({"detached": ["a"], "detached": ["b"]})", {"a", "b", "c", "d"}},
      {"not all strings", R"({"detached": ["a", 1]})", {"a", "b", "c", "d"}},
      {"not JSON", "detached: a", {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    // A fresh temporary home for each case keeps one case's attachment.json from being read by the
    // next.
    testing::TempHome home;
    if (c.file) {
      home.put("attachment.json", *c.file);
    }
    const AttachmentStore store = AttachmentStore::load();
    subnet::SubnetStore loaded = subnets({"a", "b", "c", "d"});
    store.retain_attached(loaded);
    EXPECT_EQ(names_of(loaded), c.kept) << c.what;
  }
}

TEST(AttachmentStore, DetachedIsAnExactSet) {
  testing::TempHome home;
  EXPECT_EQ(attachment_path(), home.identity() / "attachment.json");
  home.put("attachment.json", R"({"detached": ["b", "a", "b"]})");
  const AttachmentStore store = AttachmentStore::load();
  EXPECT_EQ(store.detached, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(store.is_detached("a"));
  EXPECT_FALSE(store.is_detached("A"));
  EXPECT_FALSE(store.is_detached("a "));
}

}  // namespace
}  // namespace qel::attachment
