/*
 * Reads and writes the JSON of the store files. parse and parse_value first check that the whole
 * text is UTF-8, then Reader builds a Node tree whose container depth is bounded by kMaxDepth or
 * kMaxValueDepth. to_json turns a Node into a library Json value, keeping integers and floats
 * beyond the 64-bit types as their literal text in binary values tagged with a subtype.
 * ObjectReader looks up members of an object Node and fails on duplicate keys, while the read_*
 * helpers check a Node's kind and build their messages with describe. Writer turns a Json back
 * into compact or indented text, writing the kept literals verbatim and refusing other binary
 * values and nesting at kMaxDepth.
 */
#include "qel/store/jsonio.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "qel/platform/text.hpp"

namespace qel::jsonio {
namespace {

JsonError error(std::string text) {
  return JsonError{std::move(text)};
}

// Wraps a key in backticks for error texts, so id becomes `id`.
std::string quoted_key(std::string_view key) {
  return "`" + std::string(key) + "`";
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Picks 1 to 4 bytes by range. For example, 0xE9 takes the two-byte branch and gives 0xC0|0x03
// then 0x80|0x29, which is the bytes 0xC3 0xA9. Callers pass only code points from string(), where
// surrogates have already been combined or refused.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// A strict reader of exactly one JSON value (RFC 8259) into a Node tree. It is our own rather
// than the JSON library's because the store files need what that one cannot give: every byte up
// to the end is looked at (the library stops at a NUL byte), and a number too large for the
// 64-bit types is still valid JSON, skipped under an unknown key and kept as written in a free
// value, where the library gives up on the whole document. Nesting is bounded by kMaxDepth, so
// the recursion is too.
class Reader {
 public:
  // text_ is a view, so the text must outlive the Reader.
  Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  std::expected<Node, JsonError> document() {
    skip_whitespace();
    Node root;
    if (auto ok = value(root, 0); !ok) {
      return std::unexpected(ok.error());
    }
    skip_whitespace();
    if (pos_ != text_.size()) {
      return fail("trailing characters");
    }
    return root;
  }

 private:
  using Step = std::expected<void, JsonError>;

  // "... at line L column C" of the current position, columns counted in bytes from 1.
  std::unexpected<JsonError> fail(std::string_view what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(error(std::string(what) + " at line " + std::to_string(line) +
                                 " column " + std::to_string(column)));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Unchecked read: every caller tests at_end() first.
  char peek() const { return text_[pos_]; }

  // Only the four JSON blanks are skipped, so a form feed or any other byte stops the skip.
  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // Dispatches on the first byte. depth counts the containers already open around this value.
  // Literal cases set the kind before the word is matched, but a failed match ends the whole
  // parse, so that early kind is never seen.
  Step value(Node& out, std::size_t depth) {
    if (at_end()) {
      return fail("EOF while parsing a value");
    }
    switch (peek()) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = Node::Kind::String;
        return string(out.string);
      case 't':
        out.kind = Node::Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Node::Kind::Bool;
        out.boolean = false;
        return literal("false");
      case 'n':
        out.kind = Node::Kind::Null;
        return literal("null");
      default:
        if (peek() == '-' || is_digit(peek())) {
          return number(out);
        }
        return fail("expected value");
    }
  }

  // Matches the whole word at the current byte, so "tru" at the end fails here. "truex" passes
  // here and then fails at the caller's separator or trailing check.
  Step literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return fail("expected value");
    }
    pos_ += word.size();
    return {};
  }

  // The depth test comes before the bracket is consumed. With max_depth_ 3, containers at depths
  // 0, 1 and 2 are allowed, so "[[[]]]" is accepted and "[[[[]]]]" fails on its fourth bracket.
  Step open(Node& out, Node::Kind kind, std::size_t depth) {
    if (depth >= max_depth_) {
      return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    }
    out.kind = kind;
    ++pos_;
    skip_whitespace();
    return {};
  }

