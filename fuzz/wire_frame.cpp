// Pairing frame bodies: decoding never fails unsafely, and a decoded frame encodes to bytes that
// decode to the same frame and encode again to the same bytes.

#include "fuzz_common.hpp"
#include "qel/net/pairing/wire_codec.hpp"

QEL_FUZZ_TARGET(wire_frame) {
  using namespace qel;
  const auto frame = wire::decode_frame(data);
  if (!frame) {
    QEL_FUZZ_CHECK(!frame.error().display().empty());
    return;
  }
  const wire::Bytes encoded = wire::encode_frame(*frame);
  // Trailing bytes are dropped; only a Seed without lists grows, by its two zero counts.
  QEL_FUZZ_CHECK(encoded.size() <= data.size() + 8);
  const auto again = wire::decode_frame(encoded);
  QEL_FUZZ_CHECK(again.has_value());
  QEL_FUZZ_CHECK(*again == *frame);
  QEL_FUZZ_CHECK(wire::encode_frame(*again) == encoded);
}
