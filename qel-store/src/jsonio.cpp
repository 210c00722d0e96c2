#include "qel/store/jsonio.hpp"

#include <string>

#include "qel/platform/text.hpp"

namespace qel::jsonio {
namespace {

using Sax = nlohmann::json;

JsonError error(std::string text) {
  return JsonError{std::move(text)};
}

std::string quoted_key(std::string_view key) {
  return "`" + std::string(key) + "`";
}

// Builds a Node tree; refuses nesting deeper than kMaxDepth while parsing, so a hostile file
// cannot make anything recurse deeply.
class TreeBuilder {
 public:
  using number_integer_t = Sax::number_integer_t;
  using number_unsigned_t = Sax::number_unsigned_t;
  using number_float_t = Sax::number_float_t;
  using string_t = Sax::string_t;
  using binary_t = Sax::binary_t;

  bool null() { return add(Node{}); }

  bool boolean(bool value) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = value;
    return add(std::move(n));
  }

  bool number_integer(number_integer_t value) {
    // The parser hands only negative integers here; non-negative ones go to number_unsigned.
    Node n;
    n.kind = Node::Kind::Signed;
    n.signed_value = value;
    return add(std::move(n));
  }

  bool number_unsigned(number_unsigned_t value) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_value = value;
    return add(std::move(n));
  }

  bool number_float(number_float_t value, const string_t& raw) {
    Node n;
    // An integer literal that overflowed both integer types also arrives here.
    n.kind =
        raw.find_first_of(".eE") == std::string::npos ? Node::Kind::BigInteger : Node::Kind::Float;
    n.float_value = value;
    return add(std::move(n));
  }

  bool string(string_t& value) {
    Node n;
    n.kind = Node::Kind::String;
    n.string = std::move(value);
    return add(std::move(n));
  }

  bool binary(binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = strip_prefix(ex.what());
    return false;
  }

  static std::string strip_prefix(std::string_view what) {
    // nlohmann's messages begin with "[json.exception.kind.id] ".
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) {
        what.remove_prefix(end + 2);
      }
    }
    return std::string(what);
  }

  const std::string& error_text() const { return error_; }
  Node take_root() { return std::move(root_); }

 private:
  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Node n;
    n.kind = kind;
    Node* placed = place(std::move(n));
    stack_.push_back(placed);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool add(Node n) {
    place(std::move(n));
    return true;
  }

  // Pointers on the stack stay valid: a container's own vector only grows after it is closed.
  Node* place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(pending_key_), std::move(n));
    pending_key_.clear();
    return &parent.members.back().second;
  }

  Node root_;
  std::vector<Node*> stack_;
  std::string pending_key_;
  std::string error_;
};

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Bool:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned:
      return "integer `" + std::to_string(node.unsigned_value) + "`";
    case Node::Kind::Signed:
      return "integer `" + std::to_string(node.signed_value) + "`";
    case Node::Kind::String:
      return "string " + platform::debug_quote(node.string);
    default:
      return std::string(node.kind_name());
  }
}

std::unexpected<JsonError> invalid_type(const Node& node, std::string_view expected) {
  return std::unexpected(
      error("invalid type: " + describe(node) + ", expected " + std::string(expected)));
}

std::string strip_exception(const std::exception& ex) {
  return TreeBuilder::strip_prefix(ex.what());
}

std::expected<std::string, JsonError> dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& ex) {
    return std::unexpected(error(strip_exception(ex)));
  }
}

// A member that is absent or null reads as none; any other value as `read` reads it.
template <class T, class Read>
std::expected<std::optional<T>, JsonError> absent_or_null_as_none(
    std::expected<const Node*, JsonError> found, Read read) {
  if (!found) {
    return std::unexpected(found.error());
  }
  if (*found == nullptr || (*found)->is_null()) {
    return std::optional<T>{};
  }
  auto value = read(**found);
  if (!value) {
    return std::unexpected(value.error());
  }
  return std::optional<T>(std::move(*value));
}

}  // namespace

std::string JsonError::debug() const {
  return "Json(" + platform::debug_quote(text) + ")";
}

std::string_view Node::kind_name() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Unsigned:
    case Kind::Signed:
      return "integer";
    case Kind::BigInteger:
      return "integer out of range";
    case Kind::Float:
      return "floating point";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

std::expected<Node, JsonError> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(error("expected value at line 1 column 1"));
  }
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(error("stream did not contain valid UTF-8"));
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = Sax::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return std::unexpected(error(strip_exception(ex)));
  }
  if (!ok) {
    return std::unexpected(
        error(builder.error_text().empty() ? "invalid JSON" : builder.error_text()));
  }
  return builder.take_root();
}

