/*
 * Runs a two-message SPAKE2 exchange on the Ed25519 group, with key confirmation. Each side
 * derives a scalar w from the pairing code and draws a secret scalar. The initiator sends x·G +
 * w·M_POINT. The responder sends y·G + w·N_POINT, derives the key at once and sends it with a
 * confirmation tag. The initiator checks that tag before returning its own tag, and the
 * responder's last step checks that one. Access alone builds and reads the state objects; the
 * public functions supply random scalars, and the detail functions take fixed bytes instead.
 */
#include "qel/net/pairing/spake.hpp"

#include <gnutls/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace qel::spake {

void wipe_bytes(void* data, std::size_t size) {
  // sodium_memzero is a wipe that the optimiser may not remove, unlike a plain memset of memory
  // that is about to die.
  sodium_memzero(data, size);
}

namespace {

constexpr std::string_view PASSWORD_INFO = "SPAKE2 pw";
// 48 bytes is 384 bits reduced modulo a group order near 2^252, which leaves the scalar's bias
// negligible.
constexpr std::size_t PASSWORD_OKM_LEN = 48;
// The canonical encoding of the neutral element.
constexpr Point IDENTITY_POINT = {1};

// libsodium's initialisation is idempotent and thread-safe; it picks the fastest code paths
// and seeds its random source.
void ensure_sodium() {
  // The static runs sodium_init once. Failing to initialise aborts, since every random draw and
  // curve operation afterwards relies on it.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::abort();
  }
}

bool is_zero(const Scalar& s) {
  return sodium_is_zero(s.data(), s.size()) == 1;
}

Scalar reduce_wide(const std::array<std::uint8_t, 64>& wide) {
  Scalar out;
  // Reads the 64 bytes as a little-endian integer and reduces it modulo the group order.
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

// s·P for one of the fixed blinding points; a zero scalar gives the neutral element (which
// libsodium's multiplication refuses to produce).
Point mul_fixed(const Scalar& s, const Point& p) {
  Point out = IDENTITY_POINT;
  if (!is_zero(s) && crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) != 0) {
    std::abort();  // the blinding points are valid group members
  }
  return out;
}

// The secret scalar: 64 random bytes reduced modulo the group order. Zero, which has
// probability 2^-252, is skipped so that the public point never reveals it.
Scalar draw_scalar() {
  for (;;) {
    std::array<std::uint8_t, 64> random{};
    randombytes_buf(random.data(), random.size());
    Scalar s = reduce_wide(random);
    sodium_memzero(random.data(), random.size());
    if (!is_zero(s)) {
      return s;
    }
  }
}

// own = s·G + w·B for the side's blinding point B.
Point own_point(const Scalar& s, const Scalar& w, const Point& blinding) {
  Point sg = IDENTITY_POINT;
  if (!is_zero(s) && crypto_scalarmult_ed25519_base_noclamp(sg.data(), s.data()) != 0) {
    std::abort();
  }
  // The password scalar can be zero, and mul_fixed then returns the neutral element, so the sum is
  // just s·G.
  const Point wb = mul_fixed(w, blinding);
  Point out{};
  // The add fails only on an invalid encoding, which neither operand here can be.
  if (crypto_core_ed25519_add(out.data(), sg.data(), wb.data()) != 0) {
    std::abort();
  }
  return out;
}

