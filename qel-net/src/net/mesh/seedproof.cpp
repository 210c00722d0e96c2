/*
 * Derives a per-subnet, per-generation mesh key from a shared secret with HKDF-SHA-256, then uses
 * that key to compute and check HMAC-SHA-256 seed-proof tags. Each tag covers the subnet, the
 * generation, both endpoint keys and both nonces. SeedProofMsg encodes and decodes the four
 * messages exchanged for this: nonce, tag, subnet offer and proof list. Each message is one kind
 * byte followed by its fields. Decoding is strict: it rejects short input, invalid names,
 * oversized proof counts and trailing bytes.
 */
#include "qel/net/mesh/seedproof.hpp"

#include "qel/proto/bytes.hpp"

#include <gnutls/crypto.h>
#include <sodium.h>

#include <cassert>
#include <cstdlib>

#include "qel/platform/text.hpp"

namespace qel::seedproof {
namespace {

using bytes::Cursor;
using bytes::put_bytes;
using bytes::put_raw;
using bytes::put_u32;
using bytes::put_u64;

// Kind bytes. Encoding writes one as the first byte of every message, and decode dispatches on it.
enum : std::uint8_t { TAG_NONCE = 0, TAG_TAG = 1, TAG_OFFER = 2, TAG_PROOFS = 3 };

std::optional<SeedProofMsg> decode_offer(Cursor& in) {
  // This check makes the unchecked dereferences of the nonce and count reads below valid.
  if (in.remaining() < NONCE_LEN + 4) {
    return std::nullopt;
  }
  SeedProofMsg::Offer offer;
  offer.nonce = *in.read_array<NONCE_LEN>();
  const std::uint64_t count = *in.read_u32();
  // The count is the peer's word only; room beyond a few names is paid for by bytes received.
  offer.subnets.reserve(count < MAX_PRESIZED_NAMES ? count : MAX_PRESIZED_NAMES);
  // A count of up to 2^32-1 costs nothing here: on short input read_field fails and the loop stops
  // there.
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto name = in.read_field();
    if (!name) {
      return std::nullopt;
    }
    std::string text(name->begin(), name->end());
    // Names must be valid UTF-8, so the strings pushed below never hold invalid text.
    if (!platform::is_valid_utf8(text)) {
      return std::nullopt;
    }
    offer.subnets.push_back(std::move(text));
  }
  // Trailing bytes are rejected, so a message has exactly one accepted encoding.
  if (!in.at_end()) {
    return std::nullopt;
  }
  return SeedProofMsg{std::move(offer)};
}

std::optional<SeedProofMsg> decode_proofs(Cursor& in) {
  const auto count = in.read_u32();
  // Unlike offers, proof lists are capped up front, which bounds the reserve below by
  // MAX_PROOF_ENTRIES.
  if (!count || *count > MAX_PROOF_ENTRIES) {
    return std::nullopt;
  }
  SeedProofMsg::Proofs proofs;
  proofs.entries.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto generation = in.read_u64();
    const auto tag = in.read_array<TAG_LEN>();
    if (!generation || !tag) {
      return std::nullopt;
    }
    proofs.entries.push_back(ProofEntry{*generation, *tag});
  }
  if (!in.at_end()) {
    return std::nullopt;
  }
  return SeedProofMsg{std::move(proofs)};
}

}  // namespace

std::string_view role_label(SeedProofRole role) {
  // Any role other than Dialer gets the acceptor label.
  return role == SeedProofRole::Dialer ? DIALER_LABEL : ACCEPTOR_LABEL;
}

MeshKey derive_mesh_key(std::span<const std::uint8_t> secret, std::string_view subnet,
                        std::uint64_t generation) {
  std::vector<std::uint8_t> info;
  info.reserve(MESH_KEY_LABEL.size() + 4 + subnet.size() + 8);
  put_raw(info, MESH_KEY_LABEL);
  put_bytes(info, subnet);
  put_u64(info, generation);

  // No salt: RFC 5869 keys the extract step with HashLen zero bytes.
  static constexpr std::uint8_t zero_salt[32] = {};
  // An empty span may have a null data(), so a zero-length secret points at this local byte
  // instead.
  std::uint8_t empty = 0;
  gnutls_datum_t salt_datum{const_cast<std::uint8_t*>(zero_salt), sizeof zero_salt};
  gnutls_datum_t ikm_datum{const_cast<std::uint8_t*>(secret.empty() ? &empty : secret.data()),
                           static_cast<unsigned>(secret.size())};
  std::array<std::uint8_t, 32> prk{};
  MeshKey key{};
  gnutls_datum_t prk_datum{prk.data(), static_cast<unsigned>(prk.size())};
  gnutls_datum_t info_datum{info.data(), static_cast<unsigned>(info.size())};
  const bool ok =
      gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm_datum, &salt_datum, prk.data()) == 0 &&
      gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_datum, &info_datum, key.data(), key.size()) == 0;
  // The PRK is wiped before the failure check, so it does not linger even on the abort path.
  sodium_memzero(prk.data(), prk.size());
  assert(ok && "MK_LEN is a valid HKDF-SHA-256 output length");
  if (!ok) {
    std::abort();
  }
  return key;
}

