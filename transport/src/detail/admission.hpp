#pragma once

// Admission of new incoming handshakes: how many an endpoint holds for peers that have not
// finished theirs, and the Retry tokens by which a peer proves it receives at its address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <ngtcp2/ngtcp2.h>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "qel/transport/addr.hpp"

namespace qel::transport::detail {

// How many of something each address holds, and their sum: the handshakes in progress by
// source, the connections peers hold with us by address.
class AddressCounts {
 public:
  void add(const asio::ip::address& a);
  // False when `a` held none.
  bool remove(const asio::ip::address& a);

  std::size_t of(const asio::ip::address& a) const;
  std::size_t total() const { return total_; }
  // The most that one address holds; 0 when none holds any.
  std::size_t most() const { return by_count_.empty() ? 0 : by_count_.rbegin()->first; }
  // An address that holds most(); of several, the same one until the counts change.
  std::optional<asio::ip::address> heaviest() const;

 private:
  void reorder(const asio::ip::address& a, std::size_t from, std::size_t to);

  std::map<asio::ip::address, std::size_t> counts_;
  // The same counts, ordered by size, so the heaviest is found at once under a flood.
  std::set<std::pair<std::size_t, asio::ip::address>> by_count_;
  std::size_t total_ = 0;
};

// The sender an incoming handshake is counted against. An IPv4 address is one. An IPv6 address
// counts with the rest of its /64: that is one link's network, in which a machine takes what
// addresses it likes, and a machine routed a prefix of its own receives at every address in it
// (a Retry token proves nothing about which one it is); one address per handshake would slip
// every per-source bound. Link-local addresses, which every machine on a link has under the same
// /64, are kept whole, as are loopback ones; an IPv4-mapped address is its IPv4 address.
asio::ip::address source_of(const asio::ip::address& from);

// Bounds on the handshakes in progress on one endpoint (accepted Initials whose handshake has
// neither completed nor been given up and forgotten).
struct AdmissionLimits {
  // With more than this many in progress, a peer must first prove its address with a Retry token.
  std::size_t retry_above = 16;
  // In progress from one source (see source_of), validated or not; loopback senders are not held
  // to it. Room for many peers behind one NAT address handshaking at once. What keeps a few
  // sources from locking everyone else out of a full endpoint is not this bound (eight sources
  // reach the total) but the places a full endpoint gives lighter sources (see decide).
  std::size_t per_source = 32;
  // In progress on the endpoint.
  std::size_t total = 256;
};

// Counts handshakes in progress, in total and per source, and decides on new ones.
class HandshakeAdmission {
 public:
  // Admit; Displace: admit in the place of the oldest handshake in progress from
  // heaviest_source(), which is forgotten; Retry: answer with a Retry packet and keep nothing;
  // Drop: ignore the Initial (the client sends it again).
  enum class Verdict { Admit, Displace, Retry, Drop };

  explicit HandshakeAdmission(AdmissionLimits limits = {}) : limits_(limits) {}

  // What to do with a new Initial from `from`; `validated` when it carried a valid Retry token.
  Verdict decide(const asio::ip::address& from, bool validated) const;
  void started(const asio::ip::address& from);
  // True when this was the last handshake in progress after a spell of pressure: the memory the
  // spell took can go back to the system.
  bool ended(const asio::ip::address& from);

  std::size_t in_progress() const { return by_source_.total(); }
  std::size_t in_progress_from(const asio::ip::address& from) const;
  // The source whose oldest handshake gives way on a Displace verdict: one that holds the most.
  std::optional<asio::ip::address> heaviest_source() const { return by_source_.heaviest(); }
  // More handshakes in progress than an unvalidated peer may add to.
  bool under_pressure() const { return in_progress() >= limits_.retry_above; }
  const AdmissionLimits& limits() const { return limits_; }

 private:
  AdmissionLimits limits_;
  AddressCounts by_source_;  // keyed by source_of
  bool pressured_ = false;
};

// Address-validation tokens for Retry packets: each is bound to the client's address and port
// and to the connection ids of the exchange, and is good for a short time. The secret is the
// endpoint's own, made at random, so a token is only ever accepted by the endpoint that issued it.
class RetryTokens {
 public:
  // How long a client has to come back with its token.
  static constexpr std::uint64_t kLifetimeNs = 10ull * NGTCP2_SECONDS;

  RetryTokens();

  // The Retry packet that answers the client Initial `hd` from `from`, with a fresh server
  // connection id of `cid_len` bytes; empty when it cannot be made.
  Bytes retry_packet(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from,
                     std::size_t cid_len, ngtcp2_tstamp now) const;

  // Whether `hd` carries a token shaped like ours (anything else counts as no token).
  static bool carries_retry_token(const ngtcp2_pkt_hd& hd);

  // The client's original destination connection id when `hd`'s token is one of ours, issued to
  // `from` for `hd`'s destination id and still fresh; nullopt otherwise.
  std::optional<ngtcp2_cid> verify(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from,
                                   ngtcp2_tstamp now) const;

 private:
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace qel::transport::detail