  Step object(Node& out, std::size_t depth) {
    if (auto ok = open(out, Node::Kind::Object, depth); !ok) {
      return ok;
    }
    // The empty object is handled before the loop, which otherwise demands a key.
    if (!at_end() && peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      if (at_end()) {
        return fail("EOF while parsing an object");
      }
      if (peek() != '"') {
        return fail("key must be a string");
      }
      // Members are kept in document order and repeated keys are not refused here;
      // ObjectReader::find reports them when a key is looked up.
      Node::Member member;
      if (auto ok = string(member.first); !ok) {
        return ok;
      }
      skip_whitespace();
      if (at_end() || peek() != ':') {
        return fail("expected `:`");
      }
      ++pos_;
      skip_whitespace();
      if (auto ok = value(member.second, depth + 1); !ok) {
        return ok;
      }
      out.members.push_back(std::move(member));
      skip_whitespace();
      if (at_end()) {
        return fail("EOF while parsing an object");
      }
      // A comma must be followed by another member, so "{\"a\":1,}" fails at the top of the loop
      // with key must be a string.
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      if (peek() != ',') {
        return fail("expected `,` or `}`");
      }
      ++pos_;
      skip_whitespace();
    }
  }

  Step array(Node& out, std::size_t depth) {
    if (auto ok = open(out, Node::Kind::Array, depth); !ok) {
      return ok;
    }
    // "[1,]" and "[,1]" both fail in value() with expected value.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      Node item;
      if (auto ok = value(item, depth + 1); !ok) {
        return ok;
      }
      out.items.push_back(std::move(item));
      skip_whitespace();
      if (at_end()) {
        return fail("EOF while parsing a list");
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      if (peek() != ',') {
        return fail("expected `,` or `]`");
      }
      ++pos_;
      skip_whitespace();
    }
  }

  // Four hex digits after "\u".
  std::expected<std::uint32_t, JsonError> hex4() {
    // pos_ moves only after all four digits are valid, so an error points at the first of them.
    // For example, "00e9" gives 0xE9.
    if (text_.size() - pos_ < 4) {
      return fail("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = platform::hex_digit(text_[pos_ + i]);
      if (d < 0) {
        return fail("invalid escape");
      }
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return v;
  }

  // The text is valid UTF-8 already; only escapes and control characters need a look.
  Step string(std::string& out) {
    // Ordinary bytes are copied one by one; only escapes are decoded.
    ++pos_;  // the opening quote
    for (;;) {
      if (at_end()) {
        return fail("EOF while parsing a string");
      }
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Raw bytes below 0x20, a literal newline included, are refused and must be written as
      // escapes.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) {
        return fail("EOF while parsing a string");
      }
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) {
            return std::unexpected(unit.error());
          }
          std::uint32_t cp = *unit;
          // A trailing surrogate that is not preceded by a leading one is refused.
          if (cp >= 0xdc00 && cp <= 0xdfff) {
            return fail("lone trailing surrogate in hex escape");
          }
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (text_.substr(pos_, 2) != "\\u") {
              return fail("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) {
              return std::unexpected(low.error());
            }
            if (*low < 0xdc00 || *low > 0xdfff) {
              return fail("lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // Requires at least one digit and consumes the whole run.
  Step digits() {
    if (at_end() || !is_digit(peek())) {
      return fail("invalid number");
    }
    while (!at_end() && is_digit(peek())) {
      ++pos_;
    }
    return {};
  }

  // Follows the JSON number grammar: an optional minus, then 0 alone or a run starting with a
  // nonzero digit, then an optional fraction and an optional exponent. "01", "-", "1." and "1e"
  // all fail, and a leading + never reaches here.
  Step number(Node& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) {
      ++pos_;
    }
    if (at_end() || !is_digit(peek())) {
      return fail("invalid number");
    }
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) {
        return fail("invalid number");
      }
    } else if (auto ok = digits(); !ok) {
      return ok;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (auto ok = digits(); !ok) {
        return ok;
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        ++pos_;
      }
      if (auto ok = digits(); !ok) {
        return ok;
      }
    }
    // Without a fraction or exponent, the literal is tried as int64 when negative and as uint64
    // otherwise; what does not fit is kept as text. For example, "18446744073709551616" exceeds
    // uint64 and becomes BigInteger. "-0" becomes Signed 0.
    const std::string_view literal = text_.substr(start, pos_ - start);
    const char* first = literal.data();
    const char* last = literal.data() + literal.size();
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out.kind = Node::Kind::Signed;
          out.signed_value = v;
          return {};
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out.kind = Node::Kind::Unsigned;
          out.unsigned_value = v;
          return {};
        }
      }
      out.kind = Node::Kind::BigInteger;
      out.string = std::string(literal);
      return {};
    }
    // Any conversion failure is taken as out of range, and overflows() decides between keeping the
    // literal as BigFloat and reading it as zero.
    double v = 0.0;
    const auto parsed = std::from_chars(first, last, v);
    if (parsed.ec == std::errc{}) {
      out.kind = Node::Kind::Float;
      out.float_value = v;
      return {};
    }
    if (overflows(literal)) {
      out.kind = Node::Kind::BigFloat;
      out.string = std::string(literal);
      return {};
    }
    // Too small for a double: it reads as zero, as the JSON library reads it.
    out.kind = Node::Kind::Float;
    out.float_value = negative ? -0.0 : 0.0;
    return {};
  }

