#pragma once
// A subnet's registry document: the instances registered under each id and a table of node
// labels, with its JSON form. The system reads existing documents, removes the instances of
// re-keyed nodes and writes them back; it never creates one.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/store/jsonio.hpp"

namespace qel::registry {

enum class Status { Active, Dormant, Suspended, Offline };

// "Active", "Dormant", "Suspended", "Offline"
std::string_view status_name(Status status);

struct Instance {
  std::string node;  // the node's public key as 64 lower-case hex digits
  Status status = Status::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;

  bool operator==(const Instance&) const = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;
};

// A document that failed to read; the text names the first problem found
// ("missing field `status`", "unknown variant `active`, expected one of ...").
struct RegistryError {
  std::string text;

  std::string display() const { return text; }
  std::string debug() const;  // Json("missing field `status`")
  bool operator==(const RegistryError&) const = default;
};

struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;

  // Removes every instance whose node is one of `nodes`, then every id left without an
  // instance (also one that had none before); labels are untouched. Returns how many
  // instances went.
  std::size_t remove_nodes(std::span<const std::string> nodes);

  bool operator==(const SubnetRegistry&) const = default;
};

// Strict reading: a repeated format key within one object, a missing required key or a
// wrong JSON type fails the whole document; unknown keys are skipped; a name repeated in
// "by_id" or "node_labels" keeps its later value.
std::expected<SubnetRegistry, RegistryError> read_registry(std::string_view text);
std::expected<SubnetRegistry, RegistryError> registry_from_node(const jsonio::Node& node);

// The written form: maps sorted by name, absent optionals and an empty shell_adapters left
// out. Fails only on a text that is not valid UTF-8.
jsonio::Json registry_to_json(const SubnetRegistry& registry);
std::expected<std::string, RegistryError> write_registry(const SubnetRegistry& registry);

}  // namespace qel::registry
