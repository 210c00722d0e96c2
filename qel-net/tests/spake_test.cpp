/*
 * Exercises the SPAKE2 pairing exchange from its building blocks up: the two blinding points,
 * HKDF-SHA256 and the password scalar, then whole ceremonies, their failures, and the transcript
 * helpers that build the pairing identity and the confirmation tags. A ceremony runs start,
 * respond, finish, verify. The initiator's start state and the responder's reply state are each
 * moved into the next call, so any test that needs another attempt starts a new ceremony. Fixed
 * expected bytes come from the detail:: entry points, which take the 64 secret bytes as an
 * argument; the public calls draw fresh randomness.
 */
#include "qel/net/pairing/spake.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/net/pairing/transcript.hpp"
#include "qel/testing/bytes.hpp"
#include "rfc8032_keys.hpp"

namespace qel::spake {
namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::testing::array_from_hex;
using qel::testing::bytes_of;
using qel::testing::from_hex;
using qel::testing::rfc8032_key_1;
using qel::testing::rfc8032_key_2;

// Both sides of a ceremony build this same context unless a case changes a field; in order the
// fields are subnet, epoch, step, initiator key and responder key, as the field-changing cases
// below show.
PairingContext context() {
  return PairingContext{"tandrove", 1, 56666666, rfc8032_key_1(), rfc8032_key_2()};
}

// Gives the deterministic entry points fixed secret bytes: counting_bytes(0) is 0..63 and
// counting_bytes(64) is 64..127, and the cast wraps any value past 255.
std::array<std::uint8_t, 64> counting_bytes(std::uint8_t first) {
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(first + i);
  }
  return out;
}

// Builds a wire message as one side byte followed by the point, so a 32-byte point gives a 33-byte
// message; tests use it to forge messages with any side byte.
Bytes message_with(std::uint8_t side, std::span<const std::uint8_t> point) {
  Bytes out(1 + point.size());
  out[0] = side;
  std::copy(point.begin(), point.end(), out.begin() + 1);
  return out;
}

TEST(Spake, BlindingPointsArePrimeOrderGroupMembers) {
  ASSERT_GE(sodium_init(), 0);
  // libsodium accepts only canonical encodings of points on the curve that lie in the prime-order
  // subgroup and are not of small order.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(M_POINT.data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(N_POINT.data()), 1);
  EXPECT_NE(M_POINT, N_POINT);
}

TEST(Spake, HkdfMatchesRfc5869) {
  struct Case {
    Bytes salt, ikm, info;
    std::string okm;
  };
  // Two RFC 5869 SHA-256 vectors, each with 42 bytes of output; the second shows that an empty
  // salt and empty info are accepted.
  const Case cases[] = {
      // Test case 1.
      {from_hex("000102030405060708090a0b0c"), Bytes(22, 0x0b), from_hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Test case 3: no salt, no info.
      {{},
       Bytes(22, 0x0b),
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    Bytes out(42);
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, out));
    EXPECT_EQ(out, from_hex(c.okm));
  }
  // RFC 5869 allows at most 255 hash lengths of output, 8160 bytes for SHA-256, so asking for one
  // byte more must fail.
  Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_sha256({}, Bytes(4, 1), {}, too_long));
}

// Expected values below come from a separate big-integer implementation of the Edwards
// group, HKDF and the transcript, with the same labels and fixed secret scalars.
TEST(Spake, PasswordScalarIsTheBigEndianHkdfOutputReducedModuloTheOrder) {
  // A 100-byte code, made of ten copies of the ten digits, is checked alongside a six-digit code
  // and an empty one.
  std::string long_code;
  for (int i = 0; i < 10; ++i) {
    long_code += "0123456789";
  }
  struct Case {
    std::string password;
    const char* scalar;
  };
  const Case cases[] = {
      {"123456", "3d17a42167cf8525d81ee63183cc75a985a8729dd8be3a5203467b13d4ba9204"},
      {"", "8f9a0740eed9b9410a9624867bf3927f2bb0ace55dd20d8a55482865826f0d0d"},
      {long_code, "6ec552ccdc378e5c55a1ee34231c2680a9ec5887f20aa64861d9a9defe080a0a"},
  };
  for (const Case& c : cases) {
    // Compares all 32 bytes of the scalar; the streamed size tells which case failed.
    EXPECT_EQ(password_scalar(bytes_of(c.password)).bytes(), array_from_hex<32>(c.scalar))
        << c.password.size() << " bytes";
  }
}

