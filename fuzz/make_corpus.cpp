// Writes the seed corpora: valid encodings made by the encoders, and the edge cases each decoder
// must refuse or accept exactly. Run once after a format change:
//   qel_fuzz_make_corpus <repository>/fuzz/corpus

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/daemon/seedproofx.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/mesh/seedproof.hpp"
#include "qel/net/pairing/wire_codec.hpp"
#include "qel/proto/identity.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"

namespace {

using namespace qel;
using Bytes = std::vector<std::uint8_t>;

// Root folder of all corpora; main sets it from the command line before any corpus function runs,
// and every put joins a target name under it.
std::filesystem::path g_root;

// Creates the target's folder on every call, so targets need no setup, and truncates any existing
// seed so a rerun replaces a file of the same name rather than appending to it.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const auto dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}
void put(const std::string& target, const std::string& name, const std::string& text) {
  put(target, name, Bytes(text.begin(), text.end()));
}

// Deterministic key: a 32-byte secret filled with n always yields the same public key, so
// rerunning writes identical seeds; key_hex(1) and address(1) name the same node.
std::string key_hex(std::uint8_t n) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(n);
  return identity::to_hex(identity::Identity::from_secret_bytes(secret).public_key().to_bytes());
}

// Builds an address with one of each kind shown (IPv4, IPv6, relay URL, custom kind 9) and returns
// the JSON that addr_to_json writes, so the seeds match what the JSON reader receives from the
// encoder.
nlohmann::ordered_json address(std::uint8_t n) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(n);
  const auto id = identity::Identity::from_secret_bytes(secret).public_key().to_bytes();
  transport::EndpointAddr addr(
      id,
      {*transport::parse_socket_addr("127.0.0.1:50312"), *transport::parse_socket_addr("[::1]:7"),
       transport::RelayUrl{"https://relay.test"}, transport::CustomAddr{9, {0xab, 0x01}}});
  return endpoint::addr_to_json(addr);
}

// Three entries spanning the field edges: all fields filled; empty label and machine id with no
// address and lease 0; a non-ASCII subnet, quotes in the label, an arbitrary JSON object as
// address (keys out of order, a float), and both the text and the number at UINT64_MAX.
std::vector<roster::RosterEntry> members() {
  return {
      {key_hex(1), "tandrove", "WORKSTATION", "m-1", address(1), "1700000000", 3},
      {key_hex(2), "tandrove", "", "", std::nullopt, "0", 0},
      {key_hex(3), "k\u00e4se", "lab \"q\"", "m-3", nlohmann::ordered_json{{"z", 1}, {"a", 1.5}},
       "18446744073709551615", UINT64_MAX},
  };
}
// The second tombstone has an empty time text and a subnet other than the members' subnets.
std::vector<roster::Tombstone> tombstones() {
  return {{key_hex(4), "tandrove", "1700000001"}, {key_hex(5), "other", ""}};
}

// Big-endian: u32(65537) gives 00 01 00 01.
Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Valid frames come first, from the encoders; the frames after them are built by hand, one
// malformed field each.
void wire_corpus() {
  wire::Tag tag{};
  tag.fill(0x5a);
  wire::SeedBytes seed{};
  seed.fill(0x11);
  const Bytes msg(33, 0x42);
  put("wire_frame", "hello", wire::encode_hello("tandrove", 56666666, std::nullopt));
  put("wire_frame", "hello_intro",
      wire::encode_hello("tandrove", 1, wire::Intro{"WORKSTATION", "m-1"}));
  put("wire_frame", "announce", wire::encode_announce(UINT64_MAX));
  put("wire_frame", "spake1", wire::encode_spake1(msg));
  put("wire_frame", "spake2", wire::encode_spake2(msg, tag));
  put("wire_frame", "confirm", wire::encode_confirm(tag));
  put("wire_frame", "done", wire::encode_done(true));
  put("wire_frame", "seed", wire::encode_seed(seed, 9, members(), tombstones()));
  put("wire_frame", "seed_empty", wire::encode_seed(seed, 0, {}, {}));
  put("wire_frame", "abort", wire::encode_abort(2, 30));
  put("wire_frame", "unknown_tag", Bytes{0x08, 0, 0, 0, 0});
  // Declares a 65537-byte field, but only 8 bytes follow; field_truncated below instead declares
  // 100 and gives 3.
  put("wire_frame", "field_too_long", cat({Bytes{1}, u32(65537), Bytes(8, 'a')}));
  put("wire_frame", "field_truncated", cat({Bytes{1}, u32(100), Bytes(3, 'a')}));
  // 0xc3 must be followed by a continuation byte (10xxxxxx), and 0x28 is not one, so the two bytes
  // are not valid UTF-8.
  put("wire_frame", "not_utf8", cat({Bytes{1}, u32(2), Bytes{0xc3, 0x28}, Bytes(8, 0)}));
  // Ends in a list count of 0xffffffff with no entries after it, so a decoder has to fail on the
  // missing bytes rather than trust the count.
  put("wire_frame", "seed_huge_count", cat({Bytes{7}, Bytes(20, 1), Bytes(8, 0), u32(0xffffffff)}));

  // The offset 29 must stay equal to one tag byte plus the encoded seed and epoch widths; if
  // either width changes, this slice starts inside a field.
  const Bytes seed_frame = wire::encode_seed(seed, 9, members(), tombstones());
  // The lists start after the tag byte, the seed and the epoch.
  put("wire_seed_lists", "lists", Bytes(seed_frame.begin() + 29, seed_frame.end()));
  // One zero count for each of the two lists, the same lists the seed frame encodes after its
  // epoch.
  put("wire_seed_lists", "empty", cat({u32(0), u32(0)}));
  put("wire_seed_lists", "huge_count", cat({u32(0xffffffff)}));
  put("wire_seed_lists", "truncated_entry", cat({u32(1), u32(64), Bytes(10, 'a')}));
}

