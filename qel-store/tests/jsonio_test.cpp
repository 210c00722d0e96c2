/*
 * Tests the JSON layer. parse turns text into a Node tree that keeps repeated keys and how each
 * number was written, ObjectReader reads typed fields from it with fixed error texts, and
 * parse_value yields a free Json value. to_compact and to_pretty write values back and return
 * errors instead of throwing, and json_equal compares values. Reading and writing share the
 * kMaxDepth bound of 128 levels, while free values use the smaller kMaxValueDepth of 32.
 */
#include "qel/store/jsonio.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::jsonio {
namespace {

// Depth n gives n opening brackets, then n closing ones, so 3 gives "[[[]]]", which is three
// levels of arrays.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each level wraps the next in {"a": ...}, so depth 2 gives {"a": {"a": 1}}, which is two levels
// of objects.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text += "{\"a\": ";
  }
  return text + "1" + std::string(depth, '}');
}

// The reader takes exactly one value with only JSON whitespace around it. Arrays and objects count
// alike toward the 128-level bound, and 100000 levels are refused just like 129. Numbers too large
// for a double still parse.
TEST(JsonRead, AcceptsOneValueWithWhitespaceAndRefusesEverythingElse) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The std::string forms with an explicit length keep the embedded NUL byte in the text instead
  // of ending the literal there.
  const Case cases[] = {
      {"object with whitespace around", " \t\r\n{\"a\": 1}\n ", true},
      {"bare scalar", "42", true},
      {"depth 128", nested_arrays(128), true},
      {"depth 129", nested_arrays(129), false},
      {"objects 128 deep", nested_objects(128), true},
      {"objects 129 deep", nested_objects(129), false},
      {"arrays 100000 deep", nested_arrays(100000), false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"trailing garbage", "{} x", false},
      {"two values", "{} {}", false},
      {"empty text", "", false},
      {"only whitespace", "  ", false},
      {"invalid UTF-8 inside a string", "{\"a\": \"\xff\"}", false},
      {"overlong UTF-8 inside a string", "{\"a\": \"\xc0\xaf\"}", false},
      {"lone surrogate escape", "{\"a\": \"\\ud800\"}", false},
      {"comment", "{} // no", false},
      {"trailing comma", "[1,]", false},
      {"number overflowing a double is still JSON", "1e400", true},
      {"400-digit integer is still JSON", std::string(400, '7'), true},
      {"NUL byte after the value", std::string("{}\0", 3), false},
      {"NUL byte and more after the value", std::string("{\"a\": 1}\0{\"b\": 2}", 17), false},
      {"NUL byte as whitespace", std::string("[1,\0 2]", 7), false},
      {"raw control character in a string", "\"a\tb\"", false},
      {"escaped NUL in a string", "\"a\\u0000b\"", true},
      {"surrogate pair escape", "\"\\ud83d\\ude00\"", true},
      {"leading zero", "01", false},
      {"minus without digits", "-", false},
      {"fraction without digits", "1.", false},
      {"exponent without digits", "1e+", false},
      {"plus sign", "+1", false},
      {"single quotes", "'a'", false},
      {"unquoted key", "{a: 1}", false},
      {"missing colon", "{\"a\" 1}", false},
      {"unclosed array", "[1, 2", false},
      {"unclosed string", "\"abc", false},
      {"bad escape", "\"\\x\"", false},
      {"truncated literal", "tru", false},
      {"non-breaking space is not JSON whitespace", "\xC2\xA0{}", false},
  };
  // Only acceptance is checked here, and the error texts are checked in later tests.
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.what;
  }
}

// Every member stays in the order written, the repeated "b" included. Each number is tagged by its
// spelling: 1 is Unsigned, 1.0 and 1e2 are Float, -3 is Signed, and 2^64 is BigInteger because it
// exceeds u64.
TEST(JsonRead, KeepsRepeatedKeysAndHowNumbersWereWritten) {
  const auto node = parse(R"({"b": 1, "a": 1.0, "b": -3, "c": 18446744073709551616, "d": 1e2})");
  ASSERT_TRUE(node.has_value()) << node.error().text;
  ASSERT_EQ(node->members.size(), 5u);
  EXPECT_EQ(node->members[0].first, "b");
  EXPECT_EQ(node->members[0].second.kind, Node::Kind::Unsigned);
  EXPECT_EQ(node->members[1].second.kind, Node::Kind::Float);
  EXPECT_EQ(node->members[2].second.kind, Node::Kind::Signed);
  EXPECT_EQ(node->members[3].second.kind, Node::Kind::BigInteger);
  EXPECT_EQ(node->members[4].second.kind, Node::Kind::Float);

  // As a free value the later "b" wins, in the first one's place; an integer beyond 64 bits
  // stays that integer, digit for digit.
  const Json value = to_json(*node);
  // The object keeps four members, with the later "b" value -3 in the first "b"'s slot. 1e2 is a
  // Float, so it is written back as 100.0.
  EXPECT_EQ(to_compact(value).value(), R"({"b":-3,"a":1.0,"c":18446744073709551616,"d":100.0})");
}

