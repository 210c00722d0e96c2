/*
 * Sets up GnuTLS for QUIC with raw Ed25519 public keys in place of certificates.
 * TlsIdentity::create builds a priority cache and credentials from one secret key and installs
 * verify_peer; make_session then makes each connection's session on them, with ngtcp2's conn_ref
 * as the session pointer and a PeerCheck as the db pointer. During the handshake verify_peer pulls
 * out the peer's key, compares it with the expected id when one is set, and records the key or the
 * failure in that PeerCheck. crypto_callbacks gives ngtcp2 its GnuTLS crypto hooks and libsodium
 * randomness.
 */
#include "detail/tls.hpp"

#include <cstring>

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

namespace qel::transport::detail {

namespace {

// TLS 1.3 only, raw public keys on both sides, the AEADs QUIC defines, and no middlebox
// compatibility mode (QUIC forbids it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(const char* what, int rv) {
  // Prefixes GnuTLS's text for rv with the step that failed, as in "priority: " followed by the
  // library's message.
  return std::string(what) + ": " + gnutls_strerror(rv);
}

// The peer's raw Ed25519 key from its Certificate message.
std::expected<EndpointId, std::string> peer_key(gnutls_session_t session) {
  // Any other certificate type, such as X.509, is refused before anything is parsed.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return std::unexpected("peer did not present a raw public key");
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // Exactly one key must be presented; none, or a chain, is refused.
  if (certs == nullptr || n != 1)
    return std::unexpected("peer presented no key");
  gnutls_pubkey_t pub;
  if (gnutls_pubkey_init(&pub) < 0)
    return std::unexpected("out of memory");
  // Starts as the Ed25519 error, so any import or export failure below reports it.
  std::expected<EndpointId, std::string> out = std::unexpected("peer key is not Ed25519");
  if (gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    // Export allocates x.data, which is freed below whether or not the key is accepted.
    if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        EndpointId id{};
        std::memcpy(id.data(), x.data, 32);
        out = id;
      }
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pub);
  return out;
}

// Returning 0 accepts the peer and -1 ends the handshake; on rejection failure says why for
// whoever reads the PeerCheck.
int verify_peer(gnutls_session_t session) {
  // The session pointer belongs to ngtcp2's helpers (the conn_ref); ours rides on the db pointer.
  auto* check = static_cast<PeerCheck*>(gnutls_db_get_ptr(session));
  if (check == nullptr)
    return -1;
  auto key = peer_key(session);
  if (!key) {
    check->failure = key.error();
    return -1;
  }
  // sodium_memcmp compares in constant time; with no expected id any Ed25519 key passes and is
  // recorded in seen.
  if (check->expected && sodium_memcmp(check->expected->data(), key->data(), 32) != 0) {
    check->failure = "peer key does not match the dialled id";
    return -1;
  }
  check->seen = *key;
  return 0;
}

}  // namespace