void seedproof_corpus() {
  using M = seedproof::SeedProofMsg;
  seedproof::Nonce nonce{};
  nonce.fill(7);
  seedproof::Tag tag{};
  tag.fill(9);
  put("seedproof_msg", "nonce", M{M::Nonce{nonce}}.encode());
  put("seedproof_msg", "tag", M{M::Tag{tag}}.encode());
  // The offer repeats a name and holds a non-ASCII one, to cover duplicates and UTF-8 in one
  // input.
  put("seedproof_msg", "offer", M{M::Offer{nonce, {"tandrove", "k\u00e4se", "tandrove"}}}.encode());
  put("seedproof_msg", "offer_empty", M{M::Offer{nonce, {}}}.encode());
  // Proofs are listed in descending order, and the three-proof variant adds one more, so any
  // ordering or count rule in the decoder gets exercised.
  put("seedproof_msg", "proofs", M{M::Proofs{{{3, tag}, {2, tag}}}}.encode());
  put("seedproof_msg", "proofs_three", M{M::Proofs{{{3, tag}, {2, tag}, {1, tag}}}}.encode());
  // A valid Tag message plus one extra byte; the decoder must not ignore trailing bytes silently.
  Bytes trailing = M{M::Tag{tag}}.encode();
  trailing.push_back(0);
  put("seedproof_msg", "trailing_byte", trailing);
  put("seedproof_msg", "offer_huge_count", cat({Bytes{2}, Bytes(32, 7), u32(0xffffffff)}));
  put("seedproof_msg", "unknown_tag", Bytes{4});

  // Same members and tombstones as the wire seed frame, so the two encodings of one roster can be
  // compared across corpora.
  put("roster_snapshot", "snapshot", seedproofx::encode_roster_snapshot(members(), tombstones()));
  put("roster_snapshot", "empty", seedproofx::encode_roster_snapshot({}, {}));
  Bytes snap_trailing = seedproofx::encode_roster_snapshot({}, {});
  snap_trailing.push_back(1);
  put("roster_snapshot", "trailing_byte", snap_trailing);
  put("roster_snapshot", "huge_count", u32(0xfffffff0));

  // Key bytes of length 32, 0 and 3, with versions 4, 0 and UINT64_MAX.
  const std::vector<seedproofx::KeyRecord> records = {
      {"tandrove", Bytes(32, 0xee), 4}, {"k\u00e4se", Bytes{}, 0}, {"x", Bytes(3, 1), UINT64_MAX}};
  put("record_list", "records", seedproofx::encode_record_list(records));
  put("record_list", "empty", seedproofx::encode_record_list({}));
  put("record_list", "huge_count", u32(0xffffffff));
  // One record whose first field declares 8 bytes, with only one byte present.
  put("record_list", "truncated", cat({u32(1), u32(8), Bytes{'t'}}));
}