std::expected<Json, JsonError> parse_value(std::string_view text) {
  auto node = parse(text);
  if (!node) {
    return std::unexpected(node.error());
  }
  return to_json(*node);
}

Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return Json(nullptr);
    case Node::Kind::Bool:
      return Json(node.boolean);
    case Node::Kind::Unsigned:
      return Json(node.unsigned_value);
    case Node::Kind::Signed:
      return Json(node.signed_value);
    case Node::Kind::BigInteger:
    case Node::Kind::Float:
      return Json(node.float_value);
    case Node::Kind::String:
      return Json(node.string);
    case Node::Kind::Array: {
      Json out = Json::array();
      for (const Node& item : node.items) {
        out.push_back(to_json(item));
      }
      return out;
    }
    case Node::Kind::Object: {
      Json out = Json::object();
      for (const auto& [name, value] : node.members) {
        out[name] = to_json(value);
      }
      return out;
    }
  }
  return Json(nullptr);
}

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) {
      return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    }
    const bool a_neg =
        a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg =
        b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg || b_neg) {
      return a_neg && b_neg && a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) {
        return false;
      }
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) {
          return false;
        }
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) {
        return false;
      }
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_equal(it.value(), *other)) {
          return false;
        }
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::expected<std::string, JsonError> to_pretty(const Json& value) {
  return dump(value, 2);
}

std::expected<std::string, JsonError> to_compact(const Json& value) {
  return dump(value, -1);
}

std::expected<ObjectReader, JsonError> ObjectReader::open(const Node& node,
                                                          std::string_view shape) {
  if (node.kind != Node::Kind::Object) {
    return invalid_type(node, shape);
  }
  return ObjectReader(node);
}

std::expected<const Node*, JsonError> ObjectReader::find(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& [name, value] : node_->members) {
    if (name == key) {
      if (found != nullptr) {
        return std::unexpected(error("duplicate field " + quoted_key(key)));
      }
      found = &value;
    }
  }
  return found;
}

std::expected<const Node*, JsonError> ObjectReader::required(std::string_view key) const {
  auto found = find(key);
  if (found && *found == nullptr) {
    return std::unexpected(error("missing field " + quoted_key(key)));
  }
  return found;
}

std::expected<std::string, JsonError> ObjectReader::required_string(std::string_view key) const {
  auto found = required(key);
  if (!found) {
    return std::unexpected(found.error());
  }
  return read_string(**found);
}

std::expected<std::optional<std::string>, JsonError> ObjectReader::optional_string(
    std::string_view key) const {
  return absent_or_null_as_none<std::string>(find(key), read_string);
}

std::expected<std::uint64_t, JsonError> ObjectReader::required_u64(std::string_view key) const {
  auto found = required(key);
  if (!found) {
    return std::unexpected(found.error());
  }
  return read_u64(**found);
}

std::expected<std::optional<std::uint64_t>, JsonError> ObjectReader::optional_u64(
    std::string_view key) const {
  return absent_or_null_as_none<std::uint64_t>(find(key), read_u64);
}

std::expected<bool, JsonError> ObjectReader::bool_or(std::string_view key, bool fallback) const {
  auto found = find(key);
  if (!found) {
    return std::unexpected(found.error());
  }
  if (*found == nullptr) {
    return fallback;
  }
  return read_bool(**found);
}

std::expected<const Node*, JsonError> ObjectReader::optional_array(std::string_view key) const {
  auto found = find(key);
  if (found && *found != nullptr && (*found)->kind != Node::Kind::Array) {
    return invalid_type(**found, "a sequence");
  }
  return found;
}

std::expected<const Node*, JsonError> ObjectReader::optional_object(std::string_view key) const {
  auto found = find(key);
  if (found && *found != nullptr && (*found)->kind != Node::Kind::Object) {
    return invalid_type(**found, "a map");
  }
  return found;
}

std::expected<std::optional<Json>, JsonError> ObjectReader::optional_value(
    std::string_view key) const {
  return absent_or_null_as_none<Json>(
      find(key), [](const Node& node) -> std::expected<Json, JsonError> { return to_json(node); });
}

std::expected<std::string, JsonError> read_string(const Node& node) {
  if (node.kind != Node::Kind::String) {
    return invalid_type(node, "a string");
  }
  return node.string;
}

std::expected<std::uint64_t, JsonError> read_u64(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Unsigned:
      return node.unsigned_value;
    case Node::Kind::Signed:
      return std::unexpected(error("invalid value: integer `" + std::to_string(node.signed_value) +
                                   "`, expected u64"));
    case Node::Kind::BigInteger:
      return std::unexpected(error("number out of range, expected u64"));
    default:
      return invalid_type(node, "u64");
  }
}

std::expected<bool, JsonError> read_bool(const Node& node) {
  if (node.kind != Node::Kind::Bool) {
    return invalid_type(node, "a boolean");
  }
  return node.boolean;
}

std::expected<const std::vector<Node>*, JsonError> read_array(const Node& node) {
  if (node.kind != Node::Kind::Array) {
    return invalid_type(node, "a sequence");
  }
  return &node.items;
}

}  // namespace qel::jsonio
