/*
 * Reads and writes a JSON registry that maps ids to lists of instances and keys to node labels.
 * Reading goes from read_registry through registry_from_node to read_instance, read_status and
 * read_label, and returns at the first error, so a registry is either fully built or not built at
 * all. Writing goes the other way through registry_to_json and instance_to_json. It always emits
 * both maps, leaves out unset optional fields, and writes each status as a bare name. remove_nodes
 * edits a loaded registry in place.
 */
#include "qel/net/registry.hpp"

#include <algorithm>

#include "qel/platform/text.hpp"

namespace qel::registry {
namespace {

using jsonio::JsonError;
using jsonio::Node;
using jsonio::ObjectReader;

// status_from_name accepts only the names of the values listed here, and EXPECTED_STATUS names the
// same four for its error text, so a new Status needs an entry in both.
constexpr Status ALL_STATUSES[] = {Status::Active, Status::Dormant, Status::Suspended,
                                   Status::Offline};
constexpr std::string_view EXPECTED_STATUS = "one of `Active`, `Dormant`, `Suspended`, `Offline`";

// These overloads wrap either plain text or a JsonError's text, so each reader can return
// fail(...) whatever value type its std::expected carries.
std::unexpected<RegistryError> fail(std::string text) {
  return std::unexpected(RegistryError{std::move(text)});
}

std::unexpected<RegistryError> fail(const JsonError& error) {
  return std::unexpected(RegistryError{error.text});
}

// This is a linear scan that compares names exactly. "Dormant" matches the second entry, but
// "dormant" or "Dormant " match nothing and produce the unknown variant error.
std::expected<Status, RegistryError> status_from_name(std::string_view name) {
  for (Status s : ALL_STATUSES) {
    if (status_name(s) == name) {
      return s;
    }
  }
  return fail("unknown variant `" + std::string(name) + "`, expected " +
              std::string(EXPECTED_STATUS));
}

// A status is its name as a string, or an object whose one member is the name with null.
std::expected<Status, RegistryError> read_status(const Node& node) {
  if (node.kind == Node::Kind::String) {
    return status_from_name(node.string);
  }
  // For example, {"Suspended": null} gives Suspended, while {"Suspended": 1} fails as not a unit
  // variant. An object with zero or two members falls through to the last error.
  if (node.kind == Node::Kind::Object && node.members.size() == 1) {
    const auto& [name, value] = node.members.front();
    // The name is checked before the value, so {"Bogus": 1} reports an unknown variant, not a
    // wrong type.
    auto status = status_from_name(name);
    if (!status) {
      return status;
    }
    if (!value.is_null()) {
      return fail("invalid type: " + std::string(value.kind_name()) + ", expected unit variant");
    }
    return status;
  }
  return fail("invalid type: " + std::string(node.kind_name()) + ", expected variant identifier");
}

// A present member that must not be null; nullptr when absent.
std::expected<const Node*, RegistryError> non_null(std::expected<const Node*, JsonError> found,
                                                   std::string_view expected) {
  // A lookup error passes through, and a present null becomes an error naming what was expected.
  // An absent member gives nullptr, which the callers take as leaving the field at its default.
  if (!found) {
    return fail(found.error());
  }
  if (*found != nullptr && (*found)->is_null()) {
    return fail("invalid type: null, expected " + std::string(expected));
  }
  return *found;
}

std::expected<Instance, RegistryError> read_instance(const Node& node) {
  // Fields are read in a fixed order, so the error returned is the one for the first field that
  // fails: node, status, epoch, then the optional fields.
  auto reader = ObjectReader::open(node, "struct Instance");
  if (!reader) {
    return fail(reader.error());
  }
  Instance out;
  auto node_text = reader->required_string("node");
  if (!node_text) {
    return fail(node_text.error());
  }
  out.node = std::move(*node_text);

  auto status_node = reader->required("status");
  if (!status_node) {
    return fail(status_node.error());
  }
  // The status is read by hand because it can be a string or an object. Its error is already a
  // RegistryError, so it is returned as it is, not through fail.
  auto status = read_status(**status_node);
  if (!status) {
    return std::unexpected(status.error());
  }
  out.status = *status;

  auto epoch = reader->required_u64("epoch");
  if (!epoch) {
    return fail(epoch.error());
  }
  out.epoch = *epoch;

  auto resources = reader->optional_string("resources");
  if (!resources) {
    return fail(resources.error());
  }
  out.resources = std::move(*resources);

  auto last_active = reader->optional_u64("last_active_ms");
  if (!last_active) {
    return fail(last_active.error());
  }
  out.last_active_ms = *last_active;

  // When shell_adapters is absent the list stays empty, but an explicit null is rejected. Every
  // element must be a string, or the whole instance fails.
  auto adapters = non_null(reader->optional_array("shell_adapters"), "a sequence");
  if (!adapters) {
    return std::unexpected(adapters.error());
  }
  if (*adapters != nullptr) {
    auto items = jsonio::read_array(**adapters);
    if (!items) {
      return fail(items.error());
    }
    for (const Node& item : **items) {
      auto text = jsonio::read_string(item);
      if (!text) {
        return fail(text.error());
      }
      out.shell_adapters.push_back(std::move(*text));
    }
  }

  // The three optional string fields share one loop and are assigned through pointers to members.
  // The first one that fails ends the read.
  for (auto [key, field] : {std::pair{"node_label", &Instance::node_label},
                            std::pair{"machine_id", &Instance::machine_id},
                            std::pair{"endpoint_type", &Instance::endpoint_type}}) {
    auto text = reader->optional_string(key);
    if (!text) {
      return fail(text.error());
    }
    out.*field = std::move(*text);
  }
  return out;
}

std::expected<NodeLabel, RegistryError> read_label(const Node& node) {
  auto reader = ObjectReader::open(node, "struct NodeLabel");
  if (!reader) {
    return fail(reader.error());
  }
  auto label = reader->required_string("label");
  if (!label) {
    return fail(label.error());
  }
  auto epoch = reader->required_u64("epoch");
  if (!epoch) {
    return fail(epoch.error());
  }
  return NodeLabel{std::move(*label), *epoch};
}

// Unset optionals are left out, and so is an empty shell_adapters, which reads back the same as an
// absent one. Status is always written as a bare string, never in the object form read_status also
// accepts.
jsonio::Json instance_to_json(const Instance& instance) {
  jsonio::Json out = jsonio::Json::object();
  out["node"] = instance.node;
  out["status"] = std::string(status_name(instance.status));
  out["epoch"] = instance.epoch;
  if (instance.resources) {
    out["resources"] = *instance.resources;
  }
  if (instance.last_active_ms) {
    out["last_active_ms"] = *instance.last_active_ms;
  }
  if (!instance.shell_adapters.empty()) {
    out["shell_adapters"] = instance.shell_adapters;
  }
  if (instance.node_label) {
    out["node_label"] = *instance.node_label;
  }
  if (instance.machine_id) {
    out["machine_id"] = *instance.machine_id;
  }
  if (instance.endpoint_type) {
    out["endpoint_type"] = *instance.endpoint_type;
  }
  return out;
}

}  // namespace

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Active:
      return "Active";
    case Status::Dormant:
      return "Dormant";
    case Status::Suspended:
      return "Suspended";
    case Status::Offline:
      return "Offline";
  }
  // This is reached only by a value outside the four enumerators, and such a value is then written
  // as Active.
  return "Active";
}

