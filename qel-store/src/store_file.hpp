#pragma once

// The load and save rules every JSON store shares.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "qel/platform/fs.hpp"
#include "qel/store/atomic.hpp"
#include "qel/store/jsonio.hpp"

namespace qel::store_file {

// The file's text; nullopt when it cannot be read. UTF-8 is checked by the JSON reader.
inline std::optional<std::string> read_text(const std::filesystem::path& path,
                                            const platform::FileOps& ops) {
  auto text = ops.read_file(path);
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

// A store's load rule: the store in the file, or the empty store when the file cannot be read or
// does not parse; the cause is dropped on purpose.
template <class Store>
Store load_or_empty(const std::filesystem::path& path, const platform::FileOps& ops) {
  const auto text = read_text(path, ops);
  if (!text) {
    return {};
  }
  auto store = Store::from_text(*text);
  if (!store) {
    return {};
  }
  return std::move(*store);
}

// Creates the parent folders, writes the pretty form and replaces the file atomically. A writer
// failure (a text that is not UTF-8) comes back as an error without a code, before any file is
// touched. A file in the way that does not load as this store is kept aside first: it loaded as
// the empty store, and replacing it would lose whatever it still holds.
template <class Store>
std::expected<void, platform::IoError> save_pretty(const std::filesystem::path& path,
                                                   const jsonio::Json& document,
                                                   const platform::FileOps& ops) {
  if (path.has_parent_path()) {
    if (auto made = ops.create_dirs(path.parent_path()); !made) {
      return made;
    }
  }
  auto text = jsonio::to_pretty(document);
  if (!text) {
    return std::unexpected(platform::IoError::other(text.error().text));
  }
  return atomic::replace_document(
      path, *text, [](std::string_view old) { return Store::from_text(old).has_value(); }, ops);
}

}  // namespace qel::store_file
