#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The messages the daemon sends to its local client, and the envelope that carries each of them.
namespace qel::msg {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

inline constexpr std::string_view KIND_PRESENCE = "net-presence-event";
inline constexpr std::string_view KIND_STREAM_DATA = "net-stream-data";
inline constexpr std::string_view KIND_STREAM_EOF = "net-stream-eof";

inline constexpr std::string_view PRESENCE_CONNECTED = "connected";
inline constexpr std::string_view PRESENCE_DISCONNECTED = "disconnected";

struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool operator==(const NetPresenceEvent&) const = default;
};

struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;  // standard Base64 with padding
  bool operator==(const NetStreamData&) const = default;
};

struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  bool operator==(const NetStreamEof&) const = default;
};

// JSON objects with the keys in the order the client expects.
nlohmann::ordered_json to_json(const NetPresenceEvent& event);
nlohmann::ordered_json to_json(const NetStreamData& data);
nlohmann::ordered_json to_json(const NetStreamEof& eof);

struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  nlohmann::ordered_json payload;

  // Wraps a payload of the given kind at the current protocol version.
  static Envelope make(std::string_view kind, nlohmann::ordered_json payload);

  // protocol_version, kind, payload, in that order.
  nlohmann::ordered_json to_json() const;

  bool operator==(const Envelope&) const = default;
};

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), padded with "=".
std::string base64_standard(std::span<const std::uint8_t> bytes);

Envelope envelope_for_presence(const NetPresenceEvent& event);
Envelope envelope_for_data(std::uint64_t stream_id, std::uint64_t seq,
                           std::span<const std::uint8_t> bytes);
Envelope envelope_for_eof(std::uint64_t stream_id, std::uint64_t next_seq);

}  // namespace qel::msg