  // For a float literal out of a double's range: whether it is too large rather than too small,
  // from its decimal magnitude (the exponent plus the digits before the point, or minus the
  // zeros after it). The exponent is clamped, so a thousand-digit exponent cannot overflow.
  static bool overflows(std::string_view literal) {
    // Only reached after the double conversion failed, so a positive decimal magnitude means too
    // large. Example: "1.5e308" gives magnitude 1 plus exponent 308, which is 309 > 0, so it is
    // too large. "0.001e-400" gives magnitude -2 plus exponent -400, which is -402, so it is too
    // small.
    std::size_t i = literal.front() == '-' ? 1 : 0;
    std::int64_t magnitude = 0;
    bool seen_nonzero = false;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      if (literal[i] != '0') {
        seen_nonzero = true;
      }
      if (seen_nonzero) {
        ++magnitude;
      }
    }
    if (i < literal.size() && literal[i] == '.') {
      for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
        if (!seen_nonzero) {
          if (literal[i] != '0') {
            seen_nonzero = true;
          } else {
            --magnitude;
          }
        }
      }
    }
    if (!seen_nonzero) {
      return false;  // zero with a huge exponent is still zero
    }
    std::int64_t exponent = 0;
    bool exponent_negative = false;
    if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
      ++i;
      if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
        exponent_negative = literal[i] == '-';
        ++i;
      }
      for (; i < literal.size(); ++i) {
        // Only digits remain here, as number() checked. Clamping at 1e9 keeps exponent * 10 within
        // int64.
        exponent = std::min<std::int64_t>(exponent * 10 + (literal[i] - '0'), 1'000'000'000);
      }
    }
    return magnitude + (exponent_negative ? -exponent : exponent) > 0;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
};

// The numbers beyond the 64-bit types, as written, in the binary slot of a free value.
Json kept_number(const std::string& literal, std::uint8_t subtype) {
  // The bytes are the literal's characters, so a literal such as "1e999" is written back unchanged
  // by Writer, which accepts only these two subtypes.
  return Json::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()), subtype);
}

