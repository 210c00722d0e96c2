/*
 * Holds the roster: member entries and tombstones, each keyed by the pair of subnet and
 * pubkey_hex, saved as the "members" and "tombstones" arrays of roster.json. from_text reads every
 * field through ObjectReader and fails on the first bad one, and load_or_empty turns any such
 * failure into an empty store. merge and upsert both match on the key pair, but only merge lets
 * the stored lease_epoch block a change. The machine label comes from the environment or the host
 * name, and the epoch file is parsed as decimal text.
 */
#include "qel/store/roster.hpp"

#include <algorithm>

#include "qel/platform/env.hpp"
#include "qel/platform/host_name.hpp"
#include "qel/platform/text.hpp"
#include "qel/store/perch.hpp"
#include "store_file.hpp"

namespace qel::roster {
namespace {

using jsonio::JsonError;
using jsonio::Node;
using jsonio::ObjectReader;

// Reads one member: five required strings, an optional address and a required unsigned
// lease_epoch. The first field that is missing or has the wrong type becomes the error for the
// whole entry.
std::expected<RosterEntry, JsonError> read_entry(const Node& node) {
  auto obj = ObjectReader::open(node, "struct RosterEntry");
  if (!obj) {
    return std::unexpected(obj.error());
  }
  RosterEntry e;
  // Each pair names a JSON key and the member it fills, so the five strings share one
  // read-and-check path.
  for (auto [key, field] : {std::pair{"pubkey_hex", &e.pubkey_hex}, std::pair{"subnet", &e.subnet},
                            std::pair{"label", &e.label}, std::pair{"machine_id", &e.machine_id},
                            std::pair{"last_seen", &e.last_seen}}) {
    auto text = obj->required_string(key);
    if (!text) {
      return std::unexpected(text.error());
    }
    *field = std::move(*text);
  }
  auto address = obj->optional_value("address");
  if (!address) {
    return std::unexpected(address.error());
  }
  e.address = std::move(*address);
  auto lease = obj->required_u64("lease_epoch");
  if (!lease) {
    return std::unexpected(lease.error());
  }
  e.lease_epoch = *lease;
  return e;
}

std::expected<Tombstone, JsonError> read_tombstone(const Node& node) {
  auto obj = ObjectReader::open(node, "struct Tombstone");
  if (!obj) {
    return std::unexpected(obj.error());
  }
  Tombstone t;
  for (auto [key, field] : {std::pair{"pubkey_hex", &t.pubkey_hex}, std::pair{"subnet", &t.subnet},
                            std::pair{"stamp", &t.stamp}}) {
    auto text = obj->required_string(key);
    if (!text) {
      return std::unexpected(text.error());
    }
    *field = std::move(*text);
  }
  return t;
}

// Reads the array under key into out item by item. A missing key adds nothing and is not an error,
// while one bad item fails the whole read and leaves out partly filled.
template <typename T, typename Read>
std::expected<void, JsonError> read_list(const ObjectReader& obj, std::string_view key,
                                         std::vector<T>& out, Read read) {
  auto list = obj.optional_array(key);
  if (!list) {
    return std::unexpected(list.error());
  }
  if (*list == nullptr) {
    return {};
  }
  for (const Node& item : (*list)->items) {
    auto value = read(item);
    if (!value) {
      return std::unexpected(value.error());
    }
    out.push_back(std::move(*value));
  }
  return {};
}

// Searches linearly for the first element whose subnet and pubkey_hex both match; the iterator
// points into list and is end() when there is no match.
template <typename T>
auto find_key(std::vector<T>& list, std::string_view subnet, std::string_view pubkey_hex) {
  return std::find_if(list.begin(), list.end(), [&](const T& item) {
    return item.subnet == subnet && item.pubkey_hex == pubkey_hex;
  });
}

}  // namespace

std::string RosterError::display() const {
  return "roster store io: " + text;
}
std::string RosterError::debug() const {
  return "Io(" + platform::debug_quote(text) + ")";
}

RosterStore RosterStore::load() {
  return load_from(perch::roster_path());
}

RosterStore RosterStore::load_from(const std::filesystem::path& path,
                                   const platform::FileOps& ops) {
  return store_file::load_or_empty<RosterStore>(path, ops);
}

std::expected<void, RosterError> RosterStore::save() const {
  return save_to(perch::roster_path());
}

std::expected<void, RosterError> RosterStore::save_to(const std::filesystem::path& path,
                                                      const platform::FileOps& ops) const {
  auto saved = store_file::save_pretty<RosterStore>(path, to_json(), ops);
  if (!saved) {
    // Only the displayed text of the IoError is kept, path included; its kind and os code do not
    // reach RosterError.
    return std::unexpected(RosterError{saved.error().display()});
  }
  return {};
}

// Adds an unknown key; for a known key, the entry with the strictly higher lease_epoch wins.
// Example: with a stored lease of 5, an incoming 6 gives Replaced, while an incoming 5 or 4 gives
// Kept and leaves every stored field as it was.
MergeOutcome RosterStore::merge(RosterEntry entry) {
  auto found = find_key(members, entry.subnet, entry.pubkey_hex);
  if (found == members.end()) {
    members.push_back(std::move(entry));
    return MergeOutcome::Added;
  }
  if (entry.lease_epoch > found->lease_epoch) {
    *found = std::move(entry);
    return MergeOutcome::Replaced;
  }
  return MergeOutcome::Kept;
}

// Unlike merge, overwrites a matching entry whatever its lease_epoch, so a lower epoch can replace
// a higher one here.
void RosterStore::upsert(std::string_view subnet, std::string_view pubkey_hex,
                         std::string_view label, std::string_view machine_id,
                         std::optional<nlohmann::ordered_json> address, std::string_view last_seen,
                         std::uint64_t lease_epoch) {
  // The initialisation is positional, so its order must follow RosterEntry's members, with
  // pubkey_hex before subnet, the reverse of this method's parameters.
  RosterEntry entry{
      std::string(pubkey_hex), std::string(subnet),    std::string(label), std::string(machine_id),
      std::move(address),      std::string(last_seen), lease_epoch};
  auto found = find_key(members, subnet, pubkey_hex);
  if (found == members.end()) {
    members.push_back(std::move(entry));
  } else {
    *found = std::move(entry);
  }
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(), [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex,
                                std::string_view stamp) {
  // Keeps one tombstone per key: a second call is ignored and the first stamp stays.
  if (is_tombstoned(subnet, pubkey_hex)) {
    return;
  }
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool RosterStore::remove_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  // Removes every tombstone for the key, so duplicates read from a file go too; returns true when
  // at least one was there.
  const auto removed = std::erase_if(tombstones, [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
  return removed > 0;
}

// Returns a copy holding only the entries and tombstones of subnet; the store itself is unchanged.
RosterStore RosterStore::for_subnet(std::string_view subnet) const {
  RosterStore out;
  std::copy_if(members.begin(), members.end(), std::back_inserter(out.members),
               [&](const RosterEntry& e) { return e.subnet == subnet; });
  std::copy_if(tombstones.begin(), tombstones.end(), std::back_inserter(out.tombstones),
               [&](const Tombstone& t) { return t.subnet == subnet; });
  return out;
}

jsonio::Json RosterStore::to_json() const {
  jsonio::Json list = jsonio::Json::array();
  for (const RosterEntry& e : members) {
    jsonio::Json m = jsonio::Json::object();
    m["pubkey_hex"] = e.pubkey_hex;
    m["subnet"] = e.subnet;
    m["label"] = e.label;
    m["machine_id"] = e.machine_id;
    if (e.address) {
      m["address"] = *e.address;
    }
    m["last_seen"] = e.last_seen;
    m["lease_epoch"] = e.lease_epoch;
    list.push_back(std::move(m));
  }
  jsonio::Json tombs = jsonio::Json::array();
  for (const Tombstone& t : tombstones) {
    jsonio::Json o = jsonio::Json::object();
    o["pubkey_hex"] = t.pubkey_hex;
    o["subnet"] = t.subnet;
    o["stamp"] = t.stamp;
    tombs.push_back(std::move(o));
  }
  jsonio::Json out = jsonio::Json::object();
  out["members"] = std::move(list);
  out["tombstones"] = std::move(tombs);
  return out;
}

std::expected<RosterStore, jsonio::JsonError> RosterStore::from_text(std::string_view text) {
  auto root = jsonio::parse(text);
  if (!root) {
    return std::unexpected(root.error());
  }
  auto obj = ObjectReader::open(*root, "struct RosterStore");
  if (!obj) {
    return std::unexpected(obj.error());
  }
  RosterStore store;
  if (auto read = read_list(*obj, "members", store.members, read_entry); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = read_list(*obj, "tombstones", store.tombstones, read_tombstone); !read) {
    return std::unexpected(read.error());
  }
  return store;
}

namespace {

// `name` trimmed of Unicode white space; none when it is absent, not Unicode, or nothing is left.
std::optional<std::string> label_of(const std::optional<std::string>& name) {
  if (!name || !platform::is_valid_utf8(*name)) {
    return std::nullopt;
  }
  const std::string_view trimmed = platform::trim_unicode_whitespace(*name);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> machine_label() {
  if (auto label = label_of(platform::env_var("COMPUTERNAME"))) {
    return label;
  }
  // COMPUTERNAME is the Windows computer name; elsewhere it is normally unset, and the host name
  // is the name the machine goes by.
  return label_of(platform::host_name());
}

// Accepts surrounding Unicode white space and one leading '+', then only ASCII digits. An empty
// remainder, a '-', any other character or a value above UINT64_MAX gives nullopt. Example: "
// +42\n" gives 42.
std::optional<std::uint64_t> parse_epoch_text(std::string_view text) {
  if (!platform::is_valid_utf8(text)) {
    return std::nullopt;
  }
  std::string_view digits = platform::trim_unicode_whitespace(text);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit that would overflow before multiplying. At value 1844674407370955161,
    // digit 5 passes because (UINT64_MAX - 5) / 10 equals value, and the result is UINT64_MAX;
    // digit 6 fails because (UINT64_MAX - 6) / 10 is one less.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

EpochFile EpochFile::load() {
  return load_from(perch::epoch_path());
}

EpochFile EpochFile::load_from(const std::filesystem::path& path) {
  const auto text = store_file::read_text(path, platform::real_file_ops());
  // A missing or unreadable file and unparsable text all give epoch 0, so a caller cannot tell
  // them from a stored 0.
  const auto value = text ? parse_epoch_text(*text) : std::nullopt;
  return EpochFile{path, value.value_or(0)};
}

}  // namespace qel::roster
