// peer-addrs.json as the strict reader meets it.

#include "qel/store/peeraddrs.hpp"
#include "store_roundtrip.hpp"

QEL_FUZZ_TARGET(peer_addrs_store) {
  qel::fuzz::check_store_roundtrip<qel::peeraddrs::PeerAddrStore>(data);
}