// For example, the text abc becomes Json("abc") once debug_quote has quoted it.
std::string RegistryError::debug() const {
  return "Json(" + platform::debug_quote(text) + ")";
}

// Removes every instance whose node is in nodes, across all ids, and returns how many went. For
// example, with by_id {x:[n1,n2], y:[n1]} and nodes [n1], it removes 2 and drops y entirely. Each
// instance costs a linear search of nodes.
std::size_t SubnetRegistry::remove_nodes(std::span<const std::string> nodes) {
  std::size_t removed = 0;
  for (auto it = by_id.begin(); it != by_id.end();) {
    auto& instances = it->second;
    const std::size_t before = instances.size();
    std::erase_if(instances, [&](const Instance& instance) {
      return std::find(nodes.begin(), nodes.end(), instance.node) != nodes.end();
    });
    removed += before - instances.size();
    // erase already returns the next iterator, so the loop advances only through this line. An id
    // left with no instances is removed rather than kept as an empty list.
    it = instances.empty() ? by_id.erase(it) : std::next(it);
  }
  return removed;
}

std::expected<SubnetRegistry, RegistryError> registry_from_node(const Node& node) {
  auto reader = ObjectReader::open(node, "struct SubnetRegistry");
  if (!reader) {
    return fail(reader.error());
  }
  SubnetRegistry out;

  // An absent by_id leaves the map empty, while a null one is rejected. Each member must be an
  // array of instance objects.
  auto by_id = non_null(reader->optional_object("by_id"), "a map");
  if (!by_id) {
    return std::unexpected(by_id.error());
  }
  if (*by_id != nullptr) {
    for (const auto& [id, value] : (*by_id)->members) {
      auto items = jsonio::read_array(value);
      if (!items) {
        return fail(items.error());
      }
      std::vector<Instance> instances;
      for (const Node& item : **items) {
        auto instance = read_instance(item);
        if (!instance) {
          return std::unexpected(instance.error());
        }
        instances.push_back(std::move(*instance));
      }
      // If members carries the same id twice, the later list replaces the earlier one.
      out.by_id.insert_or_assign(id, std::move(instances));
    }
  }

  auto labels = non_null(reader->optional_object("node_labels"), "a map");
  if (!labels) {
    return std::unexpected(labels.error());
  }
  if (*labels != nullptr) {
    for (const auto& [key, value] : (*labels)->members) {
      auto label = read_label(value);
      if (!label) {
        return std::unexpected(label.error());
      }
      // As with by_id, a repeated key keeps the later label.
      out.node_labels.insert_or_assign(key, std::move(*label));
    }
  }
  return out;
}

