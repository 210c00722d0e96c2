#pragma once
// What the pairing key exchange binds: the ceremony's context, the SPAKE2 identity of each
// role, and the key-confirmation tags each side presents.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/proto/identity.hpp"

namespace qel::transcript {

inline constexpr std::size_t TAG_LEN = 32;
using Tag = std::array<std::uint8_t, TAG_LEN>;

// Fixed labels of the pairing exchange; every peer must use exactly these bytes.
inline constexpr std::string_view IDENTITY_LABEL = "qel-core pairing id v1";
inline constexpr std::string_view CONFIRM_LABEL = "qel-core pairing confirm v1";
inline constexpr std::string_view INITIATOR_LABEL = "initiator";
inline constexpr std::string_view RESPONDER_LABEL = "responder";
static_assert(IDENTITY_LABEL.size() == 22);
static_assert(CONFIRM_LABEL.size() == 27);
static_assert(INITIATOR_LABEL.size() == 9 && RESPONDER_LABEL.size() == 9);

// Everything both sides agreed on before the key exchange.
struct PairingContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  std::uint64_t step = 0;
  identity::PublicKey initiator_key;
  identity::PublicKey responder_key;

  bool operator==(const PairingContext&) const = default;
};

// The joiner is the initiator (SPAKE2 side A), the seed holder the responder (side B).
enum class PairingRole { Initiator, Responder };

std::string_view role_label(PairingRole role);

// label ‖ lp(role label) ‖ lp(subnet) ‖ lp(epoch) ‖ lp(step) ‖ lp(initiator key) ‖
// lp(responder key), lp being a 4-byte big-endian length and the bytes.
std::vector<std::uint8_t> pairing_identity(const PairingContext& context, PairingRole role);

// HMAC-SHA-256 under the shared key over label ‖ role label ‖ lp(initiator message) ‖
// lp(responder message) ‖ lp(subnet) ‖ epoch ‖ step ‖ initiator key ‖ responder key.
Tag confirm_tag(const PairingContext& context, std::span<const std::uint8_t> key, PairingRole role,
                std::span<const std::uint8_t> initiator_message,
                std::span<const std::uint8_t> responder_message);

// Constant-time check of a tag made by `role`; a tag of any length but 32 is refused.
bool verify_confirm(const PairingContext& context, std::span<const std::uint8_t> key,
                    PairingRole role, std::span<const std::uint8_t> initiator_message,
                    std::span<const std::uint8_t> responder_message,
                    std::span<const std::uint8_t> tag);

}  // namespace qel::transcript
