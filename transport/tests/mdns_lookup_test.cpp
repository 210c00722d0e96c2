#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// asio's scheduler trips a false -Wnull-dereference once its work counting is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#pragma GCC diagnostic pop

#include <avahi-common/error.h>

#include "mdns_netns.hpp"
#include "qel/testing/stderr_file.hpp"
#include "qel/testing/temp_dir.hpp"
#include "qel/transport/mdns.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Addrs = std::vector<TransportAddr>;
using Clock = std::chrono::steady_clock;
using testing::Forger;
using testing::Packet;

EndpointId id_of(std::uint8_t seed) {
  EndpointId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<std::uint8_t>(seed * 31 + i);
  }
  return id;
}

TransportAddr ip(const char* text, unsigned short port) {
  return asio::ip::udp::endpoint(asio::ip::make_address(text), port);
}

EndpointAddr endpoint_addr(const EndpointId& id, Addrs addrs) {
  EndpointAddr a;
  a.id = id;
  a.addrs = std::move(addrs);
  return a;
}

Addrs sorted(Addrs a) {
  std::sort(a.begin(), a.end());
  return a;
}

// Lookups started in a loopback-only network namespace.
class Mdns : public testing::PrivateNetnsTest {
 protected:
  void TearDown() override {
    for (auto& l : lookups_) {
      l->stop();
    }
    lookups_.clear();
    PrivateNetnsTest::TearDown();
  }

  std::shared_ptr<MdnsLookup> start(std::chrono::milliseconds timeout = 2000ms) {
    MdnsSettings settings;
    settings.interfaces = {"lo"};
    settings.resolve_timeout = timeout;
    auto lookup = MdnsLookup::start(io().get_executor(), settings);
    EXPECT_TRUE(lookup.has_value()) << (lookup ? "" : lookup.error().display());
    if (!lookup) {
      return nullptr;
    }
    lookups_.push_back(*lookup);
    return *lookup;
  }

  std::expected<Addrs, Error> resolve(MdnsLookup& lookup, EndpointId id) {
    return run(lookup.resolve(id));
  }

  // Resolves until `done` holds for the result, or `limit` has passed; returns the last result.
  template <typename Pred>
  std::expected<Addrs, Error> resolve_until(MdnsLookup& lookup, const EndpointId& id, Pred done,
                                            std::chrono::milliseconds limit = 8000ms) {
    const auto end = Clock::now() + limit;
    auto r = resolve(lookup, id);
    while (!done(r) && Clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      r = resolve(lookup, id);
    }
    return r;
  }

  std::vector<std::shared_ptr<MdnsLookup>> lookups_;
};

TEST_F(Mdns, EndpointIsFoundByIdAlone) {
  auto host = start();
  auto seeker = start();
  ASSERT_TRUE(host && seeker);
  const Addrs addrs = {ip("127.0.0.1", 4433), ip("::1", 4434)};
  host->publish(endpoint_addr(id_of(1), addrs));
  EXPECT_EQ(host->advertised_name(), mdns_instance_name(id_of(1)));

  auto found = resolve(*seeker, id_of(1));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(sorted(*found), sorted(addrs));
}

TEST_F(Mdns, WildcardBindIsAdvertisedAsTheInterfaceAddresses) {
  auto host = start();
  auto seeker = start();
  ASSERT_TRUE(host && seeker);
  host->publish(endpoint_addr(id_of(1), {ip("0.0.0.0", 4433), ip("::", 4434), ip("127.0.0.9", 1)}));

  auto found = resolve(*seeker, id_of(1));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  // Loopback is the only interface here.
  EXPECT_EQ(sorted(*found), sorted({ip("127.0.0.1", 4433), ip("::1", 4434), ip("127.0.0.9", 1)}));
}

