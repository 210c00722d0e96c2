#pragma once

// A stable, opaque id of the physical machine, independent of the node's key. Derived from the
// installation's machine guid, else from a substitute value kept in the identity folder; either
// source is hashed, so the raw guid never leaves the machine. Nothing is cached.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/platform/fs.hpp"

namespace qel::machineid {

// machine_id_from_guid of the guid, else of the identity folder's machine-id file. Absent only
// when the guid is unreadable and the file can neither be read with content nor written.
std::optional<std::string> machine_id();

// The platform's machine guid trimmed of white space; absent when unreadable or blank.
std::optional<std::string> machine_guid();

// The trimmed content of <identity folder>/machine-id. A missing, unreadable or blank file is
// replaced by a freshly generated public key as 64 hex digits (no line end), which is returned;
// absent when that write fails.
std::optional<std::string> load_or_create_machine_id();
std::optional<std::string> load_or_create_machine_id(
    const std::filesystem::path& identity_dir,
    const platform::FileOps& ops = platform::real_file_ops());

// SHA-256 hex of "qel-machine-id:" followed by the trimmed source text.
std::string machine_id_from_guid(std::string_view source);

}  // namespace qel::machineid