TEST(Spake, ExchangeMatchesAnIndependentComputation) {
  const Bytes msg_a =
      from_hex("412d6f6e40d9a2154cfb7916b6bc25d8fdf5b58caa2688a0fc1bf31b53b30ca6cd");
  const Bytes msg_b =
      from_hex("4269bd9d78099fd0b056227b46f57f9ba0065243e0558a9f3c7eb5510bb6a6b6c7");
  const auto key =
      array_from_hex<32>("cf6b9772274542e2a4366a1cdbee9799059fd79a3120c6e7dcc8a0c960022a35");
  const auto tag_b =
      array_from_hex<32>("5ce8dfc8bb02ee14c5211d9400ba8a8b2121aac5ff555a34db7dcdb273fbbc82");
  const auto tag_a =
      array_from_hex<32>("a2eaf846c84c3c9614aac457c1f3cebf134165ca85db9e5899dcd8cc466113ef");

  // The initiator's secret comes from counting_bytes(0), so its 33-byte message is fixed and must
  // equal msg_a byte for byte.
  InitiatorStart start = detail::start_initiator_with(context(), "123456", counting_bytes(0));
  EXPECT_EQ(Bytes(start.message.begin(), start.message.end()), msg_a);

  // The responder uses counting_bytes(64), a different secret, and returns its message and its
  // confirmation tag in one reply.
  auto reply = detail::respond_with(context(), "123456", start.message, counting_bytes(64));
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  EXPECT_EQ(Bytes(reply->message.begin(), reply->message.end()), msg_b);
  EXPECT_EQ(reply->tag, tag_b);

  // Consumes the start state: the initiator checks the responder's tag first, then yields the
  // session key and its own tag.
  auto finish = spake_finish_initiator(std::move(start.state), reply->message, reply->tag);
  ASSERT_TRUE(finish.has_value()) << finish.error().debug();
  EXPECT_EQ(finish->session.key.bytes(), key);
  EXPECT_EQ(finish->tag, tag_a);

  // Consumes the responder's state; the responder gets its session only once the initiator's tag
  // verifies, and the key must equal the initiator's.
  auto session = spake_verify_initiator(std::move(reply->state), finish->tag);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->key.bytes(), key);
}

TEST(Spake, BothSidesAgreeAndEachTagVerifiesAtTheOther) {
  Message first_message{};
  for (int round = 0; round < 2; ++round) {
    // The public call draws its own secret, so no fixed bytes can be compared; only agreement
    // between the two sides is checked.
    InitiatorStart start = spake_start_initiator(context(), "042917");
    EXPECT_EQ(start.message[0], SIDE_A);
    auto reply = spake_respond(context(), "042917", start.message);
    ASSERT_TRUE(reply.has_value()) << reply.error().debug();
    EXPECT_EQ(reply->message[0], SIDE_B);
    auto finish = spake_finish_initiator(std::move(start.state), reply->message, reply->tag);
    ASSERT_TRUE(finish.has_value()) << finish.error().debug();
    auto session = spake_verify_initiator(std::move(reply->state), finish->tag);
    ASSERT_TRUE(session.has_value()) << session.error().debug();

    EXPECT_EQ(finish->session.key.bytes(), session->key.bytes());
    // Each side's session names the other's key: the initiator's peer is the responder key from
    // context(), and the responder's peer is the initiator key.
    EXPECT_EQ(finish->session.peer, rfc8032_key_2());
    EXPECT_EQ(session->peer, rfc8032_key_1());
    // Fresh secret scalars every ceremony.
    if (round == 0) {
      // Keeps the first round's message so the second round can show that a new secret was drawn.
      first_message = start.message;
    } else {
      EXPECT_NE(start.message, first_message);
    }
  }
}

