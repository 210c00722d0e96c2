#pragma once

// The property every writable JSON store must keep: a store that reads from a text saves
// (through the real save path, into memory), loads back equal, and its saved text is stable.

#include "fuzz_common.hpp"

namespace qel::fuzz {

template <class Store>
void check_store_roundtrip(std::span<const std::uint8_t> data) {
  const auto store = Store::from_text(as_text(data));
  if (!store) {
    QEL_FUZZ_CHECK(!store.error().text.empty());
    return;
  }
  MemFiles files;
  const std::filesystem::path path = "/mem/identity/store.json";
  const auto saved = store->save_to(path, files.ops());
  QEL_FUZZ_CHECK(saved.has_value());
  const std::string* first = files.get(path);
  QEL_FUZZ_CHECK(first != nullptr);
  // Nothing but the store file is left: no temporary file, nothing kept aside.
  QEL_FUZZ_CHECK(files.paths() == std::vector<std::string>{path.string()});
  const std::string first_text = *first;

  const Store loaded = Store::load_from(path, files.ops());
  QEL_FUZZ_CHECK(loaded == *store);
  QEL_FUZZ_CHECK(loaded.save_to(path, files.ops()).has_value());
  const std::string* again = files.get(path);
  QEL_FUZZ_CHECK(again != nullptr && *again == first_text);
}

}  // namespace qel::fuzz
