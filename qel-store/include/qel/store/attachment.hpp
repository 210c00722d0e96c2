#pragma once

// The subnets this node holds but has detached and does not serve (attachment.json, read only).

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "qel/platform/fs.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/subnet.hpp"

namespace qel::attachment {

struct AttachmentStore {
  std::set<std::string> detached;

  // Never fail: a missing or malformed file means nothing is detached.
  static AttachmentStore load();
  static AttachmentStore load_from(const std::filesystem::path& path,
                                   const platform::FileOps& ops = platform::real_file_ops());

  // Exact, case-sensitive membership.
  bool is_detached(std::string_view name) const;
  // Drops the detached subnets from the in-memory store, keeping the order of the rest.
  void retain_attached(subnet::SubnetStore& store) const;

  static std::expected<AttachmentStore, jsonio::JsonError> from_text(std::string_view text);

  bool operator==(const AttachmentStore&) const = default;
};

// HOME/identity/attachment.json, computed at the call.
std::filesystem::path attachment_path();

}  // namespace qel::attachment
