/*
 * Keeps the list of named subnets, each with its seed as hex text, an epoch, an optional previous
 * seed and user, a creation stamp and the hide_new_endpoints flag, saved as the "subnets" array of
 * subnet.json. Reads go through load_or_empty, so a file that fails to parse at any record loads
 * as an empty store. Writes go through save_pretty, with IoErrors folded into a SubnetError of
 * kind Io. create and find both look records up by name in list order; create changes only the
 * in-memory list, so a save must follow for the change to last.
 */
#include "qel/store/subnet.hpp"

#include <algorithm>
#include <chrono>

#include "qel/platform/text.hpp"
#include "qel/store/perch.hpp"
#include "store_file.hpp"

namespace qel::subnet {
namespace {

using jsonio::JsonError;
using jsonio::Node;
using jsonio::ObjectReader;

// Fields are read in a fixed order and the first failure is returned. A missing hide_new_endpoints
// reads as false, while the other required fields have no default.
std::expected<SubnetRecord, JsonError> read_record(const Node& node) {
  auto obj = ObjectReader::open(node, "struct SubnetRecord");
  if (!obj) {
    return std::unexpected(obj.error());
  }
  auto name = obj->required_string("name");
  if (!name) {
    return std::unexpected(name.error());
  }
  auto seed_hex = obj->required_string("seed_hex");
  if (!seed_hex) {
    return std::unexpected(seed_hex.error());
  }
  auto epoch = obj->required_u64("epoch");
  if (!epoch) {
    return std::unexpected(epoch.error());
  }
  auto prev = obj->optional_string("prev_seed_hex");
  if (!prev) {
    return std::unexpected(prev.error());
  }
  auto user = obj->optional_string("user");
  if (!user) {
    return std::unexpected(user.error());
  }
  auto created = obj->required_string("created");
  if (!created) {
    return std::unexpected(created.error());
  }
  auto hide = obj->bool_or("hide_new_endpoints", false);
  if (!hide) {
    return std::unexpected(hide.error());
  }
  return SubnetRecord{std::move(*name), std::move(*seed_hex), *epoch, std::move(*prev),
                      std::move(*user), std::move(*created),  *hide};
}

// prev_seed_hex and user are left out when unset rather than written as null.
jsonio::Json record_json(const SubnetRecord& r) {
  jsonio::Json out = jsonio::Json::object();
  out["name"] = r.name;
  out["seed_hex"] = r.seed_hex;
  out["epoch"] = r.epoch;
  if (r.prev_seed_hex) {
    out["prev_seed_hex"] = *r.prev_seed_hex;
  }
  if (r.user) {
    out["user"] = *r.user;
  }
  out["created"] = r.created;
  out["hide_new_endpoints"] = r.hide_new_endpoints;
  return out;
}

}  // namespace

std::string SubnetError::display() const {
  switch (kind) {
    case Kind::Exists:
      return "subnet already exists: " + text;
    case Kind::NotFound:
      return "subnet not found: " + text;
    case Kind::Io:
      return "subnet store io: " + text;
  }
  // Reached only for a kind value outside the three cases.
  return text;
}

std::string SubnetError::debug() const {
  const char* name = kind == Kind::Exists ? "Exists" : kind == Kind::NotFound ? "NotFound" : "Io";
  return std::string(name) + "(" + platform::debug_quote(text) + ")";
}

// Gives nullopt when seed_hex is not exactly 40 hex digits.
std::optional<Seed> SubnetRecord::seed() const {
  return parse_hex20(seed_hex);
}

SubnetStore SubnetStore::load() {
  return load_from(perch::subnet_path());
}

SubnetStore SubnetStore::load_from(const std::filesystem::path& path,
                                   const platform::FileOps& ops) {
  return store_file::load_or_empty<SubnetStore>(path, ops);
}

std::expected<void, SubnetError> SubnetStore::save() const {
  return save_to(perch::subnet_path());
}

std::expected<void, SubnetError> SubnetStore::save_to(const std::filesystem::path& path,
                                                      const platform::FileOps& ops) const {
  auto saved = store_file::save_pretty<SubnetStore>(path, to_json(), ops);
  if (!saved) {
    return std::unexpected(SubnetError{SubnetError::Kind::Io, saved.error().display()});
  }
  return {};
}

const SubnetRecord* SubnetStore::find(std::string_view name) const {
  for (const SubnetRecord& r : subnets) {
    if (r.name == name) {
      return &r;
    }
  }
  return nullptr;
}

// Delegates to the const lookup; the pointer it gets refers to a record of this non-const store.
SubnetRecord* SubnetStore::find(std::string_view name) {
  return const_cast<SubnetRecord*>(std::as_const(*this).find(name));
}

std::expected<SubnetRecord, SubnetError> SubnetStore::create(std::string_view name,
                                                             const Seed& seed,
                                                             std::uint64_t epoch) {
  // A taken name is refused with Kind::Exists and the name as its text; the list is left
  // unchanged.
  if (find(name) != nullptr) {
    return std::unexpected(SubnetError{SubnetError::Kind::Exists, std::string(name)});
  }
  // A new record starts with no previous seed, no user, hide_new_endpoints false and the current
  // time as its stamp.
  subnets.push_back(SubnetRecord{std::string(name), seed_to_hex(seed), epoch, std::nullopt,
                                 std::nullopt, created_now(), false});
  // Returns a copy, so later edits made through find do not show in it.
  return subnets.back();
}

jsonio::Json SubnetStore::to_json() const {
  jsonio::Json list = jsonio::Json::array();
  for (const SubnetRecord& r : subnets) {
    list.push_back(record_json(r));
  }
  jsonio::Json out = jsonio::Json::object();
  out["subnets"] = std::move(list);
  return out;
}

std::expected<SubnetStore, jsonio::JsonError> SubnetStore::from_text(std::string_view text) {
  auto root = jsonio::parse(text);
  if (!root) {
    return std::unexpected(root.error());
  }
  auto obj = ObjectReader::open(*root, "struct SubnetStore");
  if (!obj) {
    return std::unexpected(obj.error());
  }
  auto list = obj->optional_array("subnets");
  if (!list) {
    return std::unexpected(list.error());
  }
  SubnetStore store;
  // A file with no "subnets" key loads as an empty store.
  if (*list != nullptr) {
    for (const Node& item : (*list)->items) {
      auto record = read_record(item);
      if (!record) {
        return std::unexpected(record.error());
      }
      store.subnets.push_back(std::move(*record));
    }
  }
  return store;
}

std::string seed_to_hex(std::span<const std::uint8_t> bytes) {
  return platform::to_hex(bytes);
}

std::optional<Seed> parse_hex20(std::string_view text) {
  // The length check comes first, so only 40 characters, which decode to 20 bytes, reach from_hex.
  // Any other length, or any non-hex character, gives nullopt.
  const auto bytes = text.size() == 40 ? platform::from_hex(text) : std::nullopt;
  if (!bytes) {
    return std::nullopt;
  }
  Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

std::string created_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Whole seconds on the system clock since its epoch, written as decimal text. A count of zero or
  // below, from a clock set before the epoch, is written as "0".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? std::to_string(seconds) : "0";
}

}  // namespace qel::subnet
