/*
 * Keeps a map from a peer key to that peer's JSON address and saves it as one object under "addrs"
 * in peer-addrs.json in the identity folder. Loading goes through store_file::load_or_empty, so a
 * file that cannot be read or parsed acts as an empty store, and saving goes through save_pretty.
 * record is the usual entry point: it checks the address's nesting depth, loads, applies update
 * and writes only when update reports a change.
 */
#include "qel/store/peeraddrs.hpp"

#include "qel/store/perch.hpp"
#include "store_file.hpp"

namespace qel::peeraddrs {

PeerAddrStore PeerAddrStore::load_from(const std::filesystem::path& path,
                                       const platform::FileOps& ops) {
  return store_file::load_or_empty<PeerAddrStore>(path, ops);
}

std::expected<void, IoError> PeerAddrStore::save_to(const std::filesystem::path& path,
                                                    const platform::FileOps& ops) const {
  return store_file::save_pretty<PeerAddrStore>(path, to_json(), ops);
}

// Returns false and leaves the map as it is when the key already holds a value json_equal to the
// new one; otherwise it inserts or overwrites and returns true, so the caller knows a save is due.
bool PeerAddrStore::update(std::string_view key, const nlohmann::ordered_json& address) {
  const auto found = addrs.find(std::string(key));
  if (found != addrs.end() && jsonio::json_equal(found->second, address)) {
    return false;
  }
  addrs.insert_or_assign(std::string(key), address);
  return true;
}

std::expected<void, IoError> PeerAddrStore::record(const std::filesystem::path& path,
                                                   std::string_view key,
                                                   const nlohmann::ordered_json& address,
                                                   const platform::FileOps& ops) {
  // Addresses come from peers: one nested beyond what the file can wrap would save, and then
  // make the whole file fail its next load.
  if (const auto deep = jsonio::check_value_depth(address, "address")) {
    return std::unexpected(store_file::at_path(IoError::invalid_data(deep->text), path));
  }
  PeerAddrStore store = load_from(path, ops);
  if (!store.update(key, address)) {
    // The stored address is already this one, so the file is not rewritten.
    return {};
  }
  return store.save_to(path, ops);
}

jsonio::Json PeerAddrStore::to_json() const {
  jsonio::Json map = jsonio::Json::object();
  for (const auto& [key, value] : addrs) {
    map[key] = value;
  }
  jsonio::Json out = jsonio::Json::object();
  out["addrs"] = std::move(map);
  return out;
}

std::expected<PeerAddrStore, jsonio::JsonError> PeerAddrStore::from_text(std::string_view text) {
  auto root = jsonio::parse(text);
  if (!root) {
    return std::unexpected(root.error());
  }
  auto obj = jsonio::ObjectReader::open(*root, "struct PeerAddrStore");
  if (!obj) {
    return std::unexpected(obj.error());
  }
  auto map = obj->optional_object("addrs");
  if (!map) {
    return std::unexpected(map.error());
  }
  PeerAddrStore store;
  // A file without "addrs" reads as an empty store rather than as an error.
  if (*map != nullptr) {
    for (const auto& [key, value] : (*map)->members) {
      store.addrs.insert_or_assign(key, jsonio::to_json(value));  // a repeated key: the last wins
    }
  }
  return store;
}

std::filesystem::path peer_addrs_path() {
  return perch::identity_dir() / "peer-addrs.json";
}

}  // namespace qel::peeraddrs
