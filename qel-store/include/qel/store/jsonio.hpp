#pragma once

// The JSON layer every store file and every free JSON value goes through: a strict reader that
// keeps what the format checks need (repeated keys, how a number was written), a small
// object-reader for format mappings, value equality, and the pretty and compact writers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::jsonio {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a document may have, counting the outermost one: the
// reader refuses more and the writers refuse to write more, so no saved file fails its own load.
inline constexpr std::size_t kMaxDepth = 128;
// The deepest a free value that a peer supplies (a roster or peer address) may nest. The store
// files wrap such a value in a few levels of their own, so a bound far below kMaxDepth keeps every
// accepted value savable; real addresses nest three or four levels.
inline constexpr std::size_t kMaxValueDepth = 32;

struct JsonError {
  std::string text;  // "missing field `created`", "duplicate field `epoch`", ...

  std::string display() const { return text; }
  std::string debug() const;  // Json("...")
};

// One parsed JSON value as it was written: object members stay in read order with repeats,
// and numbers keep their kind.
struct Node {
  enum class Kind {
    Null,
    Bool,
    Unsigned,    // a non-negative integer within u64, written without fraction or exponent
    Signed,      // a negative integer within i64
    BigInteger,  // an integer literal outside both ranges; `string` holds it as written
    Float,       // written with a fraction or an exponent
    BigFloat,    // a Float beyond a double's range; `string` holds it as written
    String,
    Array,
    Object,
  };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string string;  // the text of a String, the literal of a BigInteger or BigFloat
  std::vector<Node> items;
  // A named member rather than std::pair: pair's constructor constraints look into the
  // still-incomplete Node, which clang refuses with libstdc++ 12.
  struct Member;
  std::vector<Member> members;

  bool is_null() const { return kind == Kind::Null; }
  // "null", "boolean", "integer", "floating point", "string", "sequence", "map"
  std::string_view kind_name() const;
};

struct Node::Member {
  std::string first;  // the member's name
  Node second;
};

// Numbers beyond the 64-bit types are kept in a free value as they were written, so that they pass
// through a load and a save unchanged: as a binary value (which no JSON text makes) of one of
// these subtypes, holding the literal. The writers below put the literal back.
inline constexpr std::uint8_t kBigIntegerSubtype = 'I';
inline constexpr std::uint8_t kBigFloatSubtype = 'F';

// Exactly one JSON value with only JSON whitespace around it. Refused: a byte-order mark,
// invalid UTF-8, nesting deeper than kMaxDepth, anything after the value (a NUL byte included).
// Every valid number is accepted, however large.
std::expected<Node, JsonError> parse(std::string_view text);

// parse() followed by to_json(): a free JSON value in read order, such as a peer sends. It nests
// at most kMaxValueDepth levels, so that any store can keep it.
std::expected<Json, JsonError> parse_value(std::string_view text);

// How deeply arrays and objects nest in the value: 0 for a scalar, 1 for [] or {"a": 1}. Stops
// counting past `limit`, so a hostile value costs no more than that many levels to measure.
std::size_t nesting(const Json& value, std::size_t limit = kMaxDepth + 1);

// A peer-supplied value that the stores can keep: nullopt, or the error naming what is too deep.
std::optional<JsonError> check_value_depth(const Json& value, std::string_view what);

// A free value from a parsed node: object members in read order (a repeated name keeps the
// later value in the first one's place); integers stay integers, floats stay floats, and numbers
// beyond the 64-bit types are kept as written (kBigIntegerSubtype).
Json to_json(const Node& node);

// Value equality for free values: object member order is ignored; an integer never equals a
// float (1 != 1.0); integers compare by value whatever their sign kind; numbers kept as written
// compare by their literal.
bool json_equal(const Json& a, const Json& b);

// The store files' pretty form: two-space indent, "key": value, {} and [] inline, no final
// newline; only ", \, and controls escaped; non-ASCII raw. Invalid UTF-8 in a text is an error,
// and so are a binary value that is not a kept number and nesting deeper than kMaxDepth.
std::expected<std::string, JsonError> to_pretty(const Json& value);
// One line, no blanks, same escaping.
std::expected<std::string, JsonError> to_compact(const Json& value);

// Reads the members of one format object. Each getter checks its key: a repeat is
// "duplicate field `k`", absence of a required key "missing field `k`", a wrong JSON type
// "invalid type: string, expected u64". Keys no getter asks for are skipped.
class ObjectReader {
 public:
  // The node must be an object; otherwise "invalid type: sequence, expected struct Name".
  static std::expected<ObjectReader, JsonError> open(const Node& node, std::string_view shape);

  // The one member named key; nullptr when absent.
  std::expected<const Node*, JsonError> find(std::string_view key) const;
  std::expected<const Node*, JsonError> required(std::string_view key) const;

  std::expected<std::string, JsonError> required_string(std::string_view key) const;
  // Absent or null: nullopt.
  std::expected<std::optional<std::string>, JsonError> optional_string(std::string_view key) const;
  std::expected<std::uint64_t, JsonError> required_u64(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, JsonError> optional_u64(std::string_view key) const;
  // Absent: the fallback; null is a type error.
  std::expected<bool, JsonError> bool_or(std::string_view key, bool fallback) const;
  // Absent: nullptr. Any other kind, null included, is a type error.
  std::expected<const Node*, JsonError> optional_array(std::string_view key) const;
  std::expected<const Node*, JsonError> optional_object(std::string_view key) const;
  // A free value; absent or null: nullopt.
  std::expected<std::optional<Json>, JsonError> optional_value(std::string_view key) const;

  const Node& node() const { return *node_; }

 private:
  explicit ObjectReader(const Node& node) : node_(&node) {}
  const Node* node_;
};

// Single-value readers, also used for array elements.
std::expected<std::string, JsonError> read_string(const Node& node);
std::expected<std::uint64_t, JsonError> read_u64(const Node& node);
std::expected<bool, JsonError> read_bool(const Node& node);
// "invalid type: null, expected a sequence"
std::expected<const std::vector<Node>*, JsonError> read_array(const Node& node);

}  // namespace qel::jsonio