void json_corpus() {
  // The dereference assumes the compact writer succeeds on this address; a failure here would stop
  // corpus generation.
  put("endpoint_addr_json", "full", *jsonio::to_compact(address(1)));
  put("endpoint_addr_json", "no_addrs", R"({"id":")" + key_hex(2) + R"(","addrs":[]})");
  put("endpoint_addr_json", "bad_ip", R"({"id":")" + key_hex(2) + R"(","addrs":[{"Ip":"x"}]})");
  put("endpoint_addr_json", "custom_odd_hex",
      R"({"id":")" + key_hex(2) + R"(","addrs":[{"Custom":{"kind":1,"data":"abc"}}]})");
  // 200 nested arrays, to reach any depth limit in the parser.
  put("endpoint_addr_json", "deep", std::string(200, '[') + std::string(200, ']'));

  subnet::SubnetStore subnets;
  subnet::Seed seed{};
  seed.fill(0x3c);
  (void)subnets.create("tandrove", seed, 2);
  (void)subnets.create("k\u00e4se", seed, 0);
  // Index 1 is the second create call, which relies on create appending in call order; this fills
  // the optional fields the first subnet leaves empty.
  subnets.subnets[1].prev_seed_hex = std::string(40, 'f');
  subnets.subnets[1].user = "alice";
  subnets.subnets[1].hide_new_endpoints = true;
  put("subnet_store", "store", *jsonio::to_pretty(subnets.to_json()));
  put("subnet_store", "empty", std::string(R"({"subnets": []})"));
  put("subnet_store", "duplicate_key",
      std::string(
          R"({"subnets": [{"name": "a", "name": "b", "seed_hex": "", "epoch": 1, "created": "0"}]})"));
  put("subnet_store", "epoch_float",
      std::string(R"({"subnets": [{"name": "a", "seed_hex": "", "epoch": 1.0, "created": "0"}]})"));
  // A UTF-8 byte order mark before otherwise valid JSON.
  put("subnet_store", "bom", "\xef\xbb\xbf{\"subnets\": []}");

  roster::RosterStore roster;
  roster.members = members();
  roster.tombstones = tombstones();
  put("roster_store", "store", *jsonio::to_pretty(roster.to_json()));
  put("roster_store", "empty", std::string("{}"));
  put("roster_store", "address_null",
      R"({"members": [{"pubkey_hex": "a", "subnet": "s", "label": "", "machine_id": "",)"
      R"( "address": null, "last_seen": "0", "lease_epoch": 0}]})");
  // Members and tombstones as positional arrays rather than objects.
  put("roster_store", "array_record",
      std::string(
          R"({"members": [["a", "s", "", "", null, "0", 0]], "tombstones": [["a", "s", "1"]]})"));
  put("roster_store", "lease_negative",
      R"({"members": [{"pubkey_hex": "a", "subnet": "s", "label": "", "machine_id": "",)"
      R"( "last_seen": "0", "lease_epoch": -1}]})");

  peeraddrs::PeerAddrStore addrs;
  addrs.update(key_hex(1), address(1));
  addrs.update(key_hex(2), nlohmann::ordered_json{{"b", nullptr}, {"a", {1, 2.5, "x"}}});
  put("peer_addrs_store", "store", *jsonio::to_pretty(addrs.to_json()));
  put("peer_addrs_store", "empty", std::string("{}"));
  put("peer_addrs_store", "repeated_name", std::string(R"({"k": 1, "k": 2})"));
  // 184467440737095516160 is ten times 2^64, well beyond any unsigned 64-bit value.
  put("peer_addrs_store", "big_integer", std::string(R"({"k": 184467440737095516160})"));

  // Unsorted names with one repeated; the attachment target checks that loading and filtering
  // agree on such input.
  put("attachment_store", "detached", std::string(R"({"detached": ["b", "a", "b"]})"));
  put("attachment_store", "twice", std::string(R"({"detached": ["a"], "detached": ["b"]})"));
  put("attachment_store", "not_strings", std::string(R"({"detached": ["a", 1]})"));
  put("attachment_store", "null", std::string(R"({"detached": null})"));

  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // Includes an unknown top-level field, a nested non-ASCII adapter name and epoch at UINT64_MAX,
  // so unknown content and range limits are both covered.
  put("registry_document", "full",
      R"({"by_id": {"id-1": [{"node": ")" + a +
          R"(", "status": "Suspended", "epoch": 18446744073709551615, "resources": "cpu=4",)"
          R"( "last_active_ms": 1700000000123, "shell_adapters": ["pwsh", "b\u00e4sh"],)"
          R"( "node_label": "WS", "machine_id": "f00d", "endpoint_type": "desktop"},)"
          R"( {"node": ")" +
          b +
          R"(", "status": "Offline", "epoch": 0}], "id-2": []},)"
          R"( "node_labels": {"z": {"label": "zed", "epoch": 1}}, "extra": [1, {"x": null}]})");
  put("registry_document", "empty", std::string("{}"));
  // The status is lowercase; the valid documents spell it with a capital letter.
  put("registry_document", "bad_status",
      R"({"by_id": {"i": [{"node": ")" + a + R"(", "status": "active", "epoch": 0}]}})");
  put("registry_document", "repeated_id",
      R"({"by_id": {"i": [], "i": [{"node": ")" + a + R"(", "status": "Dormant", "epoch": 1}]}})");
  put("registry_document", "duplicate_field",
      R"({"by_id": {"i": [{"node": ")" + a +
          R"(", "node": "x", "status": "Active", "epoch": 1}]}})");

  // Keys given out of order (b before a), since evict_meta checks that the rewritten log comes out
  // sorted.
  put("evict_meta", "keys", R"([")" + b + R"(", ")" + a + R"("])");
  put("evict_meta", "empty_array", std::string("[]"));
  put("evict_meta", "not_array", std::string(R"({"k": 1})"));
  put("evict_meta", "mixed", std::string(R"(["x", 1])"));
  put("evict_meta", "empty_file", std::string());
}