// Valid JSON under a key the format does not know is skipped, whatever its numbers; in a free
// value, numbers beyond the 64-bit types come back exactly as written, kind included.
TEST(JsonRead, NumbersBeyondTheMachineTypesAreSkippedOrKeptAsWritten) {
  // A minus sign and 400 nines lie beyond any 64-bit integer, so this literal must read as
  // BigInteger.
  const std::string huge_integer = "-" + std::string(400, '9');
  struct Case {
    std::string literal;
    Node::Kind kind;
  };
  // 2^64 is one past the u64 maximum and -2^63-1 is one below the i64 minimum, so both read as
  // BigInteger. Exponents beyond the double's range read as BigFloat.
  const Case cases[] = {
      {"18446744073709551616", Node::Kind::BigInteger},
      {"-9223372036854775809", Node::Kind::BigInteger},
      {huge_integer, Node::Kind::BigInteger},
      {"1e400", Node::Kind::BigFloat},
      {"-1.5E+400", Node::Kind::BigFloat},
      {"123456789e999999999999999999999", Node::Kind::BigFloat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    // The big literal sits under "zz", which the reader never asks for, so opening the object and
    // reading "n" must still succeed.
    const auto node = parse(R"({"zz": )" + c.literal + R"(, "n": 5, "s": "x"})");
    ASSERT_TRUE(node.has_value()) << node.error().text;
    EXPECT_EQ(node->members[0].second.kind, c.kind);
    // "struct Thing" is the name that type errors use for the object, as a later case shows with
    // the sequence message.
    auto obj = ObjectReader::open(*node, "struct Thing");
    ASSERT_TRUE(obj.has_value());
    EXPECT_EQ(obj->required_u64("n").value(), 5u);

    // The literal comes back unchanged through both writers and compares equal to a second parse
    // of itself.
    const Json value = parse_value("[" + c.literal + ", 1]").value();
    EXPECT_EQ(to_compact(value).value(), "[" + c.literal + ",1]");
    EXPECT_EQ(to_pretty(value).value(), "[\n  " + c.literal + ",\n  1\n]");
    EXPECT_TRUE(json_equal(value, parse_value("[" + c.literal + ", 1]").value()));
  }
  // Too small for a double reads as zero; a zero with a huge exponent is zero.
  EXPECT_EQ(to_compact(parse_value("[1e-400, 0e999999]").value()).value(), "[0.0,0.0]");
  // An integer is never equal to a float, however far out both are.
  EXPECT_FALSE(json_equal(parse_value("18446744073709551616").value(),
                          parse_value("1.8446744073709552e+19").value()));
  // These two integers differ only in their last digit and both lie past 2^64. As doubles they
  // would be equal, so big integers must compare digit for digit.
  EXPECT_FALSE(json_equal(parse_value("18446744073709551616").value(),
                          parse_value("18446744073709551617").value()));
  // A binary value made in code is no JSON.
  EXPECT_FALSE(to_compact(Json::binary({1, 2})).has_value());
}

// The checks run in order: open, then "n", then "s", and the first failure gives the message.
// Unknown keys are skipped even when repeated. 18446744073709551615 is the u64 maximum and fits,
// while one more is out of range. 1.0 and 1e0 are floats even though their values are whole.
TEST(JsonRead, ObjectReaderReportsMissingDuplicateAndMistypedFields) {
  struct Case {
    const char* text;
    std::string error;  // empty: the read succeeds
  };
  const Case cases[] = {
      {R"({"n": 5, "s": "x"})", ""},
      {R"({"n": 5, "s": "x", "other": [1, {"deep": null}]})", ""},
      {R"({"s": "x"})", "missing field `n`"},
      {R"({"n": 5, "n": 6, "s": "x"})", "duplicate field `n`"},
      {R"({"n": 5, "s": "x", "other": 1, "other": 2})", ""},  // unknown keys are not checked
      {R"({"n": 1.0, "s": "x"})", "invalid type: floating point, expected u64"},
      {R"({"n": 1e0, "s": "x"})", "invalid type: floating point, expected u64"},
      {R"({"n": -1, "s": "x"})", "invalid value: integer `-1`, expected u64"},
      {R"({"n": 18446744073709551616, "s": "x"})", "number out of range, expected u64"},
      {R"({"n": 18446744073709551615, "s": "x"})", ""},
      {R"({"n": "5", "s": "x"})", "invalid type: string \"5\", expected u64"},
      {R"({"n": null, "s": "x"})", "invalid type: null, expected u64"},
      {R"({"n": 5, "s": null})", "invalid type: null, expected a string"},
      {R"([5, "x"])", "invalid type: sequence, expected struct Thing"},
  };
  // got stays empty only when opening the object and both field reads succeed.
  for (const Case& c : cases) {
    const auto node = parse(c.text);
    ASSERT_TRUE(node.has_value()) << c.text;
    std::string got;
    auto obj = ObjectReader::open(*node, "struct Thing");
    if (!obj) {
      got = obj.error().text;
    } else if (auto n = obj->required_u64("n"); !n) {
      got = n.error().text;
    } else if (auto s = obj->required_string("s"); !s) {
      got = s.error().text;
    }
    EXPECT_EQ(got, c.error) << c.text;
  }
}

// The optional readers treat null the same as a missing key and return nullopt. bool_or falls back
// to its default only for a missing key, and optional_array also rejects null.
TEST(JsonRead, OptionalFieldsTakeNullAsAbsent) {
  const auto node = parse(R"({"s": null, "u": null, "v": null, "b": true})");
  ASSERT_TRUE(node.has_value());
  auto obj = ObjectReader::open(*node, "struct Thing");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->optional_string("s").value(), std::nullopt);
  EXPECT_EQ(obj->optional_string("missing").value(), std::nullopt);
  EXPECT_EQ(obj->optional_u64("u").value(), std::nullopt);
  EXPECT_EQ(obj->optional_value("v").value(), std::nullopt);
  EXPECT_TRUE(obj->bool_or("b", false).value());
  EXPECT_FALSE(obj->bool_or("missing", false).value());
  EXPECT_FALSE(obj->bool_or("s", false).has_value());  // null is no boolean
  EXPECT_FALSE(obj->optional_array("s").has_value());  // nor a sequence
}