// The store files' escaping: the quote, the backslash and the control characters; everything
// else, non-ASCII included, as it is.
std::expected<void, JsonError> write_string(std::string& out, std::string_view text) {
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(error("invalid UTF-8 in a text"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return {};
}

// One writer for both forms: indent < 0 is the compact line, otherwise that many blanks per
// level with "key": value members, as the library's pretty form has them.
class Writer {
 public:
  explicit Writer(int indent) : indent_(indent) {}

  // level is 0 for the top value and one more for each enclosing container, the same count that
  // Reader::open checks, so a container kMaxDepth levels deep is refused by both.
  std::expected<void, JsonError> write(const Json& value, int level) {
    switch (value.type()) {
      case Json::value_t::null:
        out_ += "null";
        return {};
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return {};
      case Json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        return {};
      case Json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        return {};
      case Json::value_t::number_float:
        // The library's shortest form that reads back as the same double ("1.0", "1e+20").
        out_ += value.dump();
        return {};
      case Json::value_t::string:
        return write_string(out_, value.get_ref<const std::string&>());
      case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        // Only the two kept-number subtypes pass, and their bytes are appended raw, without
        // quotes.
        if (!bytes.has_subtype() ||
            (bytes.subtype() != kBigIntegerSubtype && bytes.subtype() != kBigFloatSubtype)) {
          return std::unexpected(error("binary values are not JSON"));
        }
        out_.append(bytes.begin(), bytes.end());
        return {};
      }
      case Json::value_t::array:
        return container(value, level, '[', ']', [&](auto it) { return write(*it, level + 1); });
      case Json::value_t::object:
        return container(value, level, '{', '}', [&](auto it) -> std::expected<void, JsonError> {
          if (auto ok = write_string(out_, it.key()); !ok) {
            return ok;
          }
          out_ += indent_ < 0 ? ":" : ": ";
          return write(it.value(), level + 1);
        });
      case Json::value_t::discarded:
        break;
    }
    return std::unexpected(error("a discarded value cannot be written"));
  }

  // Moves the buffer out, so one Writer serves one dump.
  std::string take() { return std::move(out_); }

 private:
  template <class Each>
  std::expected<void, JsonError> container(const Json& value, int level, char open, char close,
                                           Each each) {
    // What the reader would refuse must not reach a file: the save would report success and
    // the next load would drop the whole store.
    if (static_cast<std::size_t>(level) >= kMaxDepth) {
      return std::unexpected(
          error("nesting deeper than " + std::to_string(kMaxDepth) + " levels cannot be written"));
    }
    out_ += open;
    // An empty container stays "[]" or "{}" with no line break, even in the indented form.
    if (value.empty()) {
      out_ += close;
      return {};
    }
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) {
        out_ += ',';
      }
      first = false;
      // Each element starts its own line at level + 1, and the closer returns to level. With
      // indent 2, [1,2] becomes "[\n  1,\n  2\n]"; in compact form it is "[1,2]".
      line(level + 1);
      if (auto ok = each(it); !ok) {
        return ok;
      }
    }
    line(level);
    out_ += close;
    return {};
  }

  // Does nothing in compact form.
  void line(int level) {
    if (indent_ >= 0) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(indent_ * level), ' ');
    }
  }

  int indent_;
  std::string out_;
};

// Builds the "invalid type" wording. For example, Unsigned 5 gives "integer `5`", and kinds
// without a value shown fall back to kind_name, so an array gives "sequence".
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

// Example: a Bool true read as a string gives "invalid type: boolean `true`, expected a string".
std::unexpected<JsonError> invalid_type(const Node& node, std::string_view expected) {
  return std::unexpected(
      error("invalid type: " + describe(node) + ", expected " + std::string(expected)));
}

std::expected<std::string, JsonError> dump(const Json& value, int indent) {
  Writer writer(indent);
  if (auto ok = writer.write(value, 0); !ok) {
    return std::unexpected(ok.error());
  }
  return writer.take();
}