// K = s·(peer − w·B') computed as s·peer − (s·w)·B'. The multiplication by the received
// point refuses anything that is not a canonical member of the prime-order group other than
// the neutral element, so a small-order or mixed-order point never gets this far; a
// K equal to the neutral element (peer = w·B') is refused too. An honest peer sends none
// of these.
std::expected<Point, SpakeError> shared_point(const Scalar& s, const Scalar& w,
                                              std::span<const std::uint8_t> peer,
                                              const Point& peer_blinding) {
  Secret<POINT_LEN> s_peer;
  // The peer bytes are read as one full point; both callers pass the message without its side
  // byte, after check_message has fixed its length.
  if (crypto_scalarmult_ed25519_noclamp(s_peer.data(), s.data(), peer.data()) != 0) {
    return std::unexpected(SpakeError::handshake("corrupt message"));
  }
  Scalar sw;
  // Modular product, so (s·w)·B' equals s·(w·B'). For an honest peer, whose point is t·G + w·B',
  // this leaves K = s·t·G, which is the same value on both sides.
  crypto_core_ed25519_scalar_mul(sw.data(), s.data(), w.data());
  const Secret<POINT_LEN> swb(mul_fixed(sw, peer_blinding));
  Point k{};
  if (crypto_core_ed25519_sub(k.data(), s_peer.data(), swb.data()) != 0 ||
      sodium_memcmp(k.data(), IDENTITY_POINT.data(), k.size()) == 0) {
    // A failed K is wiped before the error is returned, so no partial secret outlives the call.
    sodium_memzero(k.data(), k.size());
    return std::unexpected(SpakeError::handshake("corrupt message"));
  }
  return k;
}

std::expected<void, SpakeError> check_message(std::span<const std::uint8_t> message,
                                              std::uint8_t expected_side) {
  // Checking the length first keeps the read of byte 0 in bounds.
  if (message.size() != MSG_LEN) {
    return std::unexpected(SpakeError::handshake("invalid length"));
  }
  if (message[0] != expected_side) {
    return std::unexpected(SpakeError::handshake("bad side"));
  }
  return {};
}

SharedKey hash_bytes(std::span<const std::uint8_t> bytes) {
  SharedKey out;
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

// SHA-256(SHA-256(pw) ‖ SHA-256(idA) ‖ SHA-256(idB) ‖ X ‖ Y ‖ K).
SharedKey derive_key(const SharedKey& password_hash, std::span<const std::uint8_t> identity_a,
                     std::span<const std::uint8_t> identity_b, std::span<const std::uint8_t> x,
                     std::span<const std::uint8_t> y, const Point& k) {
  // Six 32-byte fields at offsets 0, 32, 64, 96, 128 and 160. The identities are hashed so that
  // names of any length fit the fixed layout. Both sides put X before Y, so both hash the same
  // bytes.
  Secret<6 * 32> joined;
  std::uint8_t* at = joined.data();
  at = std::copy(password_hash.bytes().begin(), password_hash.bytes().end(), at);
  crypto_hash_sha256(at, identity_a.data(), identity_a.size());
  at += 32;
  crypto_hash_sha256(at, identity_b.data(), identity_b.size());
  at += 32;
  at = std::copy(x.begin(), x.end(), at);
  at = std::copy(y.begin(), y.end(), at);
  std::copy(k.begin(), k.end(), at);
  return hash_bytes(joined.bytes());
}

Message make_message(std::uint8_t side, const Point& point) {
  Message m{};
  // Byte 0 is the side marker; the point follows it.
  m[0] = side;
  std::copy(point.begin(), point.end(), m.begin() + 1);
  return m;
}

}  // namespace

// Grants the free functions of this module access to the states' internals.
struct Access {
  static InitiatorStart start(PairingContext context, std::string_view code, Scalar x) {
    ensure_sodium();
    const std::vector<std::uint8_t> password = spake_password(code);
    InitiatorSpake state(std::move(context));
    state.identity_a_ = transcript::pairing_identity(state.context_, PairingRole::Initiator);
    state.identity_b_ = transcript::pairing_identity(state.context_, PairingRole::Responder);
    state.w_ = password_scalar(password);
    state.password_hash_ = hash_bytes(password);
    state.x_ = std::move(x);
    // Both message_ and the password hash are kept, because finish needs them for the key
    // derivation and the transcript tags.
    state.message_ = make_message(SIDE_A, own_point(state.x_, state.w_, M_POINT));
    // The message is copied out before the state is moved into the result.
    const Message message = state.message_;
    return InitiatorStart{std::move(state), message};
  }