TEST(Spake, AnyDifferenceBetweenTheSidesFailsConfirmation) {
  struct Case {
    const char* what;
    PairingContext responder_context;
    std::string responder_code;
  };
  // Returns a copy of context() with one field changed by the given lambda.
  auto with = [](auto change) {
    PairingContext c = context();
    change(c);
    return c;
  };
  const Case cases[] = {
      {"code", context(), "123457"},
      {"code length", context(), "12345"},
      {"step", with([](PairingContext& c) { c.step += 1; }), "123456"},
      {"epoch", with([](PairingContext& c) { c.epoch = 2; }), "123456"},
      {"subnet", with([](PairingContext& c) { c.subnet = "tandrovf"; }), "123456"},
      {"initiator key", with([](PairingContext& c) { c.initiator_key = rfc8032_key_2(); }),
       "123456"},
      {"responder key", with([](PairingContext& c) { c.responder_key = rfc8032_key_1(); }),
       "123456"},
  };
  for (const Case& c : cases) {
    InitiatorStart start = spake_start_initiator(context(), "123456");
    // The responder still accepts the message, because a mismatch only changes the derived key and
    // tag; it shows up when the initiator checks the responder's tag.
    auto reply = spake_respond(c.responder_context, c.responder_code, start.message);
    ASSERT_TRUE(reply.has_value()) << c.what;
    auto finish = spake_finish_initiator(std::move(start.state), reply->message, reply->tag);
    ASSERT_FALSE(finish.has_value()) << c.what;
    // Every kind of mismatch, including a code one digit shorter, ends in this one error.
    EXPECT_EQ(finish.error(), SpakeError::key_confirmation_failed()) << c.what;
  }
}

TEST(Spake, ResponderTagSentBackAsTheInitiatorsIsRefused) {
  InitiatorStart start = spake_start_initiator(context(), "123456");
  auto reply = spake_respond(context(), "123456", start.message);
  ASSERT_TRUE(reply.has_value());
  // The responder's own tag, handed back as if it came from the initiator, must fail, because each
  // tag binds the role that made it.
  auto verified = spake_verify_initiator(std::move(reply->state), reply->tag);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), SpakeError::key_confirmation_failed());
}

TEST(Spake, TagsOfTheWrongLengthNeverVerify) {
  // Lengths 0 and 31 cut the tag short, and 33 appends a zero to the full, correct tag, so a
  // correct prefix is not enough.
  for (std::size_t length : {0u, 31u, 33u}) {
    InitiatorStart start = spake_start_initiator(context(), "123456");
    auto reply = spake_respond(context(), "123456", start.message);
    ASSERT_TRUE(reply.has_value());
    Bytes tag(reply->tag.begin(), reply->tag.end());
    tag.resize(length, 0);
    auto finish = spake_finish_initiator(std::move(start.state), reply->message, tag);
    ASSERT_FALSE(finish.has_value()) << length;
    EXPECT_EQ(finish.error(), SpakeError::key_confirmation_failed());

    // A second ceremony is needed because the first one's states were moved away; this one tests
    // the responder's check of the initiator's tag.
    InitiatorStart again = spake_start_initiator(context(), "123456");
    auto reply2 = spake_respond(context(), "123456", again.message);
    ASSERT_TRUE(reply2.has_value());
    auto done = spake_finish_initiator(std::move(again.state), reply2->message, reply2->tag);
    ASSERT_TRUE(done.has_value());
    Bytes init_tag(done->tag.begin(), done->tag.end());
    init_tag.resize(length, 0);
    EXPECT_FALSE(spake_verify_initiator(std::move(reply2->state), init_tag).has_value()) << length;
  }
}

TEST(Spake, CodesOfAnyLengthArePasswords) {
  // Codes of 0, 1, 6 and 36 characters and one non-ASCII code all pair; spake_password passes the
  // code's bytes through unchanged.
  const char* codes[] = {"", "7", "123456", "0123456789abcdefghijklmnopqrstuvwxyz", "k\u00F8de"};
  for (const char* code : codes) {
    EXPECT_EQ(spake_password(code), bytes_of(code));
    InitiatorStart start = spake_start_initiator(context(), code);
    auto reply = spake_respond(context(), code, start.message);
    ASSERT_TRUE(reply.has_value()) << code;
    auto finish = spake_finish_initiator(std::move(start.state), reply->message, reply->tag);
    ASSERT_TRUE(finish.has_value()) << code;
    EXPECT_TRUE(spake_verify_initiator(std::move(reply->state), finish->tag).has_value()) << code;
  }
}