// The pretty form indents by two spaces and puts ": " after each key. It writes empty containers
// as [] and {} and keeps members in insertion order, so "z" comes before "a". A float keeps its
// ".0", there is no trailing newline, and only the quote, the backslash and control bytes below
// 0x20 are escaped.
TEST(JsonWrite, PrettyFormMatchesTheStoreFilesByteForByte) {
  Json doc = Json::object();
  doc["empty_list"] = Json::array();
  doc["empty_map"] = Json::object();
  doc["list"] = Json::array({1, "two", true, nullptr});
  doc["nested"] = Json::object();
  doc["nested"]["z"] = std::uint64_t{18446744073709551615u};
  doc["nested"]["a"] = Json::array({Json::object()});
  doc["float"] = 1.0;
  doc["escapes"] = std::string("q\" b\\ \b\t\n\f\r \x01\x1f \x7f \xc3\xa9 \xe2\x82\xac /");
  const std::string expected =
      "{\n"
      "  \"empty_list\": [],\n"
      "  \"empty_map\": {},\n"
      "  \"list\": [\n"
      "    1,\n"
      "    \"two\",\n"
      "    true,\n"
      "    null\n"
      "  ],\n"
      "  \"nested\": {\n"
      "    \"z\": 18446744073709551615,\n"
      "    \"a\": [\n"
      "      {}\n"
      "    ]\n"
      "  },\n"
      "  \"float\": 1.0,\n"
      "  \"escapes\": \"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f \xc3\xa9 \xe2\x82\xac /\"\n"
      "}";
  const auto text = to_pretty(doc);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, expected);
  // The compact form has no whitespace at all between tokens.
  EXPECT_EQ(to_compact(doc["list"]).value(), R"([1,"two",true,null])");
}

// The writers report invalid UTF-8 in a value or a key as an error result. "\xc3" on its own is a
// cut-off two-byte sequence.
TEST(JsonWrite, InvalidUtf8IsAnErrorNotAnException) {
  Json doc = Json::object();
  doc["bad"] = std::string("\xff\xfe");
  EXPECT_FALSE(to_pretty(doc).has_value());
  EXPECT_FALSE(to_compact(doc).has_value());
  Json key_doc = Json::object();
  key_doc[std::string("k\xc3")] = 1;
  EXPECT_FALSE(to_pretty(key_doc).has_value());
}

