/*
 * Unit tests for the mDNS helpers that need no socket: the zbase32 encoder and the instance name
 * built from an EndpointId, the TXT strings that carry an advert's addresses and their parser, and
 * plan_srv, which picks the port and addresses of the one SRV record. No network namespace is
 * needed. Each case builds its input, calls one helper and compares the whole result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "../src/mdns/mdns_adverts.hpp"
#include "qel/transport/mdns.hpp"

namespace qel::transport {
namespace {

// Builds a UDP endpoint from address text. make_address accepts IPv4 and IPv6 text alike and
// throws on anything else, so only well-formed literals belong here.
asio::ip::udp::endpoint ep(const char* ip, unsigned short port) {
  return {asio::ip::make_address(ip), port};
}

TEST(MdnsName, ZBase32MatchesKnownVectors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // Each byte array becomes ceil(bits / 5) characters. One byte is 8 bits, so two characters;
  // three bytes are 24 bits, so five. The empty case checks that no padding or terminator is
  // added.
  const Case cases[] = {
      {{}, ""},       {{0xf0, 0xbf, 0xc7}, "6n9hq"}, {{0xd4, 0x7a, 0x04}, "4t7ye"}, {{0x00}, "yy"},
      {{0xff}, "9h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zbase32_encode(c.bytes), c.text);
  }
}

TEST(MdnsName, InstanceNameFitsOneLabel) {
  EndpointId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Any fixed fill would do; the test only needs one name to compare with a name whose id
    // differs in a single bit.
    id[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  const std::string name = mdns_instance_name(id);
  const auto dot = name.find('.');
  // The part before the first dot is the encoded id and must fit one DNS label of at most 63
  // bytes. A 32-byte id gives ceil(256 / 5) = 52 characters.
  ASSERT_EQ(dot, 52u);
  EXPECT_EQ(name.substr(dot + 1), "_qel-peer._udp.local");
  EXPECT_EQ(name.substr(0, dot).find_first_not_of("ybndrfg8ejkmcpqxot1uwisza345h769"),
            std::string::npos);
  EndpointId other = id;
  // Flipping the lowest bit of the last byte must change the name, so the trailing bits of the id
  // are not lost in the encoding.
  other[31] ^= 1;
  EXPECT_NE(mdns_instance_name(other), name);
}

TEST(MdnsTxt, AddressesRoundTrip) {
  const std::vector<TransportAddr> addrs = {ep("127.0.0.1", 4433), ep("::1", 4434),
                                            ep("192.0.2.7", 1), RelayUrl{"https://relay.test/"}};
  const auto strings = encode_addr_txt(addrs);
  // IPv6 goes in brackets so the port's colon is unambiguous. Relay URLs use the r= key and are
  // kept verbatim.
  EXPECT_EQ(strings, (std::vector<std::string>{"a=127.0.0.1:4433", "a=[::1]:4434", "a=192.0.2.7:1",
                                               "r=https://relay.test/"}));
  std::vector<TransportAddr> back;
  // Interface 0 and a local sender: nothing here is link-local or dropped as loopback, so all four
  // strings come back, in order.
  EXPECT_EQ(decode_addr_txt(strings, 0, back, true), 4u);
  EXPECT_EQ(back, addrs);
}

TEST(MdnsTxt, EncodeDropsScopeDuplicatesAndCustomAndCaps) {
  auto scoped = asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  std::vector<TransportAddr> addrs = {asio::ip::udp::endpoint(scoped, 7), ep("127.0.0.1", 9),
                                      ep("127.0.0.1", 9), CustomAddr{1, {2, 3}}};
  EXPECT_EQ(encode_addr_txt(addrs), (std::vector<std::string>{"a=[fe80::1]:7", "a=127.0.0.1:9"}));
  std::vector<TransportAddr> many;
  for (unsigned short p = 1; p <= 40; ++p) {
    many.emplace_back(ep("127.0.0.1", p));
  }
  // Forty distinct ports are cut down to the per-id cap.
  EXPECT_EQ(encode_addr_txt(many).size(), kMdnsMaxAddrsPerId);
}

TEST(MdnsTxt, DecodeSkipsWhatIsNotAUsableAddress) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Rejected forms include port 0, ports above 65535 and non-digit ports, unspecified, multicast,
  // broadcast and IPv4-mapped addresses, IPv6 without brackets, IPv4 in brackets, zone suffixes,
  // host names, unknown or upper-case keys, an embedded NUL and an over-long string.
  const Case cases[] = {
      {"a=127.0.0.1:4433", true},
      {"a=[::1]:4433", true},
      {"a=[2001:db8::5]:65535", true},
      {"r=https://relay.test/", true},
      {"", false},
      {"a=", false},
      {"r=", false},
      {"a=127.0.0.1", false},
      {"a=127.0.0.1:", false},
      {"a=127.0.0.1:0", false},
      {"a=127.0.0.1:65536", false},
      {"a=127.0.0.1:123456", false},
      {"a=127.0.0.1:12a", false},
      {"a=127.0.0.1:-1", false},
      {"a=0.0.0.0:5", false},
      {"a=[::]:5", false},
      {"a=224.0.0.251:5353", false},
      {"a=[ff02::fb]:5353", false},
      {"a=255.255.255.255:9", false},
      {"a=[::ffff:127.0.0.1]:9", false},
      {"a=::1:4433", false},
      {"a=[::1:4433", false},
      {"a=[127.0.0.1]:4433", false},
      {"a=[fe80::1%eth0]:4433", false},
      {"a=localhost:4433", false},
      {"a=1.2.3:4", false},
      {"x=127.0.0.1:4433", false},
      {"A=127.0.0.1:4433", false},
      {std::string("a=127.0.0.1:44\0"
                   "33",
                   17),
       false},
      {"a=127.0.0.1:4433" + std::string(300, ' '), false},
  };
  for (const auto& c : cases) {
    std::vector<TransportAddr> out;
    const std::vector<std::string> strings = {c.text};
    // Each case gets a fresh out vector, so the returned count and the vector size must both be 1
    // for an accepted string and 0 otherwise.
    EXPECT_EQ(decode_addr_txt(strings, 0, out, true), c.accepted ? 1u : 0u) << c.text;
    EXPECT_EQ(out.size(), c.accepted ? 1u : 0u) << c.text;
  }
}

TEST(MdnsTxt, DecodeBoundsWhatOneIdCanAdd) {
  // More strings than are looked at, more valid addresses than are kept, and repeats.
  std::vector<std::string> strings;
  for (int i = 0; i < 3; ++i) {
    strings.push_back("a=127.0.0.1:1000");
  }
  for (int p = 1; p <= 100; ++p) {
    strings.push_back("a=127.0.0.1:" + std::to_string(2000 + p));
  }
  std::vector<TransportAddr> out;
  // The three copies of port 1000 count once, then distinct ports fill up to kMdnsMaxAddrsPerId,
  // and the first address kept is the first one seen.
  EXPECT_EQ(decode_addr_txt(strings, 0, out, true), kMdnsMaxAddrsPerId);
  EXPECT_EQ(out.size(), kMdnsMaxAddrsPerId);
  EXPECT_EQ(out.front(), TransportAddr(ep("127.0.0.1", 1000)));
  // A second record cannot push the list past the bound either.
  EXPECT_EQ(decode_addr_txt(strings, 0, out, true), 0u);
  EXPECT_EQ(out.size(), kMdnsMaxAddrsPerId);

  // Only the first strings of a record are looked at: an address after them is never read.
  std::vector<std::string> padded(kMdnsMaxStringsPerRecord, "junk");
  padded.push_back("a=127.0.0.1:7");
  std::vector<TransportAddr> none;
  EXPECT_EQ(decode_addr_txt(padded, 0, none, true), 0u);
}

TEST(MdnsTxt, LinkLocalTakesTheReceivingInterface) {
  const std::vector<std::string> strings = {"a=[fe80::2]:4433", "a=[2001:db8::1]:4433"};
  std::vector<TransportAddr> out;
  // Interface 5 stands for the one the record arrived on.
  ASSERT_EQ(decode_addr_txt(strings, 5, out, true), 2u);
  const auto& link = std::get<asio::ip::udp::endpoint>(out[0]);
  // Only the fe80:: address takes scope 5; the global address keeps scope 0.
  EXPECT_EQ(link.address().to_v6().scope_id(), 5u);
  const auto& global = std::get<asio::ip::udp::endpoint>(out[1]);
  EXPECT_EQ(global.address().to_v6().scope_id(), 0u);
}

TEST(MdnsTxt, LoopbackFromAnotherMachineIsDropped) {
  const std::vector<std::string> strings = {"a=127.0.0.1:4433", "a=[::1]:4434", "a=127.9.9.9:1",
                                            "a=192.0.2.7:4433", "a=[2001:db8::1]:4434"};
  std::vector<TransportAddr> remote;
  EXPECT_EQ(decode_addr_txt(strings, 3, remote, false), 2u);
  EXPECT_EQ(remote, (std::vector<TransportAddr>{ep("192.0.2.7", 4433), ep("2001:db8::1", 4434)}));
  std::vector<TransportAddr> local;
  // When the sender is this machine, all five addresses are kept.
  EXPECT_EQ(decode_addr_txt(strings, 1, local, true), 5u);
}

// A DNS-SD instance carries one SRV record: its port is the one that serves the most of the
// advert, and its A/AAAA records are only the addresses really bound to that port.
TEST(MdnsSrv, TheOneRecordServesThePortOfMostFamiliesThenMostAddresses) {
  // A link-local endpoint on port 4000 with scope id 2; its address keeps that scope when it
  // appears in a plan.
  const auto link_local = [] {
    auto v6 = asio::ip::make_address_v6("fe80::1");
    v6.scope_id(2);
    return asio::ip::udp::endpoint(v6, 4000);
  }();
  const auto addr = [](const char* text) { return asio::ip::make_address(text); };
  struct Case {
    const char* name;
    std::vector<TransportAddr> addrs;
    std::optional<detail::SrvPlan> expected;
  };
  // Case by case: one port with both families wins outright. With a tie in families and addresses,
  // the first port seen (5000) is kept. At 4000, fd00::1 and the link-local address give two
  // addresses of one family against one at 5000. Two families at 5000 beat three IPv6 addresses at
  // 4000. A relay-only advert gets no SRV record.
  const Case cases[] = {
      {"both families on one port",
       {ep("10.0.0.1", 5000), ep("fd00::1", 5000)},
       detail::SrvPlan{5000, {addr("10.0.0.1"), addr("fd00::1")}}},
      {"a port of its own per family: the first",
       {ep("127.0.0.1", 5000), ep("::1", 4000)},
       detail::SrvPlan{5000, {addr("127.0.0.1")}}},
      {"more addresses of one family win",
       {ep("10.0.0.1", 5000), ep("fd00::1", 4000), link_local},
       detail::SrvPlan{4000, {addr("fd00::1"), link_local.address()}}},
      {"more families win over more addresses",
       {ep("fd00::2", 4000), ep("fd00::3", 4000), link_local, ep("10.0.0.1", 5000),
        ep("fd00::1", 5000)},
       detail::SrvPlan{5000, {addr("10.0.0.1"), addr("fd00::1")}}},
      {"no IP address", {RelayUrl{"https://relay.test/"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::plan_srv(detail::Advert{1, c.addrs}), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qel::transport