// A member that is absent or null reads as none; any other value as `read` reads it.
template <class T, class Read>
std::expected<std::optional<T>, JsonError> absent_or_null_as_none(
    std::expected<const Node*, JsonError> found, Read read) {
  // A duplicate-key error from find passes through unchanged. A present, non-null value of the
  // wrong kind is still an error from read.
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

// Unsigned and Signed share one name, so messages do not tell the two apart.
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
    case Kind::BigFloat:
      return "floating point out of range";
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

namespace {

// Text starting with the three bytes tested here is refused with the reader's message for a bad
// first value. The UTF-8 check is done once, here, for the whole text.
std::expected<Node, JsonError> parse_bounded(std::string_view text, std::size_t max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(error("expected value at line 1 column 1"));
  }
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(error("stream did not contain valid UTF-8"));
  }
  return Reader(text, max_depth).document();
}

}  // namespace

std::expected<Node, JsonError> parse(std::string_view text) {
  return parse_bounded(text, kMaxDepth);
}

// Kept big numbers become binary values with their subtype, ready to be written back verbatim.
std::expected<Json, JsonError> parse_value(std::string_view text) {
  auto node = parse_bounded(text, kMaxValueDepth);
  if (!node) {
    return std::unexpected(node.error());
  }
  return to_json(*node);
}

// Counts container levels, capped at limit: a scalar gives 0, [] gives 1 and [[1]] gives 2. It
// stops scanning siblings once one reaches limit - 1. For example, with limit 2, [[[1]]] reports
// 2, not 3.
std::size_t nesting(const Json& value, std::size_t limit) {
  if (limit == 0 || !value.is_structured()) {
    return 0;
  }
  std::size_t deepest = 0;
  for (const Json& item : value) {
    deepest = std::max(deepest, nesting(item, limit - 1));
    if (deepest == limit - 1) {
      break;
    }
  }
  return deepest + 1;
}

std::optional<JsonError> check_value_depth(const Json& value, std::string_view what) {
  // Asking with kMaxValueDepth + 1 shows whether there is any excess level. Exactly kMaxValueDepth
  // container levels pass, matching what parse_value's reader accepts.
  if (nesting(value, kMaxValueDepth + 1) <= kMaxValueDepth) {
    return std::nullopt;
  }
  return error(std::string(what) + " nests deeper than " + std::to_string(kMaxValueDepth) +
               " levels");
}

// Object members are assigned by name, so a repeated key in the Node keeps its last value.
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
      return kept_number(node.string, kBigIntegerSubtype);
    case Node::Kind::BigFloat:
      return kept_number(node.string, kBigFloatSubtype);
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
  // Reached only for a kind outside the enumerators.
  return Json(nullptr);
}

// Integers compare by value across signed and unsigned, so int64 5 equals uint64 5 and a negative
// value equals only a negative one. A float equals only a float, so 1.0 and 1 differ. Arrays and
// objects apply this rule recursively, and every other type uses the library's ==.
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

// The shape text becomes the expected part of the error, for example "invalid type: sequence,
// expected struct AttachmentStore".
std::expected<ObjectReader, JsonError> ObjectReader::open(const Node& node,
                                                          std::string_view shape) {
  if (node.kind != Node::Kind::Object) {
    return invalid_type(node, shape);
  }
  return ObjectReader(node);
}

// Scans every member even after a match, so {"a":1,"a":2} fails with duplicate field `a` for key
// a. An absent key gives a null pointer. The pointer refers into the node and lives as long as the
// node does.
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

// Turns an absent key into missing field `key`; errors from find pass through unchanged.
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

// The fallback covers only an absent key. An explicit null fails with "invalid type: null,
// expected a boolean".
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

// An absent key gives a null pointer, but a present null is refused as "invalid type: null,
// expected a sequence", unlike optional_string, where null reads as none.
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

// The whole subtree is converted, so kept big numbers stay as binary values.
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

// Signed nodes come only from literals with a minus, so "-0" is refused here as integer `0`. A
// float such as 1.0 fails as invalid type.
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

// The pointer refers to the node's own vector and is valid only while the node lives.
std::expected<const std::vector<Node>*, JsonError> read_array(const Node& node) {
  if (node.kind != Node::Kind::Array) {
    return invalid_type(node, "a sequence");
  }
  return &node.items;
}

}  // namespace qel::jsonio