// Member order in objects is ignored, but array order is not. An integer never equals a float,
// while 1.5 and 15e-1 are the same double and so are equal. -1 and the u64 maximum stay distinct.
// Each pair is checked in both directions to show the comparison is symmetric.
TEST(JsonEqual, IgnoresMemberOrderButNotNumberKinds) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"x": 1, "y": [1, 2]})", R"({"y": [1, 2], "x": 1})", true},
      {R"("\u00e9\ud83d\ude00")", "\"\u00e9\U0001F600\"", true},
      {R"({"x": 1})", R"({"x": 1.0})", false},
      {"1.0", "1.0", true},
      {"1.5", "15e-1", true},
      {"-1", "-1", true},
      {"-1", "18446744073709551615", false},
      {"[1, 2]", "[2, 1]", false},
      {R"({"x": 1})", R"({"x": 1, "y": 2})", false},
      {R"({"x": {"a": 1, "b": 2}})", R"({"x": {"b": 2, "a": 1}})", true},
      {"null", "false", false},
      {R"("a")", R"("a")", true},
      {"0", "false", false},
  };
  for (const Case& c : cases) {
    const Json a = parse_value(c.a).value();
    const Json b = parse_value(c.b).value();
    EXPECT_EQ(json_equal(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
  // Built in code rather than read: a signed 5 still equals an unsigned 5.
  EXPECT_TRUE(json_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
}

// Builds the given number of nested empty arrays: 1 gives [] and 3 gives [[[]]], which matches
// nested_arrays written compactly. A value of 0 also gives [], because the loop does not run.
Json nested_json(std::size_t levels) {
  Json value = Json::array();
  for (std::size_t i = 1; i < levels; ++i) {
    value = Json::array({std::move(value)});
  }
  return value;
}

// The reader and the writers share one bound, so nothing is written that cannot be read back;
// free values, as peers send them, have a much smaller one.
TEST(JsonDepth, ReaderAndWritersShareOneBoundAndPeerValuesASmallerOne) {
  // 128 levels parse, and the error places the 129th bracket at column 129, where it opens.
  EXPECT_TRUE(parse(nested_arrays(kMaxDepth)).has_value());
  const auto too_deep = parse(nested_arrays(kMaxDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text, "nesting deeper than 128 levels at line 1 column 129");

  // The writers accept exactly kMaxDepth levels. An object holding 128 nested arrays is 129
  // levels, so to_pretty refuses it with the same message as compact output of 129 arrays.
  EXPECT_EQ(to_compact(nested_json(kMaxDepth)).value(), nested_arrays(kMaxDepth));
  EXPECT_TRUE(to_pretty(nested_json(kMaxDepth)).has_value());
  for (const auto& written :
       {to_compact(nested_json(kMaxDepth + 1)), to_pretty(Json{{"a", nested_json(kMaxDepth)}})}) {
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text, "nesting deeper than 128 levels cannot be written");
  }

  // parse_value applies the smaller kMaxValueDepth bound, which is 32 according to the message
  // checked below.
  EXPECT_TRUE(parse_value(nested_arrays(kMaxValueDepth)).has_value());
  EXPECT_FALSE(parse_value(nested_arrays(kMaxValueDepth + 1)).has_value());

  struct Case {
    Json value;
    std::size_t levels;
  };
  // nesting counts containers: a scalar is 0, an empty array or object is 1, and an object holding
  // an array that holds an object is 3.
  const Case cases[] = {
      {Json(1), 0},
      {Json::array(), 1},
      {Json::object(), 1},
      {Json{{"a", 1}, {"b", Json::array({Json::object()})}}, 3},
      {nested_json(kMaxValueDepth), kMaxValueDepth},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nesting(c.value), c.levels) << c.value.dump();
  }
  // Measuring stops past the limit, however deep the value.
  EXPECT_EQ(nesting(nested_json(5000), 40), 40u);
  // check_value_depth gives nothing for a value at exactly kMaxValueDepth. One level deeper, it
  // gives an error whose text starts with the label passed in.
  EXPECT_FALSE(check_value_depth(nested_json(kMaxValueDepth), "address").has_value());
  EXPECT_EQ(check_value_depth(nested_json(kMaxValueDepth + 1), "address")->text,
            "address nests deeper than 32 levels");
}

}  // namespace
}  // namespace qel::jsonio