// Points an honest peer never sends: not on the curve, of small order, outside the
// prime-order subgroup, non-canonical, or chosen so that the shared point is the neutral
// element. Each is refused with the same text as an undecodable point.
std::vector<std::pair<std::string, Point>> hostile_points(const Point& blinding_of_peer) {
  // Uses EXPECT because the helper returns a value; libsodium must be initialised before the point
  // arithmetic below.
  EXPECT_GE(sodium_init(), 0);
  std::vector<std::pair<std::string, Point>> out = {
      {"not on the curve",
       array_from_hex<32>("0200000000000000000000000000000000000000000000000000000000000000")},
      {"neutral element",
       array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000")},
      {"order 2",
       array_from_hex<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"order 4",
       array_from_hex<32>("0000000000000000000000000000000000000000000000000000000000000000")},
      {"order 8",
       array_from_hex<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
      {"order 8 (other)",
       array_from_hex<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
      {"neutral element, non-canonical y",
       array_from_hex<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
  };
  // A group member plus a point of order 8: on the curve, outside the subgroup.
  Point mixed{};
  // Takes the point labelled order 8, so it depends on the position of that entry in the list
  // above.
  const Point order8 = out[4].second;
  // libsodium returns 0 when the sum can be computed; the sum is on the curve, yet is_valid_point
  // must reject it because it lies outside the prime-order subgroup.
  EXPECT_EQ(crypto_core_ed25519_add(mixed.data(), M_POINT.data(), order8.data()), 0);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
  out.emplace_back("mixed order", mixed);
  // w·B' of the right password: the peer's point minus w·B' is the neutral element.
  Point blinded{};
  const Scalar w = password_scalar(bytes_of("123456"));
  // w times the peer's blinding point is what a peer with a zero secret scalar would send:
  // removing the blinding leaves the neutral element. It matches only a side that uses the
  // password 123456, which both refusal tests use.
  EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(blinded.data(), w.data(), blinding_of_peer.data()),
            0);
  out.emplace_back("shared point is the neutral element", blinded);
  return out;
}

TEST(Spake, ResponderRefusesMalformedAndHostileInitiatorMessages) {
  const Point valid = M_POINT;
  struct Case {
    std::string what;
    Bytes message;
    std::string text;
  };
  // Length is checked before the side byte, and the side byte before the point; each failure has
  // its own text.
  std::vector<Case> cases = {
      {"empty", {}, "invalid length"},
      {"32 bytes", Bytes(valid.begin(), valid.end()), "invalid length"},
      {"34 bytes",
       [&] {
         auto m = message_with(SIDE_A, valid);
         m.push_back(0);
         return m;
       }(),
       "invalid length"},
      {"side B", message_with(SIDE_B, valid), "bad side"},
      {"side byte 0", message_with(0, valid), "bad side"},
      {"side checked before the point",
       message_with(SIDE_B, array_from_hex<32>("02000000000000000000000000000000000000000000000"
                                               "00000000000000000")),
       "bad side"},
  };
  // Every hostile point sent with the right side byte must be refused as a corrupt message, the
  // same text as a point that does not decode.
  for (const auto& [what, point] : hostile_points(M_POINT)) {
    cases.push_back({what, message_with(SIDE_A, point), "corrupt message"});
  }
  for (const Case& c : cases) {
    auto reply = spake_respond(context(), "123456", c.message);
    ASSERT_FALSE(reply.has_value()) << c.what;
    EXPECT_EQ(reply.error(), SpakeError::handshake(c.text)) << c.what;
    // display() puts the fixed SPAKE2 heading in front of the handshake text.
    EXPECT_EQ(reply.error().display(), "SPAKE2 handshake failed: " + c.text) << c.what;
  }
}

TEST(Spake, InitiatorRefusesMalformedAndHostileResponderMessages) {
  struct Case {
    std::string what;
    Bytes message;
    std::string text;
  };
  std::vector<Case> cases = {
      {"empty", {}, "invalid length"},
      {"32 bytes", Bytes(N_POINT.begin(), N_POINT.end()), "invalid length"},
      {"side A", message_with(SIDE_A, N_POINT), "bad side"},
  };
  // Against the initiator, the shared-point case is built from N_POINT, the responder's blinding
  // point.
  for (const auto& [what, point] : hostile_points(N_POINT)) {
    cases.push_back({what, message_with(SIDE_B, point), "corrupt message"});
  }
  for (const Case& c : cases) {
    InitiatorStart start = spake_start_initiator(context(), "123456");
    // The tag is never examined, because each message is refused before confirmation.
    const Tag any_tag{};
    auto finish = spake_finish_initiator(std::move(start.state), c.message, any_tag);
    ASSERT_FALSE(finish.has_value()) << c.what;
    EXPECT_EQ(finish.error(), SpakeError::handshake(c.text)) << c.what;
  }
}

TEST(Spake, ErrorTexts) {
  EXPECT_EQ(SpakeError::handshake("bad side").display(), "SPAKE2 handshake failed: bad side");
  EXPECT_EQ(SpakeError::handshake("bad side").debug(), "Handshake(\"bad side\")");
  EXPECT_EQ(SpakeError::key_confirmation_failed().display(),
            "key confirmation failed \xE2\x80\x94 pairing aborted");
  EXPECT_EQ(SpakeError::key_confirmation_failed().debug(), "KeyConfirmationFailed");
}

TEST(Transcript, IdentityPrefixesEveryPieceAfterTheLabel) {
  const Bytes expected = from_hex(
      "71656c2d636f72652070616972696e6720696420763100000009696e69746961746f720000000874616e64726f"
      "766500000008000000000000000100000008000000000360aa2a00000020d75a980182b10ab7d54bfed3c96407"
      "3a0ee172f3daa62325af021a68f707511a000000203d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968c"
      "c0cd55f12af4660c");
  // The expected bytes are a fixed vector; only the role name differs between the two roles.
  EXPECT_EQ(transcript::pairing_identity(context(), PairingRole::Initiator), expected);

  Bytes responder = expected;
  const Bytes label = bytes_of("responder");
  // Overwrites nine bytes starting at offset 26 with the responder's name, leaving the length and
  // all other bytes as in the initiator's identity.
  std::copy(label.begin(), label.end(), responder.begin() + 22 + 4);
  EXPECT_EQ(transcript::pairing_identity(context(), PairingRole::Responder), responder);
}

TEST(Transcript, TagBindsItsRoleAndVerifiesOnlyAsThatRole) {
  const Bytes key(32, 7);
  const Bytes msg_a = message_with(SIDE_A, M_POINT);
  const Bytes msg_b = message_with(SIDE_B, N_POINT);
  const Tag initiator =
      transcript::confirm_tag(context(), key, PairingRole::Initiator, msg_a, msg_b);
  const Tag responder =
      transcript::confirm_tag(context(), key, PairingRole::Responder, msg_a, msg_b);
  EXPECT_NE(initiator, responder);
  EXPECT_TRUE(
      transcript::verify_confirm(context(), key, PairingRole::Initiator, msg_a, msg_b, initiator));
  // A tag made as initiator must not verify when the verifier expects a responder's tag.
  EXPECT_FALSE(
      transcript::verify_confirm(context(), key, PairingRole::Responder, msg_a, msg_b, initiator));
  // The initiator's message always comes first.
  EXPECT_FALSE(
      transcript::verify_confirm(context(), key, PairingRole::Initiator, msg_b, msg_a, initiator));
  Tag flipped = initiator;
  // Flipping one bit of the last byte must be enough to fail verification.
  flipped[31] ^= 1;
  EXPECT_FALSE(
      transcript::verify_confirm(context(), key, PairingRole::Initiator, msg_a, msg_b, flipped));
}

}  // namespace
}  // namespace qel::spake
