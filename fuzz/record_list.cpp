// Key record lists of mesh admission: the decoder refuses trailing bytes, so an accepted list is
// exactly the encoding of what it returned.

#include "fuzz_common.hpp"
#include "qel/daemon/seedproofx.hpp"

QEL_FUZZ_TARGET(record_list) {
  using namespace qel;
  const auto records = seedproofx::decode_record_list(data);
  if (!records) {
    return;
  }
  const auto encoded = seedproofx::encode_record_list(*records);
  QEL_FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), data.begin(), data.end()));
  const auto again = seedproofx::decode_record_list(encoded);
  QEL_FUZZ_CHECK(again.has_value());
  QEL_FUZZ_CHECK(*again == *records);
}