  static std::expected<InitiatorFinish, SpakeError> finish(
      InitiatorSpake state, std::span<const std::uint8_t> responder_message,
      std::span<const std::uint8_t> responder_tag) {
    ensure_sodium();
    if (auto ok = check_message(responder_message, SIDE_B); !ok) {
      return std::unexpected(ok.error());
    }
    // Y is the responder's point without the side byte, and K = x·(Y − w·N_POINT).
    const auto y = responder_message.subspan(1);
    auto k = shared_point(state.x_, state.w_, y, N_POINT);
    if (!k) {
      return std::unexpected(k.error());
    }
    SharedKey key = derive_key(state.password_hash_, state.identity_a_, state.identity_b_,
                               std::span(state.message_).subspan(1), y, *k);
    // Once K has been folded into the key, it is wiped.
    sodium_memzero(k->data(), k->size());
    // The responder's tag is checked before this side computes its own, so a peer using a
    // different code gets an error and never a tag from the initiator.
    if (!transcript::verify_confirm(state.context_, key, PairingRole::Responder, state.message_,
                                    responder_message, responder_tag)) {
      return std::unexpected(SpakeError::key_confirmation_failed());
    }
    const Tag tag = transcript::confirm_tag(state.context_, key, PairingRole::Initiator,
                                            state.message_, responder_message);
    return InitiatorFinish{PairingSession{std::move(key), state.context_.responder_key}, tag};
  }

  static std::expected<ResponderReply, SpakeError> respond(
      PairingContext context, std::string_view code,
      std::span<const std::uint8_t> initiator_message, Scalar y) {
    ensure_sodium();
    // A malformed message is refused before any password work is done.
    if (auto ok = check_message(initiator_message, SIDE_A); !ok) {
      return std::unexpected(ok.error());
    }
    const std::vector<std::uint8_t> password = spake_password(code);
    const std::vector<std::uint8_t> identity_a =
        transcript::pairing_identity(context, PairingRole::Initiator);
    const std::vector<std::uint8_t> identity_b =
        transcript::pairing_identity(context, PairingRole::Responder);
    const Scalar w = password_scalar(password);
    const Message own = make_message(SIDE_B, own_point(y, w, N_POINT));

    const auto x = initiator_message.subspan(1);
    // K = y·(X − w·M_POINT), which mirrors the initiator's computation.
    auto k = shared_point(y, w, x, M_POINT);
    if (!k) {
      return std::unexpected(k.error());
    }
    ResponderSpake state(std::move(context));
    state.key_ =
        derive_key(hash_bytes(password), identity_a, identity_b, x, std::span(own).subspan(1), *k);
    sodium_memzero(k->data(), k->size());
    // check_message has fixed the length at MSG_LEN, so the copy fits the stored message.
    std::copy(initiator_message.begin(), initiator_message.end(), state.initiator_message_.begin());
    state.responder_message_ = own;
    const Tag tag = transcript::confirm_tag(state.context_, state.key_, PairingRole::Responder,
                                            state.initiator_message_, own);
    return ResponderReply{std::move(state), own, tag};
  }

  static std::expected<PairingSession, SpakeError> verify(
      ResponderSpake state, std::span<const std::uint8_t> initiator_tag) {
    if (!transcript::verify_confirm(state.context_, state.key_, PairingRole::Initiator,
                                    state.initiator_message_, state.responder_message_,
                                    initiator_tag)) {
      return std::unexpected(SpakeError::key_confirmation_failed());
    }
    // The session is returned only after the initiator's tag checks, and it is bound to the
    // initiator key from the context.
    return PairingSession{std::move(state.key_), state.context_.initiator_key};
  }
};

std::string SpakeError::display() const {
  switch (kind) {
    case Kind::Handshake:
      return "SPAKE2 handshake failed: " + text;
    case Kind::KeyConfirmationFailed:
      return "key confirmation failed \u2014 pairing aborted";
  }
  // A kind outside the two listed values gives an empty string.
  return {};
}

std::string SpakeError::debug() const {
  switch (kind) {
    case Kind::Handshake:
      return "Handshake(\"" + text + "\")";
    case Kind::KeyConfirmationFailed:
      return "KeyConfirmationFailed";
  }
  return {};
}

