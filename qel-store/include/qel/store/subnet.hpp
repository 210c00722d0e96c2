#pragma once

// The subnets this node belongs to, each with its 20-byte seed and epoch (subnet.json).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/platform/fs.hpp"
#include "qel/store/jsonio.hpp"

namespace qel::subnet {

using Seed = std::array<std::uint8_t, 20>;

struct SubnetError {
  enum class Kind { Exists, NotFound, Io };
  Kind kind;
  std::string text;  // the subnet name, or the cause's text

  std::string display() const;  // "subnet already exists: tandrove", "subnet store io: ..."
  std::string debug() const;    // Exists("tandrove")
};

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  // The seed bytes; nullopt when seed_hex is not 40 hex digits.
  std::optional<Seed> seed() const;

  bool operator==(const SubnetRecord&) const = default;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  // Never fails: a missing or malformed file gives the empty store.
  static SubnetStore load();
  static SubnetStore load_from(const std::filesystem::path& path,
                               const platform::FileOps& ops = platform::real_file_ops());

  std::expected<void, SubnetError> save() const;
  std::expected<void, SubnetError> save_to(
      const std::filesystem::path& path,
      const platform::FileOps& ops = platform::real_file_ops()) const;

  // The first record with exactly this name.
  const SubnetRecord* find(std::string_view name) const;
  SubnetRecord* find(std::string_view name);

  // Appends a new record (created now, nothing saved); Exists when the name is present.
  std::expected<SubnetRecord, SubnetError> create(std::string_view name, const Seed& seed,
                                                  std::uint64_t epoch);

  // The file's JSON document, and its reading.
  jsonio::Json to_json() const;
  static std::expected<SubnetStore, jsonio::JsonError> from_text(std::string_view text);

  bool operator==(const SubnetStore&) const = default;
};

std::string seed_to_hex(std::span<const std::uint8_t> bytes);
std::optional<Seed> parse_hex20(std::string_view text);
// Current Unix seconds as decimal text; "0" before 1970.
std::string created_now();

}  // namespace qel::subnet
