// subnet.json as the strict reader meets it.

#include "qel/store/subnet.hpp"
#include "store_roundtrip.hpp"

QEL_FUZZ_TARGET(subnet_store) {
  qel::fuzz::check_store_roundtrip<qel::subnet::SubnetStore>(data);
}
