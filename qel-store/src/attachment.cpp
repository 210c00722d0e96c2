/*
 * Loads the set of detached subnet names from attachment.json in the identity directory through
 * store_file::load_or_empty, and uses it to filter a SubnetStore down to the records whose names
 * are not in that set. from_text accepts an object whose optional `detached` member must be an
 * array of strings. Any parse, shape or element error rejects the whole text rather than keeping
 * part of it.
 */
#include "qel/store/attachment.hpp"

#include "qel/store/perch.hpp"
#include "store_file.hpp"

namespace qel::attachment {

AttachmentStore AttachmentStore::load() {
  return load_from(attachment_path());
}

AttachmentStore AttachmentStore::load_from(const std::filesystem::path& path,
                                           const platform::FileOps& ops) {
  return store_file::load_or_empty<AttachmentStore>(path, ops);
}

bool AttachmentStore::is_detached(std::string_view name) const {
  // The set is keyed by std::string, so a string is built from the view for the lookup.
  return detached.find(std::string(name)) != detached.end();
}

void AttachmentStore::retain_attached(subnet::SubnetStore& store) const {
  // The store is changed in place: every record whose name is in detached is erased, and all
  // others stay.
  std::erase_if(store.subnets,
                [&](const subnet::SubnetRecord& record) { return is_detached(record.name); });
}

std::expected<AttachmentStore, jsonio::JsonError> AttachmentStore::from_text(
    std::string_view text) {
  auto root = jsonio::parse(text);
  if (!root) {
    return std::unexpected(root.error());
  }
  auto obj = jsonio::ObjectReader::open(*root, "struct AttachmentStore");
  if (!obj) {
    return std::unexpected(obj.error());
  }
  auto list = obj->optional_array("detached");
  if (!list) {
    return std::unexpected(list.error());
  }
  AttachmentStore store;
  // An absent `detached` member gives a null pointer and leaves the set empty. Repeated names
  // collapse into one entry.
  if (*list != nullptr) {
    for (const jsonio::Node& item : (*list)->items) {
      auto name = jsonio::read_string(item);
      if (!name) {
        return std::unexpected(name.error());
      }
      store.detached.insert(std::move(*name));
    }
  }
  return store;
}

std::filesystem::path attachment_path() {
  return perch::identity_dir() / "attachment.json";
}

}  // namespace qel::attachment
