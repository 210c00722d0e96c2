#pragma once

// TLS 1.3 with raw Ed25519 public keys (no X.509) for QUIC, over GnuTLS.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "qel/transport/addr.hpp"

namespace qel::transport::detail {

// The endpoint's key, loaded once and shared by every session of the endpoint.
class TlsIdentity {
 public:
  static std::expected<std::shared_ptr<TlsIdentity>, std::string> create(const SecretKey& secret);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  // The cipher and key-type choices, parsed once; each session takes a reference instead of a
  // parsed copy of its own (a few KiB per connection).
  gnutls_priority_t priority() const { return priority_; }
  const EndpointId& public_key() const { return public_key_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  EndpointId public_key_{};
};

// What a session's verify step compares against and records.
struct PeerCheck {
  std::optional<EndpointId> expected;  // the dialler: the id it dialled
  std::optional<EndpointId> seen;      // the peer's proven key, once verified
  std::string failure;                 // why verification failed
};

// Creates a session configured for ngtcp2 (conn_ref must already be filled and outlive it).
// `alpns` are offered (client: exactly one) or accepted (server).
std::expected<gnutls_session_t, std::string> make_session(const TlsIdentity& id, bool server,
                                                          const std::vector<Bytes>& alpns,
                                                          void* conn_ref, PeerCheck* check);

// The negotiated ALPN id, or empty.
Bytes selected_alpn(gnutls_session_t session);

// The ngtcp2 callbacks that run a connection's packet protection and key schedule (Initial keys
// included) over a session made by make_session, and its random source; the caller adds the
// connection's own callbacks.
ngtcp2_callbacks crypto_callbacks(bool server);

}  // namespace qel::transport::detail
