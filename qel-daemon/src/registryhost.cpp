/*
 * Records a freshly paired joiner in its subnet's registry file. Any other node key listed there
 * with the same label and machine id is treated as the same machine under a new key: each such key
 * is tombstoned in the roster, reported as a rekey notice, removed from the registry document, and
 * added to a sorted evicted-key log kept beside the registry files. Both files are replaced
 * through a temp file and a retried rename. The Seams overload takes its file operations, clock
 * and notice sink from the caller, and the short overload passes default Seams.
 */
#include "qel/daemon/registryhost.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "qel/net/registry.hpp"
#include "qel/store/atomic.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/perch.hpp"

namespace qel::registryhost {
namespace {

constexpr std::string_view kEvictMetaName = "repair-evict.meta";

// The pruned-key log as read from its file.
struct EvictMeta {
  std::set<std::string> keys;  // empty when the file is missing or unreadable
  bool unreadable = false;     // the file is there but is no array of strings
};

// A missing file gives an empty log that is not marked unreadable. Any other read error, a parse
// failure, a non-array or a single non-string element gives an empty log marked unreadable, so the
// strings read before a bad element are dropped too.
EvictMeta read_evict_meta(const std::filesystem::path& path, const platform::FileOps& ops) {
  const auto text = ops.read_file(path);
  if (!text) {
    return EvictMeta{{}, text.error().kind != IoError::Kind::NotFound};
  }
  const auto node = jsonio::parse(*text);
  if (!node) {
    return EvictMeta{{}, true};
  }
  const auto items = jsonio::read_array(*node);
  if (!items) {
    return EvictMeta{{}, true};
  }
  EvictMeta meta;
  for (const auto& item : **items) {
    auto key = jsonio::read_string(item);
    if (!key) {
      return EvictMeta{{}, true};
    }
    meta.keys.insert(std::move(*key));
  }
  return meta;
}

}  // namespace

std::uint64_t system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives 0 instead of wrapping through the unsigned cast.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::filesystem::path registry_dir() {
  return perch::identity_dir() / "registry";
}

// Rejects names that would not stay a single plain file name inside the registry folder: empty,
// "." or "..", any slash, backslash or NUL, and a leading drive letter. For example, "../x" fails
// on its slash and "C:x" fails the drive test.
bool is_safe_subnet_name(std::string_view subnet) {
  if (subnet.empty() || subnet == "." || subnet == "..") {
    return false;
  }
  // The explicit length 3 keeps the NUL in the set, since a plain literal would end at it.
  if (subnet.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return false;
  }
  const bool drive =
      subnet.size() >= 2 && subnet[1] == ':' &&
      ((subnet[0] >= 'A' && subnet[0] <= 'Z') || (subnet[0] >= 'a' && subnet[0] <= 'z'));
  return !drive;
}

std::filesystem::path registry_file_path(const std::filesystem::path& registry_dir,
                                         std::string_view subnet) {
  return registry_dir / (std::string(subnet) + ".json");
}

std::filesystem::path evict_meta_path(const std::filesystem::path& registry_dir) {
  return registry_dir / kEvictMetaName;
}

// For example, "lab.json" becomes "lab.json.tmp" and "repair-evict.meta" becomes
// "repair-evict.json.tmp".
std::filesystem::path temp_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes, const platform::FileOps& ops) {
  const auto tmp = atomic::write_temp(temp_path(target), bytes, ops);
  if (!tmp) {
    return std::unexpected(tmp.error());
  }
  std::expected<void, IoError> renamed;
  // The pause doubles after each failed rename (kFirstRenamePauseMs, then twice that, then four
  // times), and there is no pause after the last attempt. Once every attempt has failed, the last
  // rename error is returned.
  for (std::uint32_t attempt = 0; attempt < kRenameAttempts; ++attempt) {
    renamed = ops.rename_file(*tmp, target);
    if (renamed) {
      return ops.sync_dir(target.parent_path());
    }
    if (attempt + 1 < kRenameAttempts) {
      ops.sleep_ms(kFirstRenamePauseMs << attempt);
    }
  }
  // The name is this write's own: nobody else would ever pick it up again.
  (void)ops.remove_file(*tmp);
  return renamed;
}

// Returns the prefix holding the first n characters, counting only lead bytes so a multi-byte
// character is never split. For example, "héllo" with n=2 gives "hé", which is three bytes. Text
// with n or fewer characters comes back whole.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each character starts at a byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (count == n) {
        return text.substr(0, i);
      }
      ++count;
    }
  }
  return text;
}

