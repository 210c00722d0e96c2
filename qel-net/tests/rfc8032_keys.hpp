#pragma once

#include "qel/proto/identity.hpp"
#include "qel/testing/bytes.hpp"

namespace qel::testing {

// The public keys of RFC 8032 section 7.1, tests 1 and 2: two peers whose keys are written down
// outside this code, for vectors worked out independently of it.
inline identity::PublicKey rfc8032_key_1() {
  return *identity::PublicKey::from_bytes(
      array_from_hex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
}
inline identity::PublicKey rfc8032_key_2() {
  return *identity::PublicKey::from_bytes(
      array_from_hex<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
}

}  // namespace qel::testing
