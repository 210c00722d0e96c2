/*
 * Gives every error kind a fixed name, and formats an error for debugging as that name with its
 * text in quotes, such as Bind("no bind addresses").
 */
#include "qel/transport/error.hpp"

namespace qel::transport {

const char* kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Bind:
      return "Bind";
    case Error::Kind::Connect:
      return "Connect";
    case Error::Kind::ConnectionLost:
      return "ConnectionLost";
    case Error::Kind::Reset:
      return "Reset";
    case Error::Kind::Stopped:
      return "Stopped";
    case Error::Kind::FinishedEarly:
      return "FinishedEarly";
    case Error::Kind::TooLong:
      return "TooLong";
    case Error::Kind::Closed:
      return "Closed";
    case Error::Kind::InvalidArgument:
      return "InvalidArgument";
  }
  // Reached only for a value outside the named kinds, such as one cast from an integer.
  return "Unknown";
}

std::string Error::debug() const {
  return std::string(kind_name(kind)) + "(\"" + text + "\")";
}

}  // namespace qel::transport
