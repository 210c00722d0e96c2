#pragma once
// Proof that two mesh peers hold the same subnet secret of the same generation, without
// sending it: a per-subnet mesh key derived from the secret, a keyed tag over a context
// binding both endpoint keys and a fresh nonce from each side, and the byte messages that
// carry nonces, subnet lists and tags. Pure functions, no I/O.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/proto/identity.hpp"

namespace qel::seedproof {

inline constexpr std::size_t MK_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 32;
inline constexpr std::size_t TAG_LEN = 32;
// The decoder's limits: room reserved in advance for names, and proof entries accepted.
inline constexpr std::size_t MAX_PRESIZED_NAMES = 64;
inline constexpr std::size_t MAX_PROOF_ENTRIES = 2;

// Fixed labels of the mesh proof; every peer must use exactly these bytes.
inline constexpr std::string_view MESH_KEY_LABEL = "qel-core meshkey v1";
inline constexpr std::string_view SEED_PROOF_LABEL = "qel-core mesh seedproof v1";
inline constexpr std::string_view DIALER_LABEL = "dialer";
inline constexpr std::string_view ACCEPTOR_LABEL = "acceptor";
static_assert(MESH_KEY_LABEL.size() == 19);
static_assert(SEED_PROOF_LABEL.size() == 26);
static_assert(DIALER_LABEL.size() == 6);
static_assert(ACCEPTOR_LABEL.size() == 8);

using MeshKey = std::array<std::uint8_t, MK_LEN>;
using Nonce = std::array<std::uint8_t, NONCE_LEN>;
using Tag = std::array<std::uint8_t, TAG_LEN>;

// Dialer: the side that opened the exchange's stream; Acceptor: the side that accepted it.
enum class SeedProofRole : std::uint8_t { Dialer = 0, Acceptor = 1 };

std::string_view role_label(SeedProofRole role);

// What one tag binds. Keys and nonces sit by role, never by which side is local.
struct SeedProofContext {
  std::string subnet;
  std::uint64_t generation = 0;
  identity::PublicKey dialer_key;
  identity::PublicKey acceptor_key;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};

  bool operator==(const SeedProofContext&) const = default;
};

struct ProofEntry {
  std::uint64_t generation = 0;
  Tag tag{};

  bool operator==(const ProofEntry&) const = default;
};

// HKDF-SHA-256, no salt, info = label ‖ u32 name length ‖ name ‖ u64 generation.
MeshKey derive_mesh_key(std::span<const std::uint8_t> secret, std::string_view subnet,
                        std::uint64_t generation);

// HMAC-SHA-256 under the mesh key over label ‖ role label ‖ u32 length ‖ subnet ‖
// generation ‖ dialer key ‖ acceptor key ‖ dialer nonce ‖ acceptor nonce.
Tag seed_proof_tag(const SeedProofContext& context, const MeshKey& mesh_key, SeedProofRole role);

// True when `tag` is exactly the one the side playing `role` (the peer's role) presents;
// constant time over 32 bytes, false at once for any other length.
bool verify_seed_proof(const SeedProofContext& context, const MeshKey& mesh_key, SeedProofRole role,
                       std::span<const std::uint8_t> tag);

// The four byte messages of the proof exchange, by tag byte 0 to 3.
struct SeedProofMsg {
  struct Nonce {
    seedproof::Nonce value{};
    bool operator==(const Nonce&) const = default;
  };
  struct Tag {
    seedproof::Tag value{};
    bool operator==(const Tag&) const = default;
  };
  struct Offer {
    seedproof::Nonce nonce{};
    std::vector<std::string> subnets;
    bool operator==(const Offer&) const = default;
  };
  struct Proofs {
    std::vector<ProofEntry> entries;  // at most MAX_PROOF_ENTRIES on the wire
    bool operator==(const Proofs&) const = default;
  };

  std::variant<Nonce, Tag, Offer, Proofs> body;

  // The encoder checks no limits; callers never build more than two proof entries.
  std::vector<std::uint8_t> encode() const;
  // None for any malformation, including bytes left after the last field.
  static std::optional<SeedProofMsg> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const SeedProofMsg&) const = default;
};

}  // namespace qel::seedproof
