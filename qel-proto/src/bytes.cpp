/*
 * Formats ShortRead, the error of a read past the end, from the byte count wanted and the count
 * left.
 */
#include "qel/proto/bytes.hpp"

namespace qel::bytes {

std::string ShortRead::display() const {
  return "short read: wanted " + std::to_string(wanted) + " bytes, " + std::to_string(left) +
         " left";
}

std::string ShortRead::debug() const {
  return "ShortRead { wanted: " + std::to_string(wanted) + ", left: " + std::to_string(left) + " }";
}

}  // namespace qel::bytes
