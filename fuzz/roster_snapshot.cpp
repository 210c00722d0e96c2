// Roster snapshots of mesh admission: decode, encode, decode gives the same snapshot.

#include "fuzz_common.hpp"
#include "qel/daemon/seedproofx.hpp"

QEL_FUZZ_TARGET(roster_snapshot) {
  using namespace qel;
  const auto snapshot = seedproofx::decode_roster_snapshot(data);
  if (!snapshot) {
    return;
  }
  const auto encoded = seedproofx::encode_roster_snapshot(snapshot->members, snapshot->tombstones);
  const auto again = seedproofx::decode_roster_snapshot(encoded);
  QEL_FUZZ_CHECK(again.has_value());
  QEL_FUZZ_CHECK(*again == *snapshot);
  QEL_FUZZ_CHECK(seedproofx::encode_roster_snapshot(again->members, again->tombstones) == encoded);
}
