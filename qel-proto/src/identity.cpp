/*
 * Checks 32-byte Ed25519 public key encodings by decoding them in GF(2^255 - 19) with a small
 * variable-time field type, and builds key pairs from seeds through libsodium.
 * PublicKey::from_bytes runs decodes_to_point, which refuses an unreduced y, solves the curve
 * equation for x^2 and accepts when x^2 is zero (sign clear) or a square by Euler's criterion.
 * Identity derives its public key with crypto_sign_seed_keypair, passes it through the same
 * decoder and wipes seed copies with sodium_memzero on moves and destruction. ensure_sodium must
 * run before the libsodium calls in generate and from_secret_bytes.
 */
#include "qel/proto/identity.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "qel/platform/text.hpp"

namespace qel::identity {
namespace {

// Arithmetic in GF(2^255 - 19) with five 51-bit limbs; only what point decoding needs, so
// nothing here has to run in constant time (public keys are public).
__extension__ typedef unsigned __int128 u128;

// The value is the sum of l_[i] * 2^(51 * i); limbs may grow past 51 bits inside an operation, and
// carry brings them back.
class Fe {
 public:
  static constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

  // Any 64-bit v fits: the low 51 bits go to limb 0 and the top 13 to limb 1.
  static Fe from_u64(std::uint64_t v) {
    Fe r;
    r.l_[0] = v & kMask;
    r.l_[1] = v >> 51;
    return r;
  }

  // The low 255 bits, little-endian.
  static Fe from_bytes(const std::array<std::uint8_t, 32>& b) {
    auto load64 = [&](std::size_t at) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        v |= std::uint64_t{b[at + i]} << (8 * i);
      }
      return v;
    };
    const std::uint64_t w0 = load64(0), w1 = load64(8), w2 = load64(16), w3 = load64(24);
    Fe r;
    r.l_[0] = w0 & kMask;
    // Limbs start at bits 0, 51, 102, 153 and 204; limb 1 takes the 13 bits of w0 above bit 51 and
    // the next 38 from w1.
    r.l_[1] = ((w0 >> 51) | (w1 << 13)) & kMask;
    r.l_[2] = ((w1 >> 38) | (w2 << 26)) & kMask;
    r.l_[3] = ((w2 >> 25) | (w3 << 39)) & kMask;
    // Masking to 51 bits drops bit 255, which is the sign of x and not part of y.
    r.l_[4] = (w3 >> 12) & kMask;
    return r;
  }

  friend Fe operator+(const Fe& a, const Fe& b) {
    Fe r;
    for (std::size_t i = 0; i < 5; ++i) {
      r.l_[i] = a.l_[i] + b.l_[i];
    }
    r.carry();
    return r;
  }

  friend Fe operator-(const Fe& a, const Fe& b) {
    // Adds 4p first so that no limb goes below zero.
    static constexpr std::uint64_t k4p0 = 0x1fffffffffffb4;  // 4 * (2^51 - 19)
    static constexpr std::uint64_t k4pi = 0x1ffffffffffffc;  // 4 * (2^51 - 1)
    Fe r;
    // Adding 4p leaves the value unchanged mod p; each limb stays non-negative as long as the
    // matching limb of b is at most its constant.
    r.l_[0] = a.l_[0] + k4p0 - b.l_[0];
    for (std::size_t i = 1; i < 5; ++i) {
      r.l_[i] = a.l_[i] + k4pi - b.l_[i];
    }
    r.carry();
    return r;
  }

