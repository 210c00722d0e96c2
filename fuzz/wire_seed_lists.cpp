// The Seed frame's member and tombstone lists on their own, from the reader's first byte: a
// failure leaves nothing behind, a success re-encodes inside a Seed frame to the same lists.

#include "fuzz_common.hpp"
#include "qel/net/pairing/wire_codec.hpp"

QEL_FUZZ_TARGET(wire_seed_lists) {
  using namespace qel;
  wire::FrameReader reader(data);
  const auto lists = wire::decode_seed_lists(reader);
  QEL_FUZZ_CHECK(reader.position() <= data.size());
  if (!lists) {
    return;
  }
  const wire::Bytes frame =
      wire::encode_seed(wire::SeedBytes{}, 7, lists->members, lists->tombstones);
  const auto decoded = wire::decode_frame(frame);
  QEL_FUZZ_CHECK(decoded.has_value());
  const auto* seed = decoded->get_if<wire::Seed>();
  QEL_FUZZ_CHECK(seed != nullptr);
  QEL_FUZZ_CHECK(seed->epoch == 7);
  QEL_FUZZ_CHECK(seed->members == lists->members);
  QEL_FUZZ_CHECK(seed->tombstones == lists->tombstones);
}
