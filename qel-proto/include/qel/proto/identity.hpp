#pragma once

// Node identity: an Ed25519 key pair whose public key is also the node's endpoint id, and the
// lower-case hex text form under which keys are stored and shown.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qel::identity {

struct IdentityError {
  enum class Kind { BadHex, BadLength, BadPublicKey };
  Kind kind;
  std::size_t expected = 0;  // BadLength only
  std::size_t got = 0;       // BadLength only

  std::string display() const;  // "invalid ed25519 public key"
  std::string debug() const;    // "BadPublicKey", "BadLength { expected: 32, got: 31 }"
};

// A 32-byte compressed Ed25519 point. Every value of this type decodes to a point of the curve.
class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Refuses exactly the encodings whose y has no x on the curve (and x = 0 with the sign bit
  // set); small-order points are accepted. The bytes are kept unchanged.
  static std::expected<PublicKey, IdentityError> from_bytes(
      const std::array<std::uint8_t, kSize>& bytes);
  static std::expected<PublicKey, IdentityError> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, kSize>& to_bytes() const { return bytes_; }

  bool operator==(const PublicKey&) const = default;
  auto operator<=>(const PublicKey&) const = default;

 private:
  explicit PublicKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, kSize> bytes_{};
};

// An Ed25519 key pair. The secret is the 32-byte RFC 8032 seed; it is wiped when the value dies.
class Identity {
 public:
  static constexpr std::size_t kSecretSize = 32;

  // Draws the secret from the operating system's random source.
  static Identity generate();
  static Identity from_secret_bytes(const std::array<std::uint8_t, kSecretSize>& secret);

  Identity(const Identity& other);
  Identity& operator=(const Identity& other);
  Identity(Identity&& other) noexcept;
  Identity& operator=(Identity&& other) noexcept;
  ~Identity();

  PublicKey public_key() const { return public_key_; }
  std::array<std::uint8_t, kSecretSize> secret_bytes() const { return secret_; }

  // The 64-byte libsodium secret key (seed followed by public key), for signing.
  std::array<std::uint8_t, 64> expanded_secret() const;

 private:
  Identity(const std::array<std::uint8_t, kSecretSize>& secret, const PublicKey& public_key);
  std::array<std::uint8_t, kSecretSize> secret_{};
  PublicKey public_key_;
};

// Two lower-case hex digits per byte, no separator.
std::string to_hex(std::span<const std::uint8_t> bytes);
// 64 lower-case hex digits.
std::string public_key_hex(const PublicKey& key);

}  // namespace qel::identity