  friend Fe operator*(const Fe& a, const Fe& b) {
    const std::uint64_t* x = a.l_;
    const std::uint64_t* y = b.l_;
    // Products whose limb indices add to 5 or more carry weight 2^255 or above, and 2^255 = 19 mod
    // p, so those y limbs are multiplied by 19 up front; x[1] * y[4], weight 2^255, lands in t[0]
    // as x[1] * 19 * y[4].
    const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
    u128 t[5];
    t[0] =
        u128{x[0]} * y[0] + u128{x[1]} * y4 + u128{x[2]} * y3 + u128{x[3]} * y2 + u128{x[4]} * y1;
    t[1] =
        u128{x[0]} * y[1] + u128{x[1]} * y[0] + u128{x[2]} * y4 + u128{x[3]} * y3 + u128{x[4]} * y2;
    t[2] = u128{x[0]} * y[2] + u128{x[1]} * y[1] + u128{x[2]} * y[0] + u128{x[3]} * y4 +
           u128{x[4]} * y3;
    t[3] = u128{x[0]} * y[3] + u128{x[1]} * y[2] + u128{x[2]} * y[1] + u128{x[3]} * y[0] +
           u128{x[4]} * y4;
    t[4] = u128{x[0]} * y[4] + u128{x[1]} * y[3] + u128{x[2]} * y[2] + u128{x[3]} * y[1] +
           u128{x[4]} * y[0];
    Fe r;
    // The carry out of limb 4 has weight 2^255 and so returns to limb 0 times 19.
    u128 c = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      t[i] += c;
      r.l_[i] = static_cast<std::uint64_t>(t[i]) & kMask;
      c = t[i] >> 51;
    }
    r.l_[0] += static_cast<std::uint64_t>(c) * 19;
    r.carry();
    return r;
  }

  // this^e for a 256-bit exponent given as four little-endian words.
  Fe pow(const std::array<std::uint64_t, 4>& e) const {
    // Square-and-multiply from bit 255 down: always 256 squarings, one extra multiply per set
    // exponent bit.
    Fe result = from_u64(1);
    for (int bit = 255; bit >= 0; --bit) {
      result = result * result;
      if ((e[static_cast<std::size_t>(bit) / 64] >> (bit % 64)) & 1) {
        result = result * *this;
      }
    }
    return result;
  }

  // By Fermat, a^(p - 2) is the inverse of a non-zero a; zero stays zero.
  Fe invert() const {
    // p - 2
    return pow({0xffffffffffffffebULL, ~0ULL, ~0ULL, 0x7fffffffffffffffULL});
  }

  // Euler's criterion: 0 for zero, 1 for a non-zero square, p - 1 otherwise.
  Fe legendre() const {
    // (p - 1) / 2
    return pow({0xfffffffffffffff6ULL, ~0ULL, ~0ULL, 0x3fffffffffffffffULL});
  }

  // The unique representative below p, as bytes.
  std::array<std::uint8_t, 32> to_bytes() const {
    Fe t = *this;
    t.carry();
    // After carrying every limb is at most 51 bits, so t < 2^255 and one subtraction of p
    // is enough.
    {
      // t reaches p only when limbs 1 to 4 are all ones and limb 0 is at least 2^51 - 19 (kMask -
      // 18); subtracting p then leaves just limb 0 minus that.
      const bool ge_p = t.l_[0] >= (kMask - 18) && t.l_[1] == kMask && t.l_[2] == kMask &&
                        t.l_[3] == kMask && t.l_[4] == kMask;
      if (ge_p) {
        t.l_[0] -= kMask - 18;
        t.l_[1] = t.l_[2] = t.l_[3] = t.l_[4] = 0;
      }
    }
    std::array<std::uint8_t, 32> out{};
    // Repacks the five limbs into four 64-bit words with the inverse of the shifts in from_bytes.
    const std::uint64_t w[4] = {
        t.l_[0] | (t.l_[1] << 51),
        (t.l_[1] >> 13) | (t.l_[2] << 38),
        (t.l_[2] >> 26) | (t.l_[3] << 25),
        (t.l_[3] >> 39) | (t.l_[4] << 12),
    };
    for (std::size_t i = 0; i < 32; ++i) {
      out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
    }
    return out;
  }

  // Comparing canonical bytes makes two limb layouts of the same value equal.
  bool is_zero() const { return to_bytes() == std::array<std::uint8_t, 32>{}; }
  bool is_one() const { return to_bytes() == from_u64(1).to_bytes(); }

 private:
  // Folding the top carry back into limb 0 times 19 can overflow limb 0 again, so the chain runs
  // three times.
  void carry() {
    for (int pass = 0; pass < 3; ++pass) {
      std::uint64_t c = 0;
      for (std::size_t i = 0; i < 5; ++i) {
        l_[i] += c;
        c = l_[i] >> 51;
        l_[i] &= kMask;
      }
      l_[0] += c * 19;
    }
  }

  // Zero-initialised, so Fe{} is zero; decodes_to_point uses that to form -121665.
  std::uint64_t l_[5] = {0, 0, 0, 0, 0};
};

// y >= p: the RFC 8032 decoder refuses encodings that are not reduced.
bool y_is_unreduced(const std::array<std::uint8_t, 32>& b) {
  // p little-endian is ed, then thirty ff, then 7f; y is at least p only when bytes 1 to 30 are
  // ff, the low seven bits of byte 31 are set and byte 0 is ed or more. The 0x7f mask ignores the
  // sign bit.
  if ((b[31] & 0x7f) != 0x7f) {
    return false;
  }
  for (std::size_t i = 1; i < 31; ++i) {
    if (b[i] != 0xff) {
      return false;
    }
  }
  return b[0] >= 0xed;
}