std::vector<std::uint8_t> spake_password(std::string_view code) {
  // The code's bytes are used unchanged, so "12 34" and "1234" are different passwords.
  return {code.begin(), code.end()};
}

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  // RFC 5869 caps the expand output at 255 hash lengths, which is 8160 bytes for SHA-256.
  if (out.size() > 255 * 32) {
    return false;
  }
  // An absent or empty salt is HashLen zero bytes (RFC 5869 section 2.2); HMAC pads a short
  // key with zeros anyway, so both spellings give the same key.
  static constexpr std::uint8_t zero_salt[32] = {};
  // This gives GnuTLS a non-null pointer for empty input while the length stays 0.
  std::uint8_t empty = 0;
  gnutls_datum_t salt_datum{const_cast<std::uint8_t*>(salt.empty() ? zero_salt : salt.data()),
                            static_cast<unsigned>(salt.empty() ? sizeof zero_salt : salt.size())};
  gnutls_datum_t ikm_datum{const_cast<std::uint8_t*>(ikm.empty() ? &empty : ikm.data()),
                           static_cast<unsigned>(ikm.size())};
  Secret<32> prk;
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm_datum, &salt_datum, prk.data()) != 0) {
    return false;
  }
  gnutls_datum_t prk_datum{prk.data(), static_cast<unsigned>(prk.size())};
  gnutls_datum_t info_datum{const_cast<std::uint8_t*>(info.empty() ? &empty : info.data()),
                            static_cast<unsigned>(info.size())};
  return gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_datum, &info_datum, out.data(), out.size()) ==
         0;
}

Scalar password_scalar(std::span<const std::uint8_t> password) {
  Secret<PASSWORD_OKM_LEN> okm;
  const std::span<const std::uint8_t> info(
      reinterpret_cast<const std::uint8_t*>(PASSWORD_INFO.data()), PASSWORD_INFO.size());
  if (!hkdf_sha256({}, password, info, okm.bytes())) {
    std::abort();  // 48 bytes is always a valid HKDF-SHA-256 output length
  }
  // Big-endian 48 bytes into a little-endian 64-byte buffer for the wide reduction.
  Secret<64> wide;
  // The last OKM byte lands at wide[0] as the least significant byte, and the first OKM byte lands
  // at wide[47].
  std::reverse_copy(okm.bytes().begin(), okm.bytes().end(), wide.bytes().begin());
  return reduce_wide(wide.bytes());
}

InitiatorStart spake_start_initiator(PairingContext context, std::string_view code) {
  // libsodium is initialised before draw_scalar reads its random source; the repeat call in
  // Access::start only reads the static.
  ensure_sodium();
  return Access::start(std::move(context), code, draw_scalar());
}

std::expected<InitiatorFinish, SpakeError> spake_finish_initiator(
    InitiatorSpake state, std::span<const std::uint8_t> responder_message,
    std::span<const std::uint8_t> responder_tag) {
  return Access::finish(std::move(state), responder_message, responder_tag);
}

std::expected<ResponderReply, SpakeError> spake_respond(
    PairingContext context, std::string_view code,
    std::span<const std::uint8_t> initiator_message) {
  ensure_sodium();
  return Access::respond(std::move(context), code, initiator_message, draw_scalar());
}

std::expected<PairingSession, SpakeError> spake_verify_initiator(
    ResponderSpake state, std::span<const std::uint8_t> initiator_tag) {
  return Access::verify(std::move(state), initiator_tag);
}

namespace detail {

InitiatorStart start_initiator_with(PairingContext context, std::string_view code,
                                    const std::array<std::uint8_t, 64>& random) {
  // The caller's 64 bytes are reduced just as draw_scalar reduces them, but a zero result is not
  // redrawn; own_point then gives w·B alone, and the exchange is repeatable from the same bytes.
  ensure_sodium();
  return Access::start(std::move(context), code, reduce_wide(random));
}

std::expected<ResponderReply, SpakeError> respond_with(
    PairingContext context, std::string_view code, std::span<const std::uint8_t> initiator_message,
    const std::array<std::uint8_t, 64>& random) {
  ensure_sodium();
  return Access::respond(std::move(context), code, initiator_message, reduce_wide(random));
}

}  // namespace detail
}  // namespace qel::spake
