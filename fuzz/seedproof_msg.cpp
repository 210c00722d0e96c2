// Seed-proof messages: the decoder refuses trailing bytes, so a message it accepts must be the
// exact encoding of what it returned.

#include "fuzz_common.hpp"
#include "qel/net/mesh/seedproof.hpp"

QEL_FUZZ_TARGET(seedproof_msg) {
  using namespace qel;
  const auto msg = seedproof::SeedProofMsg::decode(data);
  if (!msg) {
    return;
  }
  if (const auto* proofs = std::get_if<seedproof::SeedProofMsg::Proofs>(&msg->body)) {
    QEL_FUZZ_CHECK(proofs->entries.size() <= seedproof::MAX_PROOF_ENTRIES);
  }
  const auto encoded = msg->encode();
  QEL_FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), data.begin(), data.end()));
  const auto again = seedproof::SeedProofMsg::decode(encoded);
  QEL_FUZZ_CHECK(again.has_value());
  QEL_FUZZ_CHECK(*again == *msg);
}