std::string rekey_notice(std::string_view subnet, const RekeyRecord& record) {
  constexpr std::string_view ellipsis = "\u2026";
  std::string text = "MACHINE_REKEYED:";
  // The label and the machine id are the joiner's word.
  text += platform::notice_text(subnet);
  text += "\n machine '";
  text += platform::notice_text(record.label);
  text += "' (id ";
  // The ellipsis is added even when the value is eight characters or shorter.
  text += platform::notice_text(first_chars(record.machine_id, 8));
  text += ellipsis;
  text += "): last seen as ";
  // The old key is the registry file's word.
  text += platform::notice_text(first_chars(record.old_key, 8));
  text += ellipsis;
  text += ", now presents ";
  text += platform::notice_text(first_chars(record.new_key, 8));
  text += ellipsis;
  text += " (roster tombstoned \u2014 awareness only, not a block)\n";
  return text;
}

std::vector<RekeyRecord> record_joiner_in_registry(
    roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_key,
    std::string_view label, std::string_view machine_id, const std::filesystem::path& registry_dir,
    const Seams& seams) {
  // The subnet name comes from the joiner: it must not lead outside the registry folder.
  if (!is_safe_subnet_name(subnet)) {
    return {};
  }
  const std::filesystem::path doc_path = registry_file_path(registry_dir, subnet);
  const auto text = seams.files.read_file(doc_path);
  // An unreadable or unparsable registry file ends the call with no tombstones, notices or writes.
  if (!text) {
    return {};
  }
  auto doc = registry::read_registry(*text);
  if (!doc) {
    return {};
  }

  std::vector<std::string> old_keys;
  // Each matching key is taken once, in order of first appearance, and the joiner's own key never
  // matches.
  for (const auto& [id, instances] : doc->by_id) {
    for (const auto& inst : instances) {
      if (inst.node != joiner_key && inst.node_label == label && inst.machine_id == machine_id &&
          std::find(old_keys.begin(), old_keys.end(), inst.node) == old_keys.end()) {
        old_keys.push_back(inst.node);
      }
    }
  }
  if (old_keys.empty()) {
    return {};
  }

  std::vector<RekeyRecord> records;
  for (const auto& old_key : old_keys) {
    // The tombstone goes into the in-memory roster only; the caller decides whether to save it.
    roster.add_tombstone(subnet, old_key, std::to_string(seams.unix_now()));
    RekeyRecord record{std::string(label), std::string(machine_id), old_key,
                       std::string(joiner_key)};
    seams.notice(rekey_notice(subnet, record));
    records.push_back(std::move(record));
  }

  doc->remove_nodes(old_keys);
  // If the document cannot be serialized or the write fails, the registry file stays as it was,
  // but the tombstones and records stand.
  if (const auto written = registry::write_registry(*doc)) {
    (void)write_atomic(doc_path, *written, seams.files);
  }

  const std::filesystem::path meta_path = evict_meta_path(registry_dir);
  EvictMeta meta = read_evict_meta(meta_path, seams.files);
  std::set<std::string>& evicted = meta.keys;
  // The set keeps the log sorted and free of duplicates, and keys from earlier calls stay in it.
  evicted.insert(old_keys.begin(), old_keys.end());
  jsonio::Json list = jsonio::Json::array();
  for (const auto& key : evicted) {
    list.push_back(key);
  }
  if (const auto meta_text = jsonio::to_pretty(list)) {
    // A log that could not be read restarts with this pruning's keys; the old one is kept.
    if (!meta.unreadable || atomic::keep_unreadable(meta_path, seams.files, seams.notice)) {
      (void)write_atomic(meta_path, *meta_text, seams.files);
    }
  }
  return records;
}

std::vector<RekeyRecord> record_joiner_in_registry(roster::RosterStore& roster,
                                                   std::string_view subnet,
                                                   std::string_view joiner_key,
                                                   std::string_view label,
                                                   std::string_view machine_id,
                                                   const std::filesystem::path& registry_dir) {
  // Uses default Seams, so the file operations, clock and notice sink are the ones a
  // default-constructed Seams holds.
  return record_joiner_in_registry(roster, subnet, joiner_key, label, machine_id, registry_dir,
                                   Seams{});
}

}  // namespace qel::registryhost