TEST_F(Mdns, SeveralAdvertisersInOneProcessAreEachFound) {
  auto a = start();
  auto b = start();
  auto c = start();
  auto seeker = start();
  ASSERT_TRUE(a && b && c && seeker);
  a->publish(endpoint_addr(id_of(1), {ip("127.0.0.1", 1001)}));
  b->publish(endpoint_addr(id_of(2), {ip("127.0.0.1", 1002)}));
  c->publish(endpoint_addr(id_of(3), {ip("127.0.0.1", 1003), ip("127.0.0.2", 1003)}));

  // Concurrent lookups on one responder, and a lookup from an advertiser itself. resolve borrows
  // the id until it completes.
  const EndpointId id1 = id_of(1), id2 = id_of(2), id3 = id_of(3);
  auto fa = asio::co_spawn(io(), seeker->resolve(id1), asio::use_future);
  auto fb = asio::co_spawn(io(), seeker->resolve(id2), asio::use_future);
  auto fc = asio::co_spawn(io(), a->resolve(id3), asio::use_future);
  auto ra = fa.get();
  auto rb = fb.get();
  auto rc = fc.get();
  ASSERT_TRUE(ra && rb && rc);
  EXPECT_EQ(*ra, Addrs{ip("127.0.0.1", 1001)});
  EXPECT_EQ(*rb, Addrs{ip("127.0.0.1", 1002)});
  EXPECT_EQ(sorted(*rc), sorted({ip("127.0.0.1", 1003), ip("127.0.0.2", 1003)}));
}

// A record the responder refuses is told on standard error, one notice per record, never dropped
// in silence; records it takes, several addresses of one family under one host name among them,
// draw no notice.
TEST_F(Mdns, RecordsTheResponderRefusesAreTold) {
  qel::testing::TempDir dir("qel-mdns");
  qel::testing::StderrToFile err(dir.path() / "stderr.txt");
  auto host = start();
  ASSERT_TRUE(host);
  host->publish(
      endpoint_addr(id_of(1), {ip("127.0.0.1", 1003), ip("127.0.0.2", 1003), ip("::1", 1003)}));
  EXPECT_EQ(err.text(), "");

  // Records that would live 0 seconds are refused.
  MdnsSettings settings;
  settings.interfaces = {"lo"};
  settings.ttl_seconds = 0;
  auto refusing = MdnsLookup::start(io().get_executor(), settings);
  ASSERT_TRUE(refusing) << refusing.error().display();
  lookups_.push_back(*refusing);
  (*refusing)->publish(endpoint_addr(id_of(2), {ip("127.0.0.1", 1004)}));
  EXPECT_EQ(err.text(), "MDNS_ADVERT_FAIL: could not advertise the TXT record " +
                            mdns_instance_name(id_of(2)) +
                            " on lo: " + avahi_strerror(AVAHI_ERR_INVALID_TTL) + "\n");
}

TEST_F(Mdns, StoppedEndpointIsNoLongerFound) {
  auto host = start();
  auto other = start();
  auto seeker = start(500ms);
  ASSERT_TRUE(host && other && seeker);
  host->publish(endpoint_addr(id_of(1), {ip("127.0.0.1", 4433)}));
  other->publish(endpoint_addr(id_of(2), {ip("127.0.0.1", 4444)}));
  ASSERT_TRUE(resolve(*seeker, id_of(1)).has_value());

  // The records live 120 s in the seeker's cache unless the goodbye reaches it.
  host->stop();
  auto gone = resolve_until(*seeker, id_of(1), [](const auto& r) { return !r.has_value(); });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, Error::Kind::Connect);
  // Stopping one advertiser leaves the others advertised.
  EXPECT_TRUE(resolve(*seeker, id_of(2)).has_value());
}

TEST_F(Mdns, RepublishReplacesCachedAddresses) {
  auto host = start();
  auto seeker = start();
  ASSERT_TRUE(host && seeker);
  host->publish(endpoint_addr(id_of(1), {ip("127.0.0.1", 5000)}));
  auto first = resolve(*seeker, id_of(1));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(*first, Addrs{ip("127.0.0.1", 5000)});

  host->publish(endpoint_addr(id_of(1), {ip("127.0.0.1", 6000)}));
  const Addrs moved = {ip("127.0.0.1", 6000)};
  auto later = resolve_until(*seeker, id_of(1), [&](const auto& r) { return r && *r == moved; });
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, moved);
}

