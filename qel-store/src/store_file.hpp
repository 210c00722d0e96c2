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

// The error with the path it concerns in front of its text ("/h/identity/roster.json: No space
// left on device (os error 28)"); kind and code stay as they are.
platform::IoError at_path(platform::IoError error, const std::filesystem::path& path);

// Narrows an existing folder of the user's to owner-only (0700): code that made it before folders
// were made owner-only may have left it open to others, and it holds the seeds. A folder of
// another owner is left alone; a folder that is not there is no error.
std::expected<void, platform::IoError> narrow_folder(const std::filesystem::path& folder);

// Creates the parent folders, writes the pretty form and replaces the file atomically. A writer
// failure (a text that is not UTF-8, nesting the reader would refuse) comes back as an error
// without a code, before any file is touched. A file in the way that can never load as this store
// is kept aside (atomic::replace_document): it loaded as the empty store, and replacing it would
// lose whatever it still holds. Every error names the path it concerns.
template <class Store>
std::expected<void, platform::IoError> save_pretty(const std::filesystem::path& path,
                                                   const jsonio::Json& document,
                                                   const platform::FileOps& ops) {
  if (path.has_parent_path()) {
    const std::filesystem::path folder = path.parent_path();
    if (auto made = ops.create_dirs(folder); !made) {
      return std::unexpected(at_path(made.error(), folder));
    }
    if (auto narrowed = narrow_folder(folder); !narrowed) {
      return std::unexpected(at_path(narrowed.error(), folder));
    }
  }
  auto text = jsonio::to_pretty(document);
  if (!text) {
    return std::unexpected(at_path(platform::IoError::other(text.error().text), path));
  }
  auto replaced = atomic::replace_document(
      path, *text, [](std::string_view old) { return Store::from_text(old).has_value(); }, ops);
  if (!replaced) {
    return std::unexpected(at_path(replaced.error(), path));
  }
  return {};
}

}  // namespace qel::store_file
