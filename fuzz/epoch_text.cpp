// The epoch file's text. A number it accepts reads back the same in its plain, signed and
// line-ended forms; a text of only ASCII digits within range is always accepted.

#include <charconv>
#include <string>

#include "fuzz_common.hpp"
#include "qel/store/roster.hpp"

QEL_FUZZ_TARGET(epoch_text) {
  using namespace qel;
  const std::string_view text = fuzz::as_text(data);
  const auto value = roster::parse_epoch_text(text);
  if (value) {
    const std::string plain = std::to_string(*value);
    QEL_FUZZ_CHECK(roster::parse_epoch_text(plain) == value);
    QEL_FUZZ_CHECK(roster::parse_epoch_text("+" + plain + "\r\n") == value);
    QEL_FUZZ_CHECK(roster::parse_epoch_text(" \t" + plain) == value);
    QEL_FUZZ_CHECK(roster::parse_epoch_text("-" + plain) == std::nullopt);
  }
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t expected = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
    if (ec == std::errc{} && end == text.data() + text.size()) {
      QEL_FUZZ_CHECK(value == expected);
    } else {
      QEL_FUZZ_CHECK(!value.has_value());
    }
  }
}
