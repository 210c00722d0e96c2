// roster.json as the strict reader meets it.

#include "qel/store/roster.hpp"
#include "store_roundtrip.hpp"

QEL_FUZZ_TARGET(roster_store) {
  qel::fuzz::check_store_roundtrip<qel::roster::RosterStore>(data);
}
