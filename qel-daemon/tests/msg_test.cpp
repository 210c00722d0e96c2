/*
 * Tests the JSON envelopes and the base64 they use. Every envelope dumps its keys in a fixed
 * order, protocol_version, kind and then payload, and each payload's keys also come in a fixed
 * order. Stream data is carried as standard base64 with padding. The last test decodes that base64
 * with libsodium to show that arbitrary bytes come back unchanged.
 */
#include "qel/daemon/msg.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using qel::msg::Envelope;

TEST(Msg, EnvelopesSerialiseWithKeysInProtocolOrder) {
  const std::string key(64, 'a');
  struct Case {
    Envelope envelope;
    std::string json;
  };
  const std::vector<std::uint8_t> hi = {'h', 'i'};
  // The UINT64_MAX case shows 64-bit ids are written as full unsigned integers, not as negative or
  // floating values.
  const Case cases[] = {
      {qel::msg::envelope_for_presence({7, "connected", 3, key}),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":7,"kind":"connected","conn_id":3,"remote_id_hex":")" +
           key + R"("}})"},
      {qel::msg::envelope_for_data(2, 9, hi),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":2,"seq":9,"data_b64":"aGk="}})"},
      {qel::msg::envelope_for_eof(3, 2),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":3,"next_seq":2}})"},
      {qel::msg::envelope_for_eof(UINT64_MAX, UINT64_MAX),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":18446744073709551615,"next_seq":18446744073709551615}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.envelope.to_json().dump(), c.json);
  }
}

TEST(Msg, EndOfStreamExampleBodyIs85Bytes) {
  // The same 85-byte body whose length prefix 0x55 the codec test checks.
  EXPECT_EQ(qel::msg::envelope_for_eof(3, 2).to_json().dump().size(), 85u);
}

TEST(Msg, Base64IsStandardAlphabetWithPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Padding follows the input length: 1 byte gets two '=', 2 bytes get one, and 3 bytes get none.
  // Empty input gives an empty string.
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xfb, 0xff, 0xbf}, "+/+/"},  // the two characters where the URL alphabet differs
      {{0xff, 0xfe, 0x00, 0x80}, "//4AgA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::msg::base64_standard(c.bytes), c.text);
  }
}

TEST(Msg, BytesThatAreNotUtf8TravelUnchangedInsideData) {
  // Bytes that form no valid UTF-8, a NUL among them. The JSON dump would refuse them as raw text,
  // but inside base64 they pass.
  const std::vector<std::uint8_t> bytes = {0xc3, 0x28, 0xff, 0x00, 0xed, 0xa0, 0x80, 0xf8};
  const std::string json = qel::msg::envelope_for_data(1, 0, bytes).to_json().dump();
  const auto parsed = nlohmann::json::parse(json);
  const std::string b64 = parsed["payload"]["data_b64"];
  // Room beyond the decoded size is enough. len reports the real size, and the buffer is cut to
  // it.
  std::vector<std::uint8_t> decoded(bytes.size() + 8);
  std::size_t len = 0;
  // Returns 0 on success. The ORIGINAL variant is the standard alphabet with padding, matching
  // base64_standard.
  ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), b64.data(), b64.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(len);
  EXPECT_EQ(decoded, bytes);
}

}  // namespace
