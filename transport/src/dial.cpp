/*
 * Orders a peer's addresses for dialling, and picks which failure of several dial attempts to
 * report.
 */
#include "detail/dial.hpp"

#include <algorithm>

namespace qel::transport::detail {

std::vector<asio::ip::udp::endpoint> dial_order(const std::vector<asio::ip::udp::endpoint>& addrs) {
  std::vector<asio::ip::udp::endpoint> v6, v4;
  for (const auto& a : addrs) {
    auto& family = a.address().is_v6() ? v6 : v4;
    if (std::find(family.begin(), family.end(), a) == family.end())
      family.push_back(a);
  }
  std::vector<asio::ip::udp::endpoint> out;
  out.reserve(v6.size() + v4.size());
  // Families alternate with IPv6 first, and repeats within a family are dropped: [a6, b4, a6, c4,
  // d6] gives [a6, b4, d6, c4].
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size())
      out.push_back(v6[i]);
    if (i < v4.size())
      out.push_back(v4[i]);
  }
  return out;
}

void keep_most_telling(std::optional<DialFailure>& best, DialFailure next) {
  // A tie keeps the earlier failure.
  if (!best || next.kind > best->kind)
    best = std::move(next);
}

}  // namespace qel::transport::detail