std::expected<std::shared_ptr<TlsIdentity>, std::string> TlsIdentity::create(
    const SecretKey& secret) {
  auto id = std::shared_ptr<TlsIdentity>(new TlsIdentity());
  id->public_key_ = public_key_of(secret);
  int rv = gnutls_priority_init(&id->priority_, kPriority, nullptr);
  if (rv < 0)
    return std::unexpected(gnutls_text("priority", rv));
  rv = gnutls_certificate_allocate_credentials(&id->cred_);
  if (rv < 0)
    return std::unexpected(gnutls_text("credentials", rv));

  // The raw public key serves as the Ed25519 point x and the secret's 32 bytes as k for both
  // imports.
  gnutls_datum_t x{id->public_key_.data(), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), 32};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_pcert_st* pcert = static_cast<gnutls_pcert_st*>(gnutls_malloc(sizeof(gnutls_pcert_st)));
  if (pcert == nullptr)
    return std::unexpected("out of memory");
  std::memset(pcert, 0, sizeof(*pcert));
  // Releases whichever of priv, pub and pcert exist at the failing step; priority_ and cred_ are
  // released by the destructor when id is dropped.
  auto fail = [&](const char* what, int code) {
    if (priv)
      gnutls_privkey_deinit(priv);
    if (pub)
      gnutls_pubkey_deinit(pub);
    gnutls_free(pcert);
    return std::unexpected(gnutls_text(what, code));
  };
  if ((rv = gnutls_privkey_init(&priv)) < 0)
    return fail("private key", rv);
  if ((rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0) {
    return fail("private key import", rv);
  }
  if ((rv = gnutls_pubkey_init(&pub)) < 0)
    return fail("public key", rv);
  if ((rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) < 0) {
    return fail("public key import", rv);
  }
  if ((rv = gnutls_pcert_import_rawpk(pcert, pub, 0)) < 0)
    return fail("raw key", rv);
  pub = nullptr;  // owned by pcert now
  // On success the credentials own the key and the pcert array.
  rv = gnutls_certificate_set_key(id->cred_, nullptr, 0, pcert, 1, priv);
  if (rv < 0) {
    // pcert holds pub's data by now, so its contents are freed before fail frees the array.
    gnutls_pcert_deinit(pcert);
    return fail("set key", rv);
  }
  // The credentials took the key and the pcert's contents, but copied the array itself.
  gnutls_free(pcert);
  // Every session using these credentials runs verify_peer during its handshake.
  gnutls_certificate_set_verify_function(id->cred_, verify_peer);
  return id;
}

TlsIdentity::~TlsIdentity() {
  if (cred_)
    gnutls_certificate_free_credentials(cred_);
  // Every session of the endpoint is gone by now: a connection holds the endpoint, which holds us.
  if (priority_)
    gnutls_priority_deinit(priority_);
}

std::expected<gnutls_session_t, std::string> make_session(const TlsIdentity& id, bool server,
                                                          const std::vector<Bytes>& alpns,
                                                          void* conn_ref, PeerCheck* check) {
  gnutls_session_t s = nullptr;
  // No session tickets: connections are never resumed, and a ticket the server sent would sit in
  // the connection's crypto send buffer (16 KiB) for the connection's whole life.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  int rv = gnutls_init(&s, flags);
  if (rv < 0)
    return std::unexpected(gnutls_text("session", rv));
  auto fail = [&](const char* what, int code) {
    gnutls_deinit(s);
    return std::unexpected(gnutls_text(what, code));
  };
  // Installs ngtcp2's QUIC handshake hooks on the session; there is no GnuTLS code to report, so
  // fail is not used.
  if (server ? ngtcp2_crypto_gnutls_configure_server_session(s) != 0
             : ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
    gnutls_deinit(s);
    return std::unexpected("cannot configure the QUIC session");
  }
  if ((rv = gnutls_priority_set(s, id.priority())) < 0)
    return fail("priority", rv);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.credentials())) < 0) {
    return fail("credentials", rv);
  }
  // Clients must present their own raw key too, so each side verifies the other.
  if (server)
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  // The datums point into alpns' bytes without copying them.
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back(
        gnutls_datum_t{const_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  if (!protos.empty()) {
    // A server with the mandatory flag ends the handshake when no offered protocol matches; a
    // client only offers its list.
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   server ? GNUTLS_ALPN_MANDATORY : 0);
    if (rv < 0)
      return fail("alpn", rv);
  }
  gnutls_session_set_ptr(s, conn_ref);
  // The verify callback needs the check record; the db pointer is otherwise unused (no resumption).
  gnutls_db_set_ptr(s, check);
  return s;
}

Bytes selected_alpn(gnutls_session_t session) {
  gnutls_datum_t p{};
  // Empty when no protocol was negotiated or the query fails.
  if (gnutls_alpn_get_selected_protocol(session, &p) < 0 || p.size == 0)
    return {};
  return Bytes(p.data, p.data + p.size);
}

ngtcp2_callbacks crypto_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // Only a server handles a client's Initial, and only a client sends one and handles Retry; the
  // rest are shared by both sides.
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  // ngtcp2's randomness comes from libsodium; the rand context is ignored.
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, len);
  };
  return cb;
}

}  // namespace qel::transport::detail
