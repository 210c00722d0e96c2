#pragma once
// SPAKE2 over the Ed25519 prime-order group with the pairing code as password, followed by
// key confirmation. Message layout, password scalar, blinding points and key transcript are
// those of the widely used SPAKE2-Ed25519 variant, so both ends of a pairing agree on them.
//
// Order of use: the initiator starts (message in Spake1); the responder responds (message
// and its tag in Spake2); the initiator finishes, checking that tag and producing its own
// (Confirm); the responder verifies the initiator's tag (Done).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/net/pairing/transcript.hpp"
#include "qel/proto/identity.hpp"

namespace qel::spake {

using transcript::PairingContext;
using transcript::PairingRole;
using transcript::Tag;

inline constexpr std::size_t POINT_LEN = 32;
inline constexpr std::size_t MSG_LEN = 1 + POINT_LEN;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::uint8_t SIDE_A = 0x41;  // 'A', the initiator
inline constexpr std::uint8_t SIDE_B = 0x42;  // 'B', the responder

using Message = std::array<std::uint8_t, MSG_LEN>;
using Point = std::array<std::uint8_t, POINT_LEN>;

// Blinding points of side A (M) and side B (N), compressed Edwards encodings.
inline constexpr Point M_POINT = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                                  0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                                  0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
inline constexpr Point N_POINT = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                                  0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                                  0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// Overwrites `size` bytes in a way the compiler cannot drop.
void wipe_bytes(void* data, std::size_t size);

// Fixed-size secret bytes, wiped when dropped (moved-from values are wiped too).
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
  Secret(const Secret& other) = default;
  Secret& operator=(const Secret& other) = default;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  std::array<std::uint8_t, N>& bytes() { return bytes_; }
  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  operator std::span<const std::uint8_t>() const { return bytes_; }

 private:
  void wipe() { wipe_bytes(bytes_.data(), N); }
  std::array<std::uint8_t, N> bytes_{};
};

using Scalar = Secret<32>;
using SharedKey = Secret<KEY_LEN>;

struct SpakeError {
  enum class Kind { Handshake, KeyConfirmationFailed };
  Kind kind = Kind::Handshake;
  std::string text;  // Handshake: "invalid length", "bad side" or "corrupt message"

  static SpakeError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
  static SpakeError key_confirmation_failed() { return {Kind::KeyConfirmationFailed, {}}; }

  // "SPAKE2 handshake failed: bad side" / "key confirmation failed — pairing aborted"
  std::string display() const;
  // Handshake("bad side") / KeyConfirmationFailed
  std::string debug() const;
  bool operator==(const SpakeError&) const = default;
};

// A completed confirmation: the shared key and the other side's public key.
struct PairingSession {
  SharedKey key;
  identity::PublicKey peer;
};

// The initiator's state between its start and its finish; used once.
class InitiatorSpake {
 public:
  InitiatorSpake(InitiatorSpake&&) noexcept = default;
  InitiatorSpake& operator=(InitiatorSpake&&) noexcept = default;
  InitiatorSpake(const InitiatorSpake&) = delete;
  InitiatorSpake& operator=(const InitiatorSpake&) = delete;

  const PairingContext& context() const { return context_; }
  const Message& message() const { return message_; }

 private:
  explicit InitiatorSpake(PairingContext context) : context_(std::move(context)) {}

  PairingContext context_;
  Scalar x_;
  Scalar w_;
  SharedKey password_hash_;
  std::vector<std::uint8_t> identity_a_;
  std::vector<std::uint8_t> identity_b_;
  Message message_{};

  friend struct Access;
};

// The responder's state between its response and the initiator's confirmation; used once.
class ResponderSpake {
 public:
  ResponderSpake(ResponderSpake&&) noexcept = default;
  ResponderSpake& operator=(ResponderSpake&&) noexcept = default;
  ResponderSpake(const ResponderSpake&) = delete;
  ResponderSpake& operator=(const ResponderSpake&) = delete;

  const PairingContext& context() const { return context_; }

 private:
  explicit ResponderSpake(PairingContext context) : context_(std::move(context)) {}

  PairingContext context_;
  SharedKey key_;
  Message initiator_message_{};
  Message responder_message_{};

  friend struct Access;
};

struct InitiatorStart {
  InitiatorSpake state;
  Message message;  // for the Spake1 frame
};

struct InitiatorFinish {
  PairingSession session;
  Tag tag;  // the initiator's tag, for the Confirm frame
};

struct ResponderReply {
  ResponderSpake state;
  Message message;  // for the Spake2 frame
  Tag tag;          // the responder's tag, sent with it
};

// The password is exactly the code text's bytes.
std::vector<std::uint8_t> spake_password(std::string_view code);

InitiatorStart spake_start_initiator(PairingContext context, std::string_view code);

// Checks the responder's message and tag; only then makes the initiator's tag.
std::expected<InitiatorFinish, SpakeError> spake_finish_initiator(
    InitiatorSpake state, std::span<const std::uint8_t> responder_message,
    std::span<const std::uint8_t> responder_tag);

std::expected<ResponderReply, SpakeError> spake_respond(
    PairingContext context, std::string_view code, std::span<const std::uint8_t> initiator_message);

std::expected<PairingSession, SpakeError> spake_verify_initiator(
    ResponderSpake state, std::span<const std::uint8_t> initiator_tag);

// HKDF-SHA-256 (RFC 5869); an empty salt stands for HashLen zero bytes. False only when
// `out` is longer than 255 * 32 bytes.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// w: HKDF-SHA-256 (empty salt, info "SPAKE2 pw") of the password to 48 bytes, read
// big-endian and reduced modulo the group order; little-endian 32 bytes.
Scalar password_scalar(std::span<const std::uint8_t> password);

namespace detail {
// The exchange with the 64 random bytes of the secret scalar given instead of drawn, so a
// test can check the messages and the key against an independent computation.
InitiatorStart start_initiator_with(PairingContext context, std::string_view code,
                                    const std::array<std::uint8_t, 64>& random);
std::expected<ResponderReply, SpakeError> respond_with(
    PairingContext context, std::string_view code, std::span<const std::uint8_t> initiator_message,
    const std::array<std::uint8_t, 64>& random);
}  // namespace detail

}  // namespace qel::spake
