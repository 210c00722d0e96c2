#include "detail/admission.hpp"

#include <algorithm>

#include <sodium.h>

#include <ngtcp2/ngtcp2_crypto.h>

namespace qel::transport::detail {

void AddressCounts::add(const asio::ip::address& a) {
  auto& n = counts_[a];
  reorder(a, n, n + 1);
  ++n;
  ++total_;
}

bool AddressCounts::remove(const asio::ip::address& a) {
  auto it = counts_.find(a);
  if (it == counts_.end())
    return false;
  reorder(a, it->second, it->second - 1);
  if (--it->second == 0)
    counts_.erase(it);
  --total_;
  return true;
}

void AddressCounts::reorder(const asio::ip::address& a, std::size_t from, std::size_t to) {
  if (from > 0)
    by_count_.erase({from, a});
  if (to > 0)
    by_count_.insert({to, a});
}

std::size_t AddressCounts::of(const asio::ip::address& a) const {
  auto it = counts_.find(a);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<asio::ip::address> AddressCounts::heaviest() const {
  if (by_count_.empty())
    return std::nullopt;
  return by_count_.rbegin()->second;
}

asio::ip::address source_of(const asio::ip::address& from) {
  if (from.is_v4())
    return from;
  const auto v6 = from.to_v6();
  if (v6.is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  if (v6.is_loopback() || v6.is_link_local())
    return from;
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

HandshakeAdmission::Verdict HandshakeAdmission::decide(const asio::ip::address& from,
                                                       bool validated) const {
  const std::size_t own = in_progress_from(from);
  const bool full = in_progress() >= limits_.total;
  // A full endpoint makes room for a source that holds fewer than the heaviest, by forgetting one
  // of the heaviest's handshakes: however few the sources of a flood, each one then holds no more
  // than a newcomer can take from, and an honest peer gets in. The heaviest source itself, and one
  // that would come level with it, waits for a place to come free as before; that also keeps two
  // sources from taking places back and forth.
  if (full && own + 1 >= by_source_.most())
    return Verdict::Drop;
  // Under pressure, state is kept only for peers that showed they receive at their address, so
  // a sender of forged or throw-away Initials costs one stateless answer each.
  if (!validated && (full || in_progress() >= limits_.retry_above))
    return Verdict::Retry;
  // A sender on this machine is no remote source to keep from crowding others out (it could
  // starve us by other means anyway); only the endpoint's cap bounds it.
  if (!from.is_loopback() && own >= limits_.per_source)
    return Verdict::Drop;
  return full ? Verdict::Displace : Verdict::Admit;
}

void HandshakeAdmission::started(const asio::ip::address& from) {
  by_source_.add(source_of(from));
  if (under_pressure())
    pressured_ = true;
}

bool HandshakeAdmission::ended(const asio::ip::address& from) {
  if (!by_source_.remove(source_of(from)))
    return false;
  if (in_progress() > 0 || !pressured_)
    return false;
  pressured_ = false;
  return true;
}

std::size_t HandshakeAdmission::in_progress_from(const asio::ip::address& from) const {
  return by_source_.of(source_of(from));
}

RetryTokens::RetryTokens() {
  randombytes_buf(secret_.data(), secret_.size());
}

Bytes RetryTokens::retry_packet(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from,
                                std::size_t cid_len, ngtcp2_tstamp now) const {
  ngtcp2_cid scid;
  scid.datalen = cid_len;
  randombytes_buf(scid.data, cid_len);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token, secret_.data(), secret_.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
      static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, now);
  if (tokenlen < 0)
    return {};
  Bytes out(256);
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                     token, static_cast<std::size_t>(tokenlen));
  if (n < 0)
    return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool RetryTokens::carries_retry_token(const ngtcp2_pkt_hd& hd) {
  return hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::optional<ngtcp2_cid> RetryTokens::verify(const ngtcp2_pkt_hd& hd,
                                              const asio::ip::udp::endpoint& from,
                                              ngtcp2_tstamp now) const {
  if (!carries_retry_token(hd))
    return std::nullopt;
  ngtcp2_cid odcid;
  if (ngtcp2_crypto_verify_retry_token(
          &odcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(), hd.version,
          reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
          static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, kLifetimeNs, now) != 0) {
    return std::nullopt;
  }
  return odcid;
}

}  // namespace qel::transport::detail
