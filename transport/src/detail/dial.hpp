#pragma once

// The policy of dialling a peer that has several addresses: all are tried, staggered, and the
// first handshake to complete wins; when none does, the most telling failure is reported.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "qel/transport/error.hpp"

namespace qel::transport::detail {

// The wait before the next address's attempt starts while earlier ones are still running.
inline constexpr std::chrono::milliseconds kDialStagger{50};

// The order in which to start the attempts: IPv6 first, then the families alternate, each family
// keeping the order it was given in; duplicates are dialled once.
std::vector<asio::ip::udp::endpoint> dial_order(const std::vector<asio::ip::udp::endpoint>& addrs);

// Why one attempt failed, ranked by what it tells about the peer.
struct DialFailure {
  enum class Kind {
    Local,        // nothing was sent: no socket for the family, a connection could not be made
    TimedOut,     // nothing came back
    Unreachable,  // the peer's host said nobody listens there
    Answered,     // the peer (or whoever answered) took part and refused or failed the handshake
  };
  Kind kind;
  std::string text;
  std::optional<PeerClose> peer_close = std::nullopt;  // the peer closed the attempt itself
};

// Keeps in `best` the more telling of `best` and `next`; on a tie the earlier one stays.
void keep_most_telling(std::optional<DialFailure>& best, DialFailure next);

}  // namespace qel::transport::detail
