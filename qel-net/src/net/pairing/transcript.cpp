/*
 * Serialises a pairing context (subnet, epoch, step and both public keys) with a role label, and
 * computes an HMAC-SHA-256 tag over it and the two exchanged messages, so each side can confirm
 * the other saw the same exchange. pairing_identity and the messages inside confirm_tag carry
 * 32-bit length prefixes, so no two different splits of the fields encode to the same bytes.
 */
#include "qel/net/pairing/transcript.hpp"

#include "qel/proto/bytes.hpp"

#include <sodium.h>

namespace qel::transcript {
namespace {

using bytes::put_raw;
using bytes::put_u32;
using bytes::put_u64;

void put_lp(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_raw(out, bytes);
}

void put_lp_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  put_raw(out, text);
}

void put_lp_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // The prefix is the fixed width of the u64, so every field in pairing_identity is prefixed the
  // same way.
  put_u32(out, 8);
  put_u64(out, value);
}

}  // namespace

std::string_view role_label(PairingRole role) {
  // Any role other than Initiator reads as the responder; the label makes the two roles' tags
  // differ for one context.
  return role == PairingRole::Initiator ? INITIATOR_LABEL : RESPONDER_LABEL;
}

std::vector<std::uint8_t> pairing_identity(const PairingContext& context, PairingRole role) {
  std::vector<std::uint8_t> out;
  out.reserve(IDENTITY_LABEL.size() + 4 + 9 + 4 + context.subnet.size() + 2 * 12 + 2 * 36);
  put_raw(out, IDENTITY_LABEL);
  put_lp_text(out, role_label(role));
  put_lp_text(out, context.subnet);
  put_lp_u64(out, context.epoch);
  put_lp_u64(out, context.step);
  put_lp(out, context.initiator_key.to_bytes());
  put_lp(out, context.responder_key.to_bytes());
  return out;
}

Tag confirm_tag(const PairingContext& context, std::span<const std::uint8_t> key, PairingRole role,
                std::span<const std::uint8_t> initiator_message,
                std::span<const std::uint8_t> responder_message) {
  std::vector<std::uint8_t> body;
  body.reserve(CONFIRM_LABEL.size() + 9 + 8 + initiator_message.size() + responder_message.size() +
               4 + context.subnet.size() + 16 + 64);
  put_raw(body, CONFIRM_LABEL);
  put_raw(body, role_label(role));
  put_lp(body, initiator_message);
  put_lp(body, responder_message);
  put_lp_text(body, context.subnet);
  put_u64(body, context.epoch);
  put_u64(body, context.step);
  put_raw(body, context.initiator_key.to_bytes());
  put_raw(body, context.responder_key.to_bytes());

  // The streaming form takes a key of any length (longer keys are hashed first).
  Tag tag{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, body.data(), body.size());
  crypto_auth_hmacsha256_final(&state, tag.data());
  // Wiped because the state holds material derived from the key.
  sodium_memzero(&state, sizeof state);
  return tag;
}

bool verify_confirm(const PairingContext& context, std::span<const std::uint8_t> key,
                    PairingRole role, std::span<const std::uint8_t> initiator_message,
                    std::span<const std::uint8_t> responder_message,
                    std::span<const std::uint8_t> tag) {
  // A tag of the wrong length fails before any HMAC is computed; crypto_verify_32 then compares
  // the 32 bytes without stopping at the first difference.
  if (tag.size() != TAG_LEN) {
    return false;
  }
  const Tag expected = confirm_tag(context, key, role, initiator_message, responder_message);
  return crypto_verify_32(expected.data(), tag.data()) == 0;
}

}  // namespace qel::transcript
