// The endpoint address JSON form as it arrives in files and from peers: text to address, back to
// JSON and to text, and read again gives the same address and the same text.

#include "fuzz_common.hpp"
#include "qel/net/endpoint.hpp"

QEL_FUZZ_TARGET(endpoint_addr_json) {
  using namespace qel;
  const auto json = jsonio::parse_value(fuzz::as_text(data));
  if (!json) {
    return;
  }
  const auto addr = endpoint::addr_from_json(*json);
  if (!addr) {
    QEL_FUZZ_CHECK(!addr.error().text.empty());
    return;
  }
  const jsonio::Json written = endpoint::addr_to_json(*addr);
  const auto text = jsonio::to_compact(written);
  QEL_FUZZ_CHECK(text.has_value());
  const auto reread = jsonio::parse_value(*text);
  QEL_FUZZ_CHECK(reread.has_value());
  const auto again = endpoint::addr_from_json(*reread);
  QEL_FUZZ_CHECK(again.has_value());
  QEL_FUZZ_CHECK(*again == *addr);
  const auto text_again = jsonio::to_compact(endpoint::addr_to_json(*again));
  QEL_FUZZ_CHECK(text_again.has_value() && *text_again == *text);
}