bool decodes_to_point(const std::array<std::uint8_t, 32>& bytes) {
  if (y_is_unreduced(bytes)) {
    return false;
  }
  // Bit 255 carries the sign of x; Fe::from_bytes leaves it out of y.
  const bool sign = (bytes[31] & 0x80) != 0;
  const Fe one = Fe::from_u64(1);
  const Fe y = Fe::from_bytes(bytes);
  const Fe y2 = y * y;
  // d = -121665 / 121666, the constant of the curve -x^2 + y^2 = 1 + d x^2 y^2.
  const Fe d = (Fe{} - Fe::from_u64(121665)) * Fe::from_u64(121666).invert();
  // Solving that equation gives x^2 = (y^2 - 1) / (d y^2 + 1).
  const Fe u = y2 - one;
  const Fe v = d * y2 + one;  // never zero: d is not a square
  const Fe x2 = u * v.invert();
  // x^2 is zero only for y = 1 or y = -1, where u is zero.
  if (x2.is_zero()) {
    return !sign;  // x = 0 has no negative form
  }
  // Euler's criterion gives 1 exactly for a non-zero square, so an x exists.
  return x2.legendre().is_one();
}

void ensure_sodium() {
  // A function-local static runs sodium_init once even across threads; if it throws, the
  // initialisation is attempted again on the next call.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      throw std::runtime_error("libsodium failed to initialise");
    }
    return true;
  }();
  (void)ready;
}

}  // namespace

std::string IdentityError::display() const {
  switch (kind) {
    case Kind::BadHex:
      return "invalid hex";
    case Kind::BadLength:
      return "bad length: expected " + std::to_string(expected) + " bytes, got " +
             std::to_string(got);
    case Kind::BadPublicKey:
      return "invalid ed25519 public key";
  }
  // Reached only for a kind outside the enum, which gets empty text.
  return {};
}

std::string IdentityError::debug() const {
  switch (kind) {
    case Kind::BadHex:
      return "BadHex";
    case Kind::BadLength:
      return "BadLength { expected: " + std::to_string(expected) + ", got: " + std::to_string(got) +
             " }";
    case Kind::BadPublicKey:
      return "BadPublicKey";
  }
  return {};
}

std::expected<PublicKey, IdentityError> PublicKey::from_bytes(
    const std::array<std::uint8_t, kSize>& bytes) {
  if (!decodes_to_point(bytes)) {
    return std::unexpected(IdentityError{IdentityError::Kind::BadPublicKey});
  }
  return PublicKey(bytes);
}

std::expected<PublicKey, IdentityError> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // The length is checked before anything is copied, and the error reports 32 against the real
  // size.
  if (bytes.size() != kSize) {
    return std::unexpected(IdentityError{IdentityError::Kind::BadLength, kSize, bytes.size()});
  }
  std::array<std::uint8_t, kSize> fixed{};
  std::memcpy(fixed.data(), bytes.data(), kSize);
  return from_bytes(fixed);
}

Identity::Identity(const std::array<std::uint8_t, kSecretSize>& secret, const PublicKey& public_key)
    : secret_(secret), public_key_(public_key) {}

Identity::Identity(const Identity& other) = default;
Identity& Identity::operator=(const Identity& other) = default;

// The source's seed is wiped after the copy, so only this object holds it; the source keeps its
// public key.
Identity::Identity(Identity&& other) noexcept
    : secret_(other.secret_), public_key_(other.public_key_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

Identity& Identity::operator=(Identity&& other) noexcept {
  // Without this check a self-move would wipe this object's own secret.
  if (this != &other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

Identity::~Identity() {
  sodium_memzero(secret_.data(), secret_.size());
}

Identity Identity::generate() {
  ensure_sodium();
  std::array<std::uint8_t, kSecretSize> secret{};
  randombytes_buf(secret.data(), secret.size());
  Identity id = from_secret_bytes(secret);
  // The local seed is wiped once the Identity holds its own copy.
  sodium_memzero(secret.data(), secret.size());
  return id;
}

Identity Identity::from_secret_bytes(const std::array<std::uint8_t, kSecretSize>& secret) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
  // sk is libsodium's seed-plus-public-key form; only pk is kept, so sk is wiped at once and
  // rebuilt on demand by expanded_secret.
  sodium_memzero(sk.data(), sk.size());
  // The derived key goes through the same decoder as any other key.
  auto key = PublicKey::from_bytes(pk);
  if (!key) {
    // A derived key is a multiple of the base point; failing to decode it is a broken build.
    std::abort();
  }
  return Identity(secret, *key);
}

// Rebuilds the 64-byte signing key from the stored seed and public key; the returned copy belongs
// to the caller and is not wiped here.
std::array<std::uint8_t, 64> Identity::expanded_secret() const {
  std::array<std::uint8_t, 64> out{};
  std::memcpy(out.data(), secret_.data(), kSecretSize);
  std::memcpy(out.data() + kSecretSize, public_key_.to_bytes().data(), PublicKey::kSize);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  return platform::to_hex(bytes);
}

std::string public_key_hex(const PublicKey& key) {
  return to_hex(key.to_bytes());
}

}  // namespace qel::identity
