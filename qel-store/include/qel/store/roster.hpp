#pragma once

// Who belongs to which subnet: member entries and tombstones (roster.json), plus the machine
// label and lease epoch a machine writes into its own entries.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/platform/fs.hpp"
#include "qel/store/jsonio.hpp"

namespace qel::roster {

// The longest label and machine id an entry takes from a peer, in bytes: room for any machine
// name (a DNS host name is at most 255 bytes) and for the 64 hex digits of this system's machine
// ids. Every member travels in one pairing frame with the rest of its subnet, so one long text
// must not crowd out the others.
inline constexpr std::size_t MAX_LABEL_LEN = 255;
inline constexpr std::size_t MAX_MACHINE_ID_LEN = 255;

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<nlohmann::ordered_json> address;
  std::string last_seen;
  std::uint64_t lease_epoch = 0;

  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  bool operator==(const Tombstone&) const = default;
};

enum class MergeOutcome { Added, Replaced, Kept };

struct RosterError {
  std::string text;  // the cause's text

  std::string display() const;  // "roster store io: {text}"
  std::string debug() const;    // Io("...")
};

// Lookups scan front to back; with repeated keys (possible in a loaded file) the first one is
// the one found, changed or reported.
struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  // Never fail: a missing or malformed file gives the empty store.
  static RosterStore load();
  static RosterStore load_from(const std::filesystem::path& path,
                               const platform::FileOps& ops = platform::real_file_ops());

  std::expected<void, RosterError> save() const;
  std::expected<void, RosterError> save_to(
      const std::filesystem::path& path,
      const platform::FileOps& ops = platform::real_file_ops()) const;

  // Same (subnet, pubkey_hex) absent: appended. Present with a strictly greater lease epoch:
  // the entry replaces it whole in place. Otherwise the stored one stays.
  MergeOutcome merge(RosterEntry entry);
  // Replaces the entry with this key whole, whatever its lease epoch, or appends.
  void upsert(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
              std::string_view machine_id, std::optional<nlohmann::ordered_json> address,
              std::string_view last_seen, std::uint64_t lease_epoch);

  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // Keeps the first stamp when the key is already tombstoned.
  void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
  // Removes every tombstone of the key; true when any was removed.
  bool remove_tombstone(std::string_view subnet, std::string_view pubkey_hex);

  // Copies of one subnet's members and tombstones, in list order.
  RosterStore for_subnet(std::string_view subnet) const;

  jsonio::Json to_json() const;
  static std::expected<RosterStore, jsonio::JsonError> from_text(std::string_view text);

  bool operator==(const RosterStore&) const = default;
};

// The machine's label: COMPUTERNAME trimmed of Unicode white space when that leaves any text (it is
// absent, not Unicode or blank otherwise), else the host name (platform::host_name) trimmed the
// same way; nullopt when neither gives one.
std::optional<std::string> machine_label();

// This machine's lease epoch, read from the one-line epoch file; 0 when it cannot be read.
struct EpochFile {
  std::filesystem::path path;
  std::uint64_t epoch = 0;

  static EpochFile load();
  static EpochFile load_from(const std::filesystem::path& path);

  std::uint64_t value() const { return epoch; }
};

// The epoch file's number: digits with at most one leading '+', white space trimmed.
std::optional<std::uint64_t> parse_epoch_text(std::string_view text);

}  // namespace qel::roster