// A parse failure's text becomes the RegistryError, and the parsed tree is then read as a
// SubnetRegistry object.
std::expected<SubnetRegistry, RegistryError> read_registry(std::string_view text) {
  auto node = jsonio::parse(text);
  if (!node) {
    return fail(node.error());
  }
  return registry_from_node(*node);
}

jsonio::Json registry_to_json(const SubnetRegistry& registry) {
  jsonio::Json by_id = jsonio::Json::object();
  for (const auto& [id, instances] : registry.by_id) {
    jsonio::Json list = jsonio::Json::array();
    for (const Instance& instance : instances) {
      list.push_back(instance_to_json(instance));
    }
    by_id[id] = std::move(list);
  }
  jsonio::Json labels = jsonio::Json::object();
  for (const auto& [key, label] : registry.node_labels) {
    jsonio::Json entry = jsonio::Json::object();
    entry["label"] = label.label;
    entry["epoch"] = label.epoch;
    labels[key] = std::move(entry);
  }
  jsonio::Json out = jsonio::Json::object();
  out["by_id"] = std::move(by_id);
  out["node_labels"] = std::move(labels);
  return out;
}

// Serialization can fail in to_pretty, and that error is passed on as a RegistryError.
std::expected<std::string, RegistryError> write_registry(const SubnetRegistry& registry) {
  auto text = jsonio::to_pretty(registry_to_json(registry));
  if (!text) {
    return fail(text.error());
  }
  return std::move(*text);
}

}  // namespace qel::registry