TEST_F(Mdns, UnknownIdFailsWithinItsTimeout) {
  auto host = start();
  auto seeker = start(300ms);
  ASSERT_TRUE(host && seeker);
  host->publish(endpoint_addr(id_of(1), {ip("127.0.0.1", 4433)}));

  const auto began = Clock::now();
  auto r = resolve(*seeker, id_of(9));
  const auto took = Clock::now() - began;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Connect);
  EXPECT_EQ(r.error().display(), "local-network lookup found no address for " +
                                     mdns_instance_name(id_of(9)) + " within 300 ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST_F(Mdns, CancelAndStopEndPendingLookups) {
  auto seeker = start(60000ms);
  ASSERT_TRUE(seeker);

  // Terminal cancellation completes the operation with operation_aborted.
  asio::cancellation_signal signal;
  std::promise<std::error_code> aborted;
  seeker->async_resolve(
      id_of(7), asio::bind_cancellation_slot(
                    signal.slot(), [&](std::error_code ec, auto) { aborted.set_value(ec); }));
  asio::post(io(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto aborted_future = aborted.get_future();
  ASSERT_EQ(aborted_future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(aborted_future.get(), asio::error::operation_aborted);

  // Stop fails what is still waiting, and everything after it.
  const EndpointId waiting = id_of(8);
  auto pending = asio::co_spawn(io(), seeker->resolve(waiting), asio::use_future);
  std::this_thread::sleep_for(50ms);
  seeker->stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Closed);
  EXPECT_EQ(r.error().display(), "local-network lookup stopped");
  auto after = resolve(*seeker, id_of(8));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "local-network lookup stopped");
  seeker->publish(endpoint_addr(id_of(8), {ip("127.0.0.1", 1)}));  // does nothing, no crash
  seeker->stop();
}

TEST_F(Mdns, MalformedAndOversizedAnswersAreContained) {
  auto host = start();
  auto seeker = start(1500ms);
  ASSERT_TRUE(host && seeker);
  host->publish(endpoint_addr(id_of(1), {ip("127.0.0.1", 4433)}));
  const std::string target = mdns_instance_name(id_of(1));
  const std::string forged = mdns_instance_name(id_of(5));

  Forger forger(io());
  auto whole = Packet().response(1).txt(target, {"a=127.0.0.1:9"}).bytes();
  std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0, 0, 0x84},
      // cut inside the answer's name and inside its data
      std::vector<std::uint8_t>(whole.begin(), whole.begin() + 20),
      std::vector<std::uint8_t>(whole.end() - 5, whole.end()),
      std::vector<std::uint8_t>(whole.begin(), whole.end() - 3),
      // a name that points at itself, and two that point at each other
      Packet().response(1).u16(0xc00c).u16(16).u16(1).u32(120).u16(0).bytes(),
      Packet().response(1).u8(1).u8('x').u16(0xc00c).u16(16).u16(1).u32(120).u16(0).bytes(),
      // counts far above what the packet holds
      Packet().u16(0).u16(0x8400).u16(0xffff).u16(0xffff).u16(0xffff).u16(0xffff).bytes(),
      // a label running past the end, a data length past the end
      Packet().response(1).u8(63).u8('a').bytes(),
      Packet().response(1).name(target).u16(16).u16(0x8001).u32(120).u16(0xffff).u8(3).bytes(),
      // a TXT string longer than its record
      Packet().response(1).name(target).u16(16).u16(0x8001).u32(120).u16(2).u8(200).u8('a').bytes(),
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : bad) {
      forger.send(p);
    }
  }

  // A well-formed foreign answer with far more addresses than one id may have.
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) {
    many.push_back("a=127.0.0." + std::to_string(i) + ":7000");
  }
  forger.send(Packet().response(1).txt(forged, many).bytes());

  auto found = resolve(*seeker, id_of(1));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, Addrs{ip("127.0.0.1", 4433)});

  // The forged record is just a hint for id 5, cut to the bound.
  auto hinted = resolve(*seeker, id_of(5));
  ASSERT_TRUE(hinted.has_value()) << hinted.error().display();
  EXPECT_EQ(hinted->size(), kMdnsMaxAddrsPerId);
}

}  // namespace
}  // namespace qel::transport