// The role label goes into the MAC'd body, so the same context and key give the dialer and the
// acceptor different tags.
Tag seed_proof_tag(const SeedProofContext& context, const MeshKey& mesh_key, SeedProofRole role) {
  std::vector<std::uint8_t> body;
  body.reserve(SEED_PROOF_LABEL.size() + 8 + 4 + context.subnet.size() + 8 + 4 * 32);
  put_raw(body, SEED_PROOF_LABEL);
  put_raw(body, role_label(role));
  put_bytes(body, context.subnet);
  put_u64(body, context.generation);
  put_raw(body, context.dialer_key.to_bytes());
  put_raw(body, context.acceptor_key.to_bytes());
  put_raw(body, context.dialer_nonce);
  put_raw(body, context.acceptor_nonce);

  Tag tag{};
  crypto_auth_hmacsha256_state state;
  // HMAC accepts any key length; libsodium's init cannot fail.
  crypto_auth_hmacsha256_init(&state, mesh_key.data(), mesh_key.size());
  crypto_auth_hmacsha256_update(&state, body.data(), body.size());
  crypto_auth_hmacsha256_final(&state, tag.data());
  sodium_memzero(&state, sizeof state);
  return tag;
}

bool verify_seed_proof(const SeedProofContext& context, const MeshKey& mesh_key, SeedProofRole role,
                       std::span<const std::uint8_t> tag) {
  // crypto_verify_32 reads exactly 32 bytes from each side, so a tag of any other length is
  // refused before any comparison.
  if (tag.size() != TAG_LEN) {
    return false;
  }
  const Tag expected = seed_proof_tag(context, mesh_key, role);
  // Constant-time comparison: the time taken does not depend on where the bytes first differ.
  return crypto_verify_32(expected.data(), tag.data()) == 0;
}

// Writes the kind byte first. Offer and proof counts are written as u32, matching the 4-byte
// counts that decode reads.
std::vector<std::uint8_t> SeedProofMsg::encode() const {
  std::vector<std::uint8_t> out;
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Nonce>) {
          out.push_back(TAG_NONCE);
          put_raw(out, m.value);
        } else if constexpr (std::is_same_v<T, Tag>) {
          out.push_back(TAG_TAG);
          put_raw(out, m.value);
        } else if constexpr (std::is_same_v<T, Offer>) {
          out.push_back(TAG_OFFER);
          put_raw(out, m.nonce);
          put_u32(out, static_cast<std::uint32_t>(m.subnets.size()));
          for (const std::string& name : m.subnets) {
            put_bytes(out, name);
          }
        } else {
          out.push_back(TAG_PROOFS);
          put_u32(out, static_cast<std::uint32_t>(m.entries.size()));
          for (const ProofEntry& entry : m.entries) {
            put_u64(out, entry.generation);
            put_raw(out, entry.tag);
          }
        }
      },
      body);
  return out;
}

std::optional<SeedProofMsg> SeedProofMsg::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return std::nullopt;
  }
  Cursor in(bytes.subspan(1));
  switch (bytes[0]) {
    case TAG_NONCE:
    case TAG_TAG: {
      // Nonce and Tag bodies are both read as NONCE_LEN-byte arrays, so a valid message of either
      // kind is exactly 1 + NONCE_LEN bytes.
      if (in.remaining() != NONCE_LEN) {
        return std::nullopt;
      }
      const auto value = *in.read_array<NONCE_LEN>();
      if (bytes[0] == TAG_NONCE) {
        return SeedProofMsg{Nonce{value}};
      }
      return SeedProofMsg{Tag{value}};
    }
    case TAG_OFFER:
      return decode_offer(in);
    case TAG_PROOFS:
      return decode_proofs(in);
    // An unknown kind byte fails decoding rather than being skipped.
    default:
      return std::nullopt;
  }
}

}  // namespace qel::seedproof
