/*
 * Builds the JSON messages sent to clients. A presence event, a stream data piece or a stream end
 * is turned into an ordered JSON payload and wrapped in an Envelope with the protocol version and
 * a kind. Stream bytes travel as standard padded base64 text, made with libsodium.
 */
#include "qel/daemon/msg.hpp"

#include <sodium.h>

#include <utility>

namespace qel::msg {

// ordered_json keeps keys in insertion order, so each payload's fields always come out in the
// order written here.
nlohmann::ordered_json to_json(const NetPresenceEvent& event) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["seq"] = event.seq;
  j["kind"] = event.kind;
  j["conn_id"] = event.conn_id;
  j["remote_id_hex"] = event.remote_id_hex;
  return j;
}

nlohmann::ordered_json to_json(const NetStreamData& data) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stream_id"] = data.stream_id;
  j["seq"] = data.seq;
  j["data_b64"] = data.data_b64;
  return j;
}

nlohmann::ordered_json to_json(const NetStreamEof& eof) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stream_id"] = eof.stream_id;
  j["next_seq"] = eof.next_seq;
  return j;
}

// Every envelope made here is stamped with this build's PROTOCOL_VERSION; callers choose only the
// kind and payload.
Envelope Envelope::make(std::string_view kind, nlohmann::ordered_json payload) {
  return Envelope{PROTOCOL_VERSION, std::string(kind), std::move(payload)};
}

nlohmann::ordered_json Envelope::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["protocol_version"] = protocol_version;
  j["kind"] = kind;
  j["payload"] = payload;
  return j;
}

std::string base64_standard(std::span<const std::uint8_t> bytes) {
  const std::size_t encoded_len =
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(encoded_len, '\0');  // includes the terminating NUL libsodium writes
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops libsodium's trailing NUL. For example, 3 bytes give an encoded length of 5 and leave 4
  // characters, while empty input leaves an empty string.
  out.resize(encoded_len - 1);
  return out;
}

Envelope envelope_for_presence(const NetPresenceEvent& event) {
  return Envelope::make(KIND_PRESENCE, to_json(event));
}

Envelope envelope_for_data(std::uint64_t stream_id, std::uint64_t seq,
                           std::span<const std::uint8_t> bytes) {
  return Envelope::make(KIND_STREAM_DATA,
                        to_json(NetStreamData{stream_id, seq, base64_standard(bytes)}));
}

Envelope envelope_for_eof(std::uint64_t stream_id, std::uint64_t next_seq) {
  return Envelope::make(KIND_STREAM_EOF, to_json(NetStreamEof{stream_id, next_seq}));
}

}  // namespace qel::msg