void text_corpus() {
  // A synchronised stratum 1 server's answer; each refused header below differs from it in one
  // field.
  Bytes reply(48, 0);
  // First byte 0x24 is leap indicator 0, version 4, mode 4 (server); byte 1 is stratum 1; the
  // transmit seconds sit at offset 40.
  reply[0] = 0x24;
  reply[1] = 1;
  const auto secs = u32(3900000000u);
  std::copy(secs.begin(), secs.end(), reply.begin() + 40);
  put("ntp_seconds", "reply", reply);
  // 44 bytes still hold the whole seconds field (offsets 40 to 43); 43 bytes cut its last byte.
  put("ntp_seconds", "reply_44", Bytes(reply.begin(), reply.begin() + 44));
  put("ntp_seconds", "reply_43", Bytes(reply.begin(), reply.begin() + 43));
  Bytes kiss_of_death = reply;
  // Stratum 0 with reference id RATE at offset 12 is an NTP kiss-of-death reply.
  kiss_of_death[1] = 0;
  std::copy_n("RATE", 4, kiss_of_death.begin() + 12);
  put("ntp_seconds", "kiss_of_death", kiss_of_death);
  Bytes unsynchronised = reply;
  // 0xE4 sets leap indicator 3 (clock not synchronised) and keeps version 4, mode 4.
  unsynchronised[0] = 0xE4;
  put("ntp_seconds", "leap_alarm", unsynchronised);
  Bytes client_mode = reply;
  // 0x23 is mode 3, a client packet; 0x04 below is version 0 with mode 4.
  client_mode[0] = 0x23;
  put("ntp_seconds", "client_mode", client_mode);
  Bytes version_0 = reply;
  version_0[0] = 0x04;
  put("ntp_seconds", "version_0", version_0);
  Bytes before_1970 = reply;
  // 2208988800 seconds separate 1900 from 1970, so this value is one second before the Unix epoch.
  const auto early = u32(2208988799u);
  std::copy(early.begin(), early.end(), before_1970.begin() + 40);
  put("ntp_seconds", "before_1970", before_1970);
  // Top bit clear: seconds of the era that starts in 2036.
  Bytes next_era = reply;
  const auto late = u32(0x12345678u);
  std::copy(late.begin(), late.end(), next_era.begin() + 40);
  put("ntp_seconds", "next_era", next_era);
  Bytes clock_unset = reply;
  // Zeroes both the seconds and the fraction of the transmit timestamp.
  std::fill(clock_unset.begin() + 40, clock_unset.end(), 0);
  put("ntp_seconds", "clock_unset", clock_unset);

  put("epoch_text", "plain", std::string("42\n"));
  put("epoch_text", "plus", std::string("+42"));
  put("epoch_text", "max", std::string("18446744073709551615"));
  // One above UINT64_MAX; the epoch_text target expects digits that overflow to be refused.
  put("epoch_text", "above_max", std::string("18446744073709551616"));
  put("epoch_text", "minus", std::string("-1"));
  put("epoch_text", "blank_inside", std::string("4 2"));
  put("epoch_text", "hex", std::string("0x2a"));
  // A no-break space and an ideographic space, whitespace outside ASCII around valid digits.
  put("epoch_text", "unicode_space", std::string("\u00a042\u3000"));
  put("epoch_text", "empty", std::string());
}

}  // namespace

// Exit code 2 signals wrong usage, distinct from 0; g_root must be set before the corpus
// functions, and each writes its own target folders.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  wire_corpus();
  seedproof_corpus();
  json_corpus();
  text_corpus();
  return 0;
}
