#include "qel/daemon/machineid.hpp"

#include "qel/daemon/release.hpp"
#include "qel/platform/machine_guid.hpp"
#include "qel/platform/text.hpp"
#include "qel/proto/identity.hpp"
#include "qel/store/atomic.hpp"
#include "qel/store/perch.hpp"

namespace qel::machineid {
namespace {

constexpr std::string_view kPrefix = "qel-machine-id:";
constexpr std::string_view kFileName = "machine-id";

// The trimmed text, or none when it is blank or not UTF-8 (an unreadable text cannot be hashed as
// the same id on every read).
std::optional<std::string> trimmed_text(std::string_view text) {
  if (!platform::is_valid_utf8(text)) {
    return std::nullopt;
  }
  const std::string_view trimmed = platform::trim_unicode_whitespace(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> machine_guid() {
  const auto raw = platform::machine_guid();
  if (!raw) {
    return std::nullopt;
  }
  return trimmed_text(*raw);
}

std::optional<std::string> load_or_create_machine_id(const std::filesystem::path& identity_dir,
                                                     const platform::FileOps& ops) {
  const std::filesystem::path path = identity_dir / kFileName;
  if (auto content = ops.read_file(path)) {
    if (auto text = trimmed_text(*content)) {
      return text;
    }
  }
  const std::string hex = identity::public_key_hex(identity::Identity::generate().public_key());
  // A folder that cannot be made shows up as the write's failure below.
  (void)ops.create_dirs(identity_dir);
  if (!atomic::write_atomic(path, hex, ops)) {
    return std::nullopt;
  }
  return hex;
}

std::optional<std::string> load_or_create_machine_id() {
  return load_or_create_machine_id(perch::identity_dir());
}

std::optional<std::string> machine_id() {
  auto source = machine_guid();
  if (!source) {
    source = load_or_create_machine_id();
  }
  if (!source) {
    return std::nullopt;
  }
  return machine_id_from_guid(*source);
}

std::string machine_id_from_guid(std::string_view source) {
  std::string input(kPrefix);
  input += platform::trim_unicode_whitespace(source);
  return release::sha256_hex(input);
}

}  // namespace qel::machineid
