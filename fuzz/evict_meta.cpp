// repair-evict.meta as found on disk, read by re-key pruning: whatever it holds, the log written
// afterwards is a sorted JSON array of distinct keys that includes the key just pruned, and
// every string the old log held is kept when the old log was readable; an unreadable old log is
// kept beside it, byte for byte.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "qel/daemon/registryhost.hpp"
#include "qel/store/jsonio.hpp"

QEL_FUZZ_TARGET(evict_meta) {
  using namespace qel;
  const std::string old_key(64, 'a');
  const std::string new_key(64, 'b');
  const std::filesystem::path dir = "/mem/identity/registry";
  fuzz::MemFiles files;
  files.put(registryhost::registry_file_path(dir, "tandrove"),
            R"({"by_id": {"id-1": [{"node": ")" + old_key +
                R"(", "status": "Active", "epoch": 1, "node_label": "WS", "machine_id": "m1"}]},)"
                R"( "node_labels": {}})");
  files.put(registryhost::evict_meta_path(dir), std::string(fuzz::as_text(data)));

  registryhost::Seams seams;
  seams.files = files.ops();
  seams.unix_now = [] { return std::uint64_t{1700000000}; };
  seams.notice = [](std::string_view) {};
  roster::RosterStore roster;
  const auto records =
      registryhost::record_joiner_in_registry(roster, "tandrove", new_key, "WS", "m1", dir, seams);
  QEL_FUZZ_CHECK(records.size() == 1);
  QEL_FUZZ_CHECK(roster.is_tombstoned("tandrove", old_key));

  const std::string* written = files.get(registryhost::evict_meta_path(dir));
  QEL_FUZZ_CHECK(written != nullptr);
  const auto node = jsonio::parse(*written);
  QEL_FUZZ_CHECK(node.has_value());
  const auto items = jsonio::read_array(*node);
  QEL_FUZZ_CHECK(items.has_value());
  std::vector<std::string> keys;
  for (const auto& item : **items) {
    const auto key = jsonio::read_string(item);
    QEL_FUZZ_CHECK(key.has_value());
    keys.push_back(*key);
  }
  QEL_FUZZ_CHECK(std::is_sorted(keys.begin(), keys.end()));
  QEL_FUZZ_CHECK(std::adjacent_find(keys.begin(), keys.end()) == keys.end());
  QEL_FUZZ_CHECK(std::binary_search(keys.begin(), keys.end(), old_key));

  // The old log as it reads; nullopt when it is no array of strings.
  const auto old_keys = [&]() -> std::optional<std::vector<std::string>> {
    const auto old_node = jsonio::parse(fuzz::as_text(data));
    if (!old_node) {
      return std::nullopt;
    }
    const auto old_items = jsonio::read_array(*old_node);
    if (!old_items) {
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& item : **old_items) {
      const auto key = jsonio::read_string(item);
      if (!key) {
        return std::nullopt;
      }
      out.push_back(*key);
    }
    return out;
  }();
  const std::string kept = registryhost::evict_meta_path(dir).string() + ".unreadable-";
  std::size_t kept_files = 0;
  for (const auto& path : files.paths()) {
    if (path.starts_with(kept)) {
      ++kept_files;
      const std::string* text = files.get(path);
      QEL_FUZZ_CHECK(text != nullptr && *text == fuzz::as_text(data));
    }
  }
  if (!old_keys) {
    QEL_FUZZ_CHECK(kept_files == 1);
    return;
  }
  QEL_FUZZ_CHECK(kept_files == 0);
  for (const auto& key : *old_keys) {
    QEL_FUZZ_CHECK(std::binary_search(keys.begin(), keys.end(), key));
  }
}
