#pragma once

// The last known transport address of each peer, as free JSON values by key (peer-addrs.json).

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "qel/platform/fs.hpp"
#include "qel/store/jsonio.hpp"

namespace qel::peeraddrs {

using platform::IoError;

struct PeerAddrStore {
  std::map<std::string, nlohmann::ordered_json> addrs;  // keys in ascending byte order

  // Never fails: a missing or malformed file gives the empty store.
  static PeerAddrStore load_from(const std::filesystem::path& path,
                                 const platform::FileOps& ops = platform::real_file_ops());

  std::expected<void, IoError> save_to(
      const std::filesystem::path& path,
      const platform::FileOps& ops = platform::real_file_ops()) const;

  // Stores the value under the key unless an equal one (jsonio::json_equal) is already there;
  // true when the store changed.
  bool update(std::string_view key, const nlohmann::ordered_json& address);

  // Load, update, and save only when something changed. An address nested deeper than
  // jsonio::kMaxValueDepth is refused (InvalidData) before the file is read.
  static std::expected<void, IoError> record(
      const std::filesystem::path& path, std::string_view key,
      const nlohmann::ordered_json& address,
      const platform::FileOps& ops = platform::real_file_ops());

  jsonio::Json to_json() const;
  static std::expected<PeerAddrStore, jsonio::JsonError> from_text(std::string_view text);

  bool operator==(const PeerAddrStore&) const = default;
};

// HOME/identity/peer-addrs.json, computed at the call.
std::filesystem::path peer_addrs_path();

}  // namespace qel::peeraddrs
