#pragma once

// Small text helpers shared by every layer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Removes leading and trailing Unicode White_Space characters. Expects valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// Two lower-case hex digits per byte, high half first, no separator.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The value of one hex digit of either case, or -1 for any other character.
int hex_digit(char c);

// Two hex digits of either case per byte; none for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// A quoted, escaped form of a text for debug output: "tandrove", "a\"b", "line\n", "\u{1b}".
std::string debug_quote(std::string_view text);

}  // namespace qel::platform
