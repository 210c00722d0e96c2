/*
 * Tests the pairing wire codec: each frame kind encodes with its tag byte first and decodes back
 * equal, and the encoders produce exact layouts built from fixed-width integers and
 * length-prefixed fields. The decoder must refuse malformed bodies with a Protocol error whose
 * text is fixed, and it must accept the shortened or odd bodies the format allows. Small helpers
 * build seeds, tags and roster members filled with one value. Most tests loop over a Case table
 * under SCOPED_TRACE, so a failure names its case. Further tests cover FrameReader positions,
 * abort reasons mapped to errors, random mutations of valid bodies, and roster texts or addresses
 * the encoder drops so that a joiner can keep what it receives.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "qel/testing/bytes.hpp"

#include "qel/net/pairing/wire_codec.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/roster.hpp"
#include "qel/testing/temp_dir.hpp"

namespace qel::wire {
namespace {

using qel::testing::concat;
using qel::testing::field;
using qel::testing::u32;
using qel::testing::u64;
using roster::RosterEntry;
using roster::Tombstone;

// n copies of v, used for key-share messages and seed and tag bytes in expected layouts.
Bytes filled(std::size_t n, std::uint8_t v) {
  return Bytes(n, v);
}

// A SeedBytes with every byte v; the layout test shows a seed goes on the wire as 20 raw bytes
// with no length.
SeedBytes seed_of(std::uint8_t v) {
  SeedBytes s;
  s.fill(v);
  return s;
}

// A Tag with every byte v; spake2 and confirm put a tag on the wire as 32 raw bytes with no length
// prefix.
Tag tag_of(std::uint8_t v) {
  Tag t;
  t.fill(v);
  return t;
}

// `levels` empty arrays inside one another.
std::string nested_arrays(std::size_t levels) {
  // For example, 3 gives "[[[]]]", three arrays each inside the previous one.
  return std::string(levels, '[') + std::string(levels, ']');
}

// A roster member with a fixed label, machine id and last-seen text; the second field stays empty
// because the layout test shows encode_seed never writes it.
RosterEntry member(std::string pubkey, std::optional<nlohmann::ordered_json> address,
                   std::uint64_t lease = 0) {
  return RosterEntry{std::move(pubkey), "", "box", "mid", std::move(address), "1700000000", lease};
}

// Invalid UTF-8; each text field's check must reject it with a message naming that field.
const std::string kBadUtf8 = "\xc3\x28";

// The cases cover boundaries: a zero and a UINT64_MAX step, empty intro texts, an empty Spake1
// message, both Done values, Seeds with empty and filled lists, and an Abort reason byte (200)
// that has no meaning; Abort is tag 0.
TEST(Wire, EveryKindRoundTripsWithItsTagByte) {
  nlohmann::ordered_json addr = {{"id", "ab"}, {"addrs", {{{"Ip", "127.0.0.1:50312"}}}}};
  struct Case {
    PairingFrame frame;
    std::uint8_t tag;
    std::string_view name;
  };
  const Case cases[] = {
      {Hello{"tandrove", 56666666, std::nullopt}, 1, "Hello"},
      {Hello{"tandrove", 0, Intro{"desk \u00e9", "m-1"}}, 1, "Hello"},
      {Hello{"", UINT64_MAX, Intro{"", ""}}, 1, "Hello"},
      {Announce{7}, 2, "Announce"},
      {Spake1{filled(33, 0x41)}, 3, "Spake1"},
      {Spake1{{}}, 3, "Spake1"},
      {Spake2{filled(33, 0x42), tag_of(9)}, 4, "Spake2"},
      {Confirm{tag_of(0xee)}, 5, "Confirm"},
      {Done{true}, 6, "Done"},
      {Done{false}, 6, "Done"},
      {Seed{seed_of(3), 1, {}, {}}, 7, "Seed"},
      {Seed{seed_of(4),
            9,
            {member("k1", addr, 5), member("k2", std::nullopt)},
            {Tombstone{"k3", "", "1700000001"}}},
       7, "Seed"},
      {Abort{2, 37}, 0, "Abort"},
      {Abort{200, 0}, 0, "Abort"},
  };
  // Each case checks the first byte and kind_name, then that decoding its own encoding gives an
  // equal frame, so the encoder and decoder agree on every field.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Bytes body = encode_frame(c.frame);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body[0], c.tag);
    EXPECT_EQ(c.frame.kind_name(), c.name);
    auto decoded = decode_frame(body);
    // ASSERT stops the case here, so the dereference below never runs on an error.
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, c.frame);
  }
}

// Byte-exact layouts: a Hello without an intro ends after its step, and an intro adds two fields.
// The spake messages carry a length prefix while tags are raw. Abort is tag 0, a reason byte, then
// a u64. A Seed is its tag, 20 seed bytes, a u64 epoch, a u32 count of members, the members, then
// a u32 count of tombstones and the tombstones.
TEST(Wire, EncodersWriteTheDocumentedLayout) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  };
  // An empty addrs array, so the expected compact JSON text below has no spaces and no elements.
  const nlohmann::ordered_json addr = {{"id", "ab"}, {"addrs", nlohmann::ordered_json::array()}};
  // The expected bytes omit each entry's second text ("other-subnet-never-sent", "x") and the
  // tombstone's middle "x", so those fields never reach the wire.
  const Case cases[] = {
      {"hello without intro", encode_hello("ab", 0x0102030405060708, std::nullopt),
       concat({{1}, field("ab"), u64(0x0102030405060708)})},
      {"hello with intro", encode_hello("ab", 5, Intro{"L", "MM"}),
       concat({{1}, field("ab"), u64(5), field("L"), field("MM")})},
      {"announce", encode_announce(0xfeULL << 56), concat({{2}, u64(0xfeULL << 56)})},
      {"spake1", encode_spake1(Bytes{9, 8}), concat({{3}, u32(2), {9, 8}})},
      {"spake2", encode_spake2(Bytes{7}, tag_of(1)), concat({{4}, u32(1), {7}, filled(32, 1)})},
      {"confirm", encode_confirm(tag_of(2)), concat({{5}, filled(32, 2)})},
      {"done true", encode_done(true), Bytes{6, 1}},
      {"done false", encode_done(false), Bytes{6, 0}},
      {"abort", encode_abort(2, 37), concat({{0, 2}, u64(37)})},
      {"seed empty lists", encode_seed(seed_of(5), 3, {}, {}),
       concat({{7}, filled(20, 5), u64(3), u32(0), u32(0)})},
      {"seed with entries",
       encode_seed(seed_of(6), 1,
                   std::vector<RosterEntry>{
                       RosterEntry{"pk", "other-subnet-never-sent", "lab", "mid", addr, "12", 4},
                       RosterEntry{"pk2", "x", "", "", std::nullopt, "0", 0}},
                   std::vector<Tombstone>{Tombstone{"dead", "x", "99"}}),
       concat({{7},
               filled(20, 6),
               u64(1),
               u32(2),
               // member 1: the address as compact JSON text
               field("pk"),
               field("lab"),
               field("mid"),
               field(R"({"id":"ab","addrs":[]})"),
               field("12"),
               u64(4),
               // member 2: no address is an empty field
               field("pk2"),
               field(""),
               field(""),
               field(""),
               field("0"),
               u64(0),
               // tombstones
               u32(1),
               field("dead"),
               field("99")})},
  };
  // Comparing whole vectors makes any extra, missing or reordered byte fail the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// Each body must fail with exactly this text. Field lengths above 65536 are out of range even when
// bytes follow, while 65536 with too few bytes is only truncated. Intro and roster labels and
// machine ids have a 255-byte limit, and the error reports the actual length. Addresses may nest
// at most 32 levels.
TEST(Wire, DecoderRefusesMalformedBodies) {
  // The prefixes reuse valid heads, so each case fails at the one part it changes: a Hello up to
  // its step, or a Seed up to its epoch.
  const Bytes hello_head = concat({{1}, field("tandrove"), u64(9)});
  const Bytes seed_head = concat({{7}, filled(20, 1), u64(1)});
  // One member that decodes, with an empty address field, which means no address.
  const Bytes good_member =
      concat({field("pk"), field("lab"), field("mid"), field(""), field("1"), u64(0)});
  // A member whose text fields are good except the one replaced by `bad`.
  auto member_with = [](int which, std::string_view bad) {
    // Field order is 0 pubkey, 1 label, 2 machine id, 3 address text, 4 last seen, matching the
    // error names the cases expect.
    std::string_view f[] = {"pk", "lab", "mid", "", "1"};
    f[which] = bad;
    return concat({field(f[0]), field(f[1]), field(f[2]), field(f[3]), field(f[4]), u64(0)});
  };
  struct Case {
    const char* what;
    Bytes body;
    std::string text;
  };
  // A member count of 4294967295 with nothing after it reports truncation, not a count error, and
  // so does any count above the entries present.
  const Case cases[] = {
      {"empty body", {}, "frame truncated"},
      {"tag 8", {8}, "unknown frame tag 8"},
      {"tag 255", {255, 0, 0}, "unknown frame tag 255"},
      {"hello, one byte after step", concat({hello_head, {0}}), "frame truncated"},
      {"hello, label without machine id", concat({hello_head, field("L")}), "frame truncated"},
      {"hello, step cut short", concat({{1}, field("tandrove"), {0, 0, 0}}), "frame truncated"},
      {"hello, subnet not utf-8", concat({{1}, field(kBadUtf8), u64(1)}), "subnet name not utf-8"},
      {"hello, label not utf-8", concat({hello_head, field(kBadUtf8), field("m")}),
       "intro label not utf-8"},
      {"hello, machine id not utf-8", concat({hello_head, field("L"), field(kBadUtf8)}),
       "intro machine id not utf-8"},
      {"hello, label of 256 bytes", concat({hello_head, field(std::string(256, 'L')), field("m")}),
       "intro label of 256 bytes is over the 255-byte limit"},
      {"hello, label of 65000 bytes",
       concat({hello_head, field(std::string(65000, 'L')), field("m")}),
       "intro label of 65000 bytes is over the 255-byte limit"},
      {"hello, machine id of 256 bytes",
       concat({hello_head, field("L"), field(std::string(256, 'm'))}),
       "intro machine id of 256 bytes is over the 255-byte limit"},
      {"field length 65537", concat({{3}, u32(65537), filled(16, 0)}), "field length out of range"},
      {"field length 4294967295", concat({{3}, u32(0xffffffff)}), "field length out of range"},
      {"field length 65536 with no room", concat({{3}, u32(65536), filled(10, 0)}),
       "frame truncated"},
      {"announce short", {2, 0, 0, 0}, "frame truncated"},
      {"spake2 without tag", concat({{4}, u32(1), {1}, filled(31, 0)}), "frame truncated"},
      {"confirm 31 bytes", concat({{5}, filled(31, 0)}), "frame truncated"},
      {"done empty", {6}, "frame truncated"},
      {"seed of 19 bytes", concat({{7}, filled(19, 0)}), "frame truncated"},
      {"seed without epoch", concat({{7}, filled(20, 0), {0, 0}}), "frame truncated"},
      {"member count 4294967295 and no entries", concat({seed_head, u32(0xffffffff)}),
       "frame truncated"},
      {"member count above the entries present", concat({seed_head, u32(2), good_member, u32(0)}),
       "frame truncated"},
      {"members without tombstone count", concat({seed_head, u32(1), good_member}),
       "frame truncated"},
      {"tombstone count above the entries", concat({seed_head, u32(0), u32(3)}), "frame truncated"},
      {"member address not json", concat({seed_head, u32(1), member_with(3, "{"), u32(0)}),
       "roster address not json"},
      {"member address with trailing text",
       concat({seed_head, u32(1), member_with(3, "{} x"), u32(0)}), "roster address not json"},
      {"member address nested 33 levels",
       concat({seed_head, u32(1), member_with(3, nested_arrays(33)), u32(0)}),
       "roster address nests deeper than 32 levels"},
      {"member address nested 126 levels, as the roster file could no longer load",
       concat({seed_head, u32(1), member_with(3, nested_arrays(126)), u32(0)}),
       "roster address nests deeper than 32 levels"},
      {"member pubkey not utf-8", concat({seed_head, u32(1), member_with(0, kBadUtf8), u32(0)}),
       "roster pubkey not utf-8"},
      {"member label not utf-8", concat({seed_head, u32(1), member_with(1, kBadUtf8), u32(0)}),
       "roster label not utf-8"},
      {"member machine id not utf-8", concat({seed_head, u32(1), member_with(2, kBadUtf8), u32(0)}),
       "roster machine_id not utf-8"},
      {"member label of 256 bytes",
       concat({seed_head, u32(1), member_with(1, std::string(256, 'l')), u32(0)}),
       "roster label of 256 bytes is over the 255-byte limit"},
      {"member machine id of 256 bytes",
       concat({seed_head, u32(1), member_with(2, std::string(256, 'm')), u32(0)}),
       "roster machine_id of 256 bytes is over the 255-byte limit"},
      {"member last seen not utf-8", concat({seed_head, u32(1), member_with(4, kBadUtf8), u32(0)}),
       "roster last_seen not utf-8"},
      {"tombstone pubkey not utf-8",
       concat({seed_head, u32(0), u32(1), field(kBadUtf8), field("1")}),
       "tombstone pubkey not utf-8"},
      {"tombstone stamp not utf-8",
       concat({seed_head, u32(0), u32(1), field("k"), field(kBadUtf8)}),
       "tombstone stamp not utf-8"},
      {"abort without value", {0, 1, 0, 0}, "frame truncated"},
  };
  // Every failure must be a Protocol error, and its display must be the fixed prefix followed by
  // the same text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_frame(c.body);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, WireError::Kind::Protocol);
    EXPECT_EQ(decoded.error().text, c.text);
    EXPECT_EQ(decoded.error().display(), "pairing wire protocol error: " + c.text);
  }
}

// What decodes anyway: bytes after an Announce are ignored, and any nonzero Done byte (2 here)
// means true. A Hello or Seed may end early, which gives no intro or empty lists. An empty address
// field is no address, an unknown abort reason byte is kept, and 255-byte texts pass at their
// limit.
TEST(Wire, DecoderIsLenientWhereTheFormatAllows) {
  struct Case {
    const char* what;
    Bytes body;
    PairingFrame want;
  };
  const Case cases[] = {
      {"announce with trailing bytes", concat({{2}, u64(4), {1, 2, 3}}), Announce{4}},
      {"done with ok byte 2", {6, 2}, Done{true}},
      {"hello ends after step", concat({{1}, field("s"), u64(3)}), Hello{"s", 3, std::nullopt}},
      {"seed ends after epoch", concat({{7}, filled(20, 1), u64(2)}), Seed{seed_of(1), 2, {}, {}}},
      {"seed with zero counts", concat({{7}, filled(20, 1), u64(2), u32(0), u32(0)}),
       Seed{seed_of(1), 2, {}, {}}},
      {"member with empty address has none",
       concat({{7},
               filled(20, 1),
               u64(2),
               u32(1),
               field("pk"),
               field("l"),
               field("m"),
               field(""),
               field("5"),
               u64(1),
               u32(0)}),
       Seed{seed_of(1), 2, {RosterEntry{"pk", "", "l", "m", std::nullopt, "5", 1}}, {}}},
      {"abort keeps an unknown reason byte", concat({{0, 99}, u64(1)}), Abort{99, 1}},
      {"hello with a label and a machine id of 255 bytes",
       concat(
           {{1}, field("s"), u64(3), field(std::string(255, 'L')), field(std::string(255, 'm'))}),
       Hello{"s", 3, Intro{std::string(255, 'L'), std::string(255, 'm')}}},
      {"member with a label and a machine id of 255 bytes",
       concat({{7},
               filled(20, 1),
               u64(2),
               u32(1),
               field("pk"),
               field(std::string(255, 'l')),
               field(std::string(255, 'm')),
               field(""),
               field("5"),
               u64(1),
               u32(0)}),
       Seed{seed_of(1),
            2,
            {RosterEntry{"pk", "", std::string(255, 'l'), std::string(255, 'm'), std::nullopt, "5",
                         1}},
            {}}},
  };
  // Success is asserted before the dereference, with the error's debug text shown if it fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_frame(c.body);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    EXPECT_EQ(*decoded, c.want);
  }
}

// The body claims a 70000-byte field but holds 2 bytes, so read_bytes fails and the position stays
// 0. take(SIZE_MAX) fails without wrapping. read_u32 then consumes 4 bytes, leaving 2, so read_u64
// (8 bytes) fails and 2 bytes remain.
TEST(Wire, FrameReaderStaysPutOnFailure) {
  const Bytes body = concat({u32(70000), {1, 2}});
  FrameReader r(body);
  EXPECT_FALSE(r.read_bytes());
  EXPECT_EQ(r.position(), 0u);
  EXPECT_FALSE(r.take(SIZE_MAX));
  EXPECT_EQ(r.position(), 0u);
  ASSERT_TRUE(r.read_u32());
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_FALSE(r.read_u64());
  EXPECT_EQ(r.remaining(), 2u);
}

// Reason 1 means busy, and 2 means rate limited with the value as seconds to wait. Reason 3 means
// outside the window, and 4 names the subnet passed in. Reasons 5 and 6 both become a key
// confirmation failure. Reason 7 is a Seed too large, with the value as its byte count. Reasons 0
// and 8 are unknown and become Protocol errors.
TEST(Wire, AbortReasonsBecomeTheirErrors) {
  struct Case {
    std::uint8_t reason;
    std::uint64_t value;
    std::string debug;
    std::string display;
  };
  const Case cases[] = {
      {1, 0, "Refused(Busy)",
       "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 37, "Refused(RateLimited(37))",
       "pairing refused: pairing rate-limited \u2014 retry in 37s"},
      {3, 0, "OutsideWindow", "pairing rejected: TOTP step outside the \u00b11 window"},
      {4, 0, "UnknownSubnet(\"mine\")", "pairing rejected: unknown subnet mine"},
      {5, 0, "Inner(KeyConfirmationFailed)", "key confirmation failed \u2014 pairing aborted"},
      {6, 0, "Inner(KeyConfirmationFailed)", "key confirmation failed \u2014 pairing aborted"},
      {0, 0, "Protocol(\"unknown abort reason 0\")",
       "pairing wire protocol error: unknown abort reason 0"},
      {7, 70123, "RosterTooLarge(70123)",
       "pairing roster too large: a Seed frame of 70123 bytes does not fit in one frame (at most "
       "65536)"},
      {8, 3, "Protocol(\"unknown abort reason 8\")",
       "pairing wire protocol error: unknown abort reason 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.reason));
    // "mine" appears only in reason 4's texts; every other reason ignores the subnet name.
    const WireError e = abort_to_error(c.reason, c.value, "mine");
    EXPECT_EQ(e.debug(), c.debug);
    EXPECT_EQ(e.display(), c.display);
  }
}

// Debug text wraps the variant and payload; display adds a prefix per variant. unexpected_frame
// names the kind it expected and the kind it got.
TEST(Wire, ErrorTextsOfTheRemainingVariants) {
  struct Case {
    WireError error;
    std::string debug;
    std::string display;
  };
  const Case cases[] = {
      {WireError::io("read len: early eof"), "Io(\"read len: early eof\")",
       "pairing wire io: read len: early eof"},
      {WireError::protocol("frame truncated"), "Protocol(\"frame truncated\")",
       "pairing wire protocol error: frame truncated"},
      {WireError::inner_error(spake::SpakeError::handshake("bad side")),
       "Inner(Handshake(\"bad side\"))", "SPAKE2 handshake failed: bad side"},
      {unexpected_frame("Seed", Abort{1, 0}), "Protocol(\"expected Seed, got Abort\")",
       "pairing wire protocol error: expected Seed, got Abort"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

// For each valid body, every prefix from empty to whole is decoded, then 3000 copies with 1 to 4
// bytes overwritten. A decode may succeed, but a failure must be a Protocol error, never another
// kind.
TEST(Wire, MutatedBodiesDecodeOrFailCleanly) {
  const nlohmann::ordered_json addr = {{"id", "ab"}, {"addrs", {{{"Relay", "u"}}}}};
  const Bytes seeds[] = {
      encode_hello("tandrove", 9, Intro{"l", "m"}),
      encode_spake2(filled(33, 0x42), tag_of(1)),
      encode_seed(seed_of(1), 2, std::vector<RosterEntry>{member("k", addr, 1)},
                  std::vector<Tombstone>{Tombstone{"t", "", "1"}}),
  };
  // A fixed seed makes every run mutate the same bytes, so a failure repeats.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    // The shift drops the low bits, which repeat on short cycles in this kind of generator.
    return state >> 8;
  };
  for (const Bytes& seed : seeds) {
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
      // cut 0 gives an empty span, the same as the empty-body case above.
      auto r = decode_frame(std::span(seed).first(cut));
      if (!r) {
        EXPECT_EQ(r.error().kind, WireError::Kind::Protocol);
      }
    }
    for (int round = 0; round < 3000; ++round) {
      Bytes body = seed;
      // next() % 4 gives 0 to 3, so each round changes 1 to 4 positions; a position may be hit
      // twice or keep its old value.
      for (int flips = 1 + static_cast<int>(next() % 4); flips > 0; --flips) {
        body[next() % body.size()] = static_cast<std::uint8_t>(next());
      }
      auto r = decode_frame(body);
      if (!r) {
        EXPECT_EQ(r.error().kind, WireError::Kind::Protocol);
      }
    }
  }
}

// A member whose label or machine id is over its bound (kept in a roster written before the
// bound) goes with that text empty, instead of in a frame every joiner refuses; the texts that
// fit go as they are.
TEST(Wire, SeedMemberTextsOverTheirBoundGoEmpty) {
  // At the bound both texts go through. One byte over blanks only that text, and even a 65000-byte
  // label leaves the body within MAX_FRAME_LEN.
  struct Case {
    const char* what;
    std::string label;
    std::string machine_id;
    std::string sent_label;
    std::string sent_machine_id;
  };
  const std::string longest_label(MAX_LABEL_LEN, 'l');
  const std::string longest_id(MAX_MACHINE_ID_LEN, 'm');
  const Case cases[] = {
      {"both at their bound", longest_label, longest_id, longest_label, longest_id},
      {"label one over", longest_label + "l", "mid", "", "mid"},
      {"label of 65000 bytes", std::string(65000, 'l'), "mid", "", "mid"},
      {"machine id one over", "box", longest_id + "m", "box", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RosterEntry kept{"pk", "", c.label, c.machine_id, std::nullopt, "5", 1};
    // {&kept, 1} passes a one-entry span without building a vector.
    const Bytes body = encode_seed(seed_of(1), 2, {&kept, 1}, {});
    EXPECT_LE(body.size(), MAX_FRAME_LEN);
    const auto decoded = decode_frame(body);
    ASSERT_TRUE(decoded) << decoded.error().debug();
    const auto* seed = decoded->get_if<Seed>();
    ASSERT_NE(seed, nullptr);
    ASSERT_EQ(seed->members.size(), 1u);
    EXPECT_EQ(seed->members[0],
              (RosterEntry{"pk", "", c.sent_label, c.sent_machine_id, std::nullopt, "5", 1}));
  }
}

// check_intro gives nullopt when both texts fit, and otherwise the same Protocol error the decoder
// gives for such a Hello.
TEST(Wire, IntroBoundsAreCheckedBeforeSending) {
  EXPECT_EQ(check_intro(Intro{std::string(MAX_LABEL_LEN, 'l'), std::string(64, 'a')}),
            std::nullopt);
  EXPECT_EQ(check_intro(Intro{std::string(65000, 'l'), "m"}),
            WireError::protocol("intro label of 65000 bytes is over the 255-byte limit"));
  EXPECT_EQ(check_intro(Intro{"desk", std::string(256, 'm')}),
            WireError::protocol("intro machine id of 256 bytes is over the 255-byte limit"));
}

// What a joiner takes from a Seed frame it keeps in its roster file: every address the decoder
// accepts saves and loads back unchanged, with the file's own levels around it. A seed holder
// whose roster holds an address too deep to be accepted (from a file written before the bound)
// sends that member without it, instead of a frame every joiner refuses.
TEST(Wire, SeedMemberAddressesAreOnesTheJoinersRosterCanKeep) {
  // The roster file goes into a subdirectory of a fresh temporary directory, and each round writes
  // it again.
  qel::testing::TempDir dir("qel-wire");
  const auto path = dir.path() / "identity" / "roster.json";
  // Depths 1 and 2 and the largest jsonio accepts each survive encoding unchanged. After merging,
  // saving and loading, the store compares equal.
  for (const std::size_t levels : {std::size_t{1}, std::size_t{2}, jsonio::kMaxValueDepth}) {
    SCOPED_TRACE(levels);
    const auto address = jsonio::parse(nested_arrays(levels));
    ASSERT_TRUE(address.has_value());
    const RosterEntry sent = member("pk", jsonio::to_json(*address), 3);
    const auto decoded = decode_frame(encode_seed(seed_of(1), 2, {&sent, 1}, {}));
    ASSERT_TRUE(decoded) << decoded.error().debug();
    const auto* seed = decoded->get_if<Seed>();
    ASSERT_NE(seed, nullptr);
    ASSERT_EQ(seed->members.size(), 1u);
    EXPECT_EQ(seed->members[0], sent);

    roster::RosterStore store;
    store.merge(seed->members[0]);
    ASSERT_TRUE(store.save_to(path).has_value());
    EXPECT_EQ(roster::RosterStore::load_from(path), store);
  }

  // One level beyond kMaxValueDepth still parses here, yet the encoder sends the member without
  // its address and keeps its pubkey.
  const auto too_deep = jsonio::parse(nested_arrays(jsonio::kMaxValueDepth + 1));
  ASSERT_TRUE(too_deep.has_value());
  const RosterEntry kept_from_old_file = member("pk", jsonio::to_json(*too_deep), 3);
  const auto decoded = decode_frame(encode_seed(seed_of(1), 2, {&kept_from_old_file, 1}, {}));
  ASSERT_TRUE(decoded) << decoded.error().debug();
  const auto* seed = decoded->get_if<Seed>();
  ASSERT_NE(seed, nullptr);
  ASSERT_EQ(seed->members.size(), 1u);
  EXPECT_FALSE(seed->members[0].address.has_value());
  EXPECT_EQ(seed->members[0].pubkey_hex, "pk");
}

}  // namespace
}  // namespace qel::wire
