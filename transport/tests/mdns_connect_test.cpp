#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// asio's scheduler trips a false -Wnull-dereference once its work counting is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#pragma GCC diagnostic pop

#include "mdns_netns.hpp"
#include "qel/transport/endpoint.hpp"
#include "qel/transport/mdns.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::key_of;

const Bytes kAlpn = {'q', 'e', 'l', '-', 'c', 'o', 'r', 'e', '/', 'p', 'a', 'i', 'r', '/', '0'};

// Endpoints with the lookup, in a loopback-only network namespace.
class MdnsConnect : public testing::PrivateNetnsTest {
 protected:
  void TearDown() override {
    for (auto& ep : endpoints_) {
      run(close(ep));
    }
    endpoints_.clear();
    PrivateNetnsTest::TearDown();
  }

  static asio::awaitable<bool> close(Endpoint ep) {
    co_await ep.close();
    co_return true;
  }

  // Binds 127.0.0.1:0 with its own lookup and serves every incoming connection until closed.
  Endpoint bind(std::uint8_t key) {
    MdnsSettings settings;
    settings.interfaces = {"lo"};
    // Limits a busy machine under a sanitizer still meets: a lookup that finds nothing ends at
    // the first, so the tests that expect no address wait that long for each dial.
    settings.resolve_timeout = 3000ms;
    auto lookup = MdnsLookup::start(io().get_executor(), settings);
    EXPECT_TRUE(lookup) << (lookup ? "" : lookup.error().display());
    auto config = std::make_shared<TransportConfig>();
    config->max_idle_timeout = 30000ms;
    config->handshake_timeout = 10000ms;
    EndpointBuilder b;
    b.secret_key(key_of(key)).alpns({kAlpn}).transport_config(config).relay(RelayDisabled{});
    EXPECT_TRUE(b.clear_ip_addrs().add_ip_addr("127.0.0.1:0"));
    if (lookup) {
      b.address_lookup(*lookup);
    }
    auto ep = b.bind_now(io().get_executor());
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().display());
    if (!ep) {
      return {};
    }
    endpoints_.push_back(*ep);
    asio::co_spawn(io(), serve(*ep), asio::detached);
    return *ep;
  }

  static asio::awaitable<void> serve(Endpoint ep) {
    std::vector<Connection> held;
    while (auto incoming = co_await ep.accept()) {
      if (auto connecting = co_await incoming->accept()) {
        if (auto conn = co_await connecting->handshake()) {
          held.push_back(*conn);
        }
      }
    }
  }

  std::expected<Connection, Error> dial_by_id(Endpoint& from, const EndpointId& id) {
    return run(from.connect(EndpointAddr(id), kAlpn));
  }

  std::vector<Endpoint> endpoints_;
};

TEST_F(MdnsConnect, EachEndpointIsDialledByItsIdAlone) {
  // A host endpoint and two meeting-point style endpoints in one process.
  Endpoint host = bind(1);
  Endpoint meet_a = bind(2);
  Endpoint meet_b = bind(3);
  Endpoint joiner = bind(4);
  ASSERT_TRUE(host && meet_a && meet_b && joiner);
  for (Endpoint* target : {&host, &meet_a, &meet_b}) {
    auto conn = dial_by_id(joiner, target->id());
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_EQ(conn->remote_id(), target->id());
    conn->close(0, {});
  }
}

TEST_F(MdnsConnect, ClosedEndpointIsNoLongerDialledById) {
  Endpoint host = bind(1);
  Endpoint joiner = bind(4);
  ASSERT_TRUE(host && joiner);
  const EndpointId id = host.id();
  auto first = dial_by_id(joiner, id);
  ASSERT_TRUE(first) << first.error().display();
  first->close(0, {});

  run(close(host));
  auto r = dial_by_id(joiner, id);
  const auto end = Clock::now() + 30s;
  while (r.has_value() ||
         (r.error().text.find("no addresses for") == std::string::npos && Clock::now() < end)) {
    if (r) {
      r->close(0, {});
    }
    std::this_thread::sleep_for(100ms);
    r = dial_by_id(joiner, id);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("no addresses for"), std::string::npos) << r.error().display();
}

TEST_F(MdnsConnect, ForgedAnswerCannotStandInForTheDialledId) {
  Endpoint decoy = bind(3);
  Endpoint joiner = bind(4);
  ASSERT_TRUE(decoy && joiner);
  // Someone on the network claims id 7 lives at the decoy's address.
  const EndpointId claimed = public_key_of(key_of(7));
  const auto decoy_addr = decoy.addr().ip_addrs().at(0);
  testing::Forger forger(io());
  const auto answer =
      testing::Packet()
          .response(1)
          .txt(mdns_instance_name(claimed), {"a=127.0.0.1:" + std::to_string(decoy_addr.port())})
          .bytes();
  // The joiner's responder caches the unsolicited answer once it has read it; a dial before that
  // finds no address, and the answer goes out again.
  std::expected<Connection, Error> conn;
  const auto end = Clock::now() + 30s;
  do {
    forger.send(answer);
    conn = dial_by_id(joiner, claimed);
  } while (!conn && conn.error().text.find("no addresses for") != std::string::npos &&
           Clock::now() < end);
  ASSERT_FALSE(conn.has_value()) << "connected to " << to_string(TransportAddr(decoy_addr));
  // The hint was tried and refused by the key check.
  EXPECT_NE(conn.error().text.find("peer key does not match the dialled id"), std::string::npos)
      << conn.error().display();
}

}  // namespace
}  // namespace qel::transport
