// Local-network lookup between two machines on one link: the test's private network namespace and
// a peer namespace (a child process) joined to it by a veth pair. What is published on the link
// is what a peer there can reach, a standard DNS-SD resolver of either family finds where the
// endpoint listens, and a link with only link-local addresses still works.

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// asio's scheduler trips a false -Wnull-dereference once its work counting is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#pragma GCC diagnostic pop

#include <avahi-common/address.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/lookup.h>

#include "mdns_netns.hpp"
#include "qel/testing/stderr_file.hpp"
#include "qel/testing/temp_dir.hpp"
#include "qel/transport/endpoint.hpp"
#include "qel/transport/mdns.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Addrs = std::vector<TransportAddr>;
using testing::LinkedNetns;
using testing::Packet;

const Bytes kAlpn = {'q', 'e', 'l', '-', 'l', 'a', 'n'};

EndpointId id_of(std::uint8_t seed) {
  EndpointId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<std::uint8_t>(seed * 17 + i);
  }
  return id;
}

TransportAddr ip(const char* text, unsigned short port) {
  return asio::ip::udp::endpoint(asio::ip::make_address(text), port);
}

Addrs sorted(Addrs a) {
  std::sort(a.begin(), a.end());
  return a;
}

bool has_loopback(const Addrs& addrs) {
  return std::any_of(addrs.begin(), addrs.end(), [](const TransportAddr& a) {
    const auto* ep = std::get_if<asio::ip::udp::endpoint>(&a);
    return ep != nullptr && ep->address().is_loopback();
  });
}

// Runs `io` on the child's one thread until the test says anything (or goes away).
void serve_until_told(asio::io_context& io, int channel) {
  auto work = asio::make_work_guard(io);
  for (;;) {
    io.run_for(20ms);
    pollfd p{channel, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      return;
    }
  }
}

class MdnsLan : public ::testing::Test {
 protected:
  void SetUp() override { QEL_ENTER_PRIVATE_NETNS_OR_SKIP(); }
  void TearDown() override {
    for (auto& l : lookups_) {
      l->stop();
    }
    lookups_.clear();
    pool_.reset();
  }

  // Starts the peer machine with `body`, then this side's pool.
  void start_peer(std::function<int(int)> body,
                  LinkedNetns::Addressing addressing = LinkedNetns::Addressing::Assigned) {
    peer_.emplace(addressing);
    if (auto err = peer_->start(std::move(body))) {
      FAIL() << *err;
    }
    pool_.emplace(2);
  }

  // Starts the peer machine publishing each of `addrs` from a lookup of its own.
  void start_peer_publishing(std::vector<EndpointAddr> addrs) {
    start_peer([addrs = std::move(addrs)](int channel) {
      asio::io_context io;
      std::vector<std::shared_ptr<MdnsLookup>> publishers;
      for (const auto& addr : addrs) {
        auto lookup = MdnsLookup::start(io.get_executor());
        if (!lookup) {
          return 2;
        }
        (*lookup)->publish(addr);
        publishers.push_back(*lookup);
      }
      serve_until_told(io, channel);
      for (auto& p : publishers) {
        p->stop();
      }
      return 0;
    });
  }

  std::shared_ptr<MdnsLookup> seeker() {
    auto lookup = MdnsLookup::start(pool_->ex());
    EXPECT_TRUE(lookup.has_value()) << (lookup ? "" : lookup.error().display());
    if (!lookup) {
      return nullptr;
    }
    lookups_.push_back(*lookup);
    return *lookup;
  }

  // Resolves until `done` holds or `limit` has passed; returns the last result.
  template <typename Pred>
  std::expected<Addrs, Error> resolve_until(MdnsLookup& lookup, const EndpointId& id, Pred done,
                                            std::chrono::milliseconds limit = 8000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto r = pool_->run(lookup.resolve(id));
    while (!done(r) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      r = pool_->run(lookup.resolve(id));
    }
    return r;
  }

  // Dials `peer` from a fresh endpoint of this machine, which finds an id alone through `lookup`;
  // the id that answered, or why none did.
  std::expected<EndpointId, Error> dial(EndpointAddr peer,
                                        std::shared_ptr<MdnsLookup> lookup = nullptr) {
    EndpointBuilder b;
    b.alpns({kAlpn}).relay(RelayDisabled{});
    if (lookup) {
      b.address_lookup(std::move(lookup));
    }
    auto ep = b.bind_now(pool_->ex());
    if (!ep) {
      return std::unexpected(ep.error());
    }
    auto conn = pool_->run(ep->connect(std::move(peer), kAlpn));
    pool_->run(close(*ep));
    if (!conn) {
      return std::unexpected(conn.error());
    }
    return conn->remote_id();
  }

  static asio::awaitable<bool> close(Endpoint ep) {
    co_await ep.close();
    co_return true;
  }

  std::optional<LinkedNetns> peer_;
  std::optional<testing::Pool> pool_;
  std::vector<std::shared_ptr<MdnsLookup>> lookups_;
};

TEST_F(MdnsLan, AnotherMachineHearsOnlyWhatItCanReach) {
  // A specific bind beside its loopback twins, and a wildcard bind.
  const EndpointAddr specific(id_of(1), {ip(LinkedNetns::kPeerV4, 4433), ip("127.0.0.1", 4433),
                                         ip("::1", 4434), ip(LinkedNetns::kPeerV6, 4434)});
  const EndpointAddr wildcard(id_of(2), {ip("0.0.0.0", 5000), ip("::", 5001)});
  start_peer_publishing({specific, wildcard});
  auto lookup = seeker();
  ASSERT_TRUE(lookup);

  const Addrs reachable = sorted({ip(LinkedNetns::kPeerV4, 4433), ip(LinkedNetns::kPeerV6, 4434)});
  auto found =
      resolve_until(*lookup, id_of(1), [&](const auto& r) { return r && sorted(*r) == reachable; });
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(sorted(*found), reachable);

  // The wildcard stands for the link's own addresses; the link-local one carries the scope of the
  // interface it was heard on.
  const unsigned scope = ::if_nametoindex(LinkedNetns::kOwnLink);
  auto complete = [&](const auto& r) {
    if (!r) {
      return false;
    }
    const Addrs& a = *r;
    const bool v4 = std::find(a.begin(), a.end(), ip(LinkedNetns::kPeerV4, 5000)) != a.end();
    const bool v6 = std::find(a.begin(), a.end(), ip(LinkedNetns::kPeerV6, 5001)) != a.end();
    const bool link = std::any_of(a.begin(), a.end(), [&](const TransportAddr& t) {
      const auto* ep = std::get_if<asio::ip::udp::endpoint>(&t);
      return ep != nullptr && ep->address().is_v6() && ep->address().to_v6().is_link_local() &&
             ep->address().to_v6().scope_id() == scope && ep->port() == 5001;
    });
    return v4 && v6 && link;
  };
  auto expanded = resolve_until(*lookup, id_of(2), complete);
  ASSERT_TRUE(expanded.has_value()) << expanded.error().display();
  EXPECT_TRUE(complete(expanded)) << [&] {
    std::string all;
    for (const auto& a : *expanded) {
      all += to_string(a) + " ";
    }
    return all;
  }();
  EXPECT_FALSE(has_loopback(*expanded));
  peer_->say('q');
  EXPECT_EQ(peer_->wait(), 0);
}

TEST_F(MdnsLan, LoopbackAddressesFromAnotherMachineAreIgnored) {
  // A peer that still advertises its loopback addresses.
  const std::string name = mdns_instance_name(id_of(3));
  start_peer([&](int channel) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    socket.open(asio::ip::udp::v4());
    socket.set_option(asio::ip::udp::socket::reuse_address(true));
    socket.set_option(
        asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(LinkedNetns::kPeerV4)));
    socket.set_option(asio::ip::multicast::hops(255));
    socket.bind({asio::ip::address_v4::any(), 5353});
    const auto packet = Packet()
                            .response(1)
                            .txt(name, {"a=127.0.0.1:9", "a=[::1]:9",
                                        "a=" + std::string(LinkedNetns::kPeerV4) + ":9"})
                            .bytes();
    for (;;) {
      socket.send_to(asio::buffer(packet), {asio::ip::make_address("224.0.0.251"), 5353});
      pollfd p{channel, POLLIN, 100};
      if (::poll(&p, 1, 100) > 0) {
        return 0;
      }
    }
  });
  auto lookup = seeker();
  ASSERT_TRUE(lookup);
  auto found = resolve_until(*lookup, id_of(3), [](const auto& r) { return r.has_value(); });
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, Addrs{ip(LinkedNetns::kPeerV4, 9)});
  peer_->say('q');
  EXPECT_EQ(peer_->wait(), 0);
}

// What avahi-core's service resolver made of one instance.
struct Resolved {
  bool found = false;
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  std::string host;
  std::uint16_t port = 0;
  std::string address;
  std::vector<std::string> txt;
};

void on_resolved(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                 AvahiResolverEvent event, const char*, const char*, const char*, const char* host,
                 const AvahiAddress* a, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                 void* userdata) {
  auto* out = static_cast<Resolved*>(userdata);
  if (event != AVAHI_RESOLVER_FOUND || out->found) {
    return;
  }
  out->found = true;
  out->interface = interface;
  out->host = host;
  out->port = port;
  char text[AVAHI_ADDRESS_STR_MAX];
  out->address = avahi_address_snprint(text, sizeof text, a);
  for (AvahiStringList* l = txt; l != nullptr; l = l->next) {
    out->txt.emplace_back(reinterpret_cast<const char*>(l->text), l->size);
  }
}

// Resolves `label`._qel-peer._udp.local with avahi-core's own service resolver, on the test's
// link only, asking for addresses of `family` alone, as a DNS-SD client of one family does.
Resolved resolve_service(const std::string& label, AvahiProtocol family) {
  Resolved out;
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.publish_hinfo = 0;
  config.publish_addresses = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.allow_interfaces = avahi_string_list_add(nullptr, LinkedNetns::kOwnLink);
  int err = 0;
  AvahiServer* server =
      avahi_server_new(avahi_simple_poll_get(poll), &config, nullptr, nullptr, &err);
  avahi_server_config_free(&config);
  if (server != nullptr) {
    AvahiSServiceResolver* resolver = avahi_s_service_resolver_new(
        server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, label.c_str(), "_qel-peer._udp", "local",
        family, static_cast<AvahiLookupFlags>(0), on_resolved, &out);
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (resolver != nullptr && !out.found && std::chrono::steady_clock::now() < end) {
      if (avahi_simple_poll_iterate(poll, 50) < 0) {
        break;
      }
    }
    if (resolver != nullptr) {
      avahi_s_service_resolver_free(resolver);
    }
    avahi_server_free(server);
  }
  avahi_simple_poll_free(poll);
  return out;
}

// The address a resolver found, as a dialler uses it: a link-local one scoped to the interface
// the answer came on.
asio::ip::udp::endpoint dialable(const Resolved& r) {
  auto addr = asio::ip::make_address(r.address);
  if (addr.is_v6() && addr.to_v6().is_link_local()) {
    auto v6 = addr.to_v6();
    v6.scope_id(static_cast<unsigned>(r.interface));
    addr = v6;
  }
  return {addr, r.port};
}

asio::awaitable<void> hold_connections(Endpoint ep) {
  std::vector<Connection> held;
  while (auto incoming = co_await ep.accept()) {
    if (auto connecting = co_await incoming->accept()) {
      if (auto conn = co_await connecting->handshake()) {
        held.push_back(*conn);
      }
    }
  }
}

// The peer machine's endpoint of key `key`: bound on the transport's default addresses, with a
// lookup of its own, taking every connection until the test says anything.
int serve_endpoint(int channel, std::uint8_t key) {
  asio::io_context io;
  auto lookup = MdnsLookup::start(io.get_executor());
  if (!lookup) {
    return 2;
  }
  EndpointBuilder b;
  b.secret_key(testing::key_of(key)).alpns({kAlpn}).relay(RelayDisabled{});
  b.address_lookup(*lookup);
  auto ep = b.bind_now(io.get_executor());
  if (!ep) {
    return 3;
  }
  asio::co_spawn(io, hold_connections(*ep), asio::detached);
  serve_until_told(io, channel);
  (*lookup)->stop();
  return 0;
}

// A DNS-SD client that asks for one family finds an address and port of it on which the endpoint
// really listens, and nothing the responder was asked to advertise was refused.
TEST_F(MdnsLan, StandardResolverOfEitherFamilyFindsWhereTheEndpointListens) {
  qel::testing::TempDir dir("qel-mdns-lan");
  qel::testing::StderrToFile err(dir.path() / "stderr.txt");  // the peer's too: it inherits it
  start_peer([](int channel) { return serve_endpoint(channel, 4); });
  const EndpointId id = public_key_of(testing::key_of(4));
  const std::string label = zbase32_encode(id);
  for (const AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
    const Resolved r = resolve_service(label, family);
    ASSERT_TRUE(r.found) << "family " << family;
    EXPECT_EQ(r.host, label + "-" + std::to_string(r.port) + ".local");
    const auto at = dialable(r);
    EXPECT_EQ(at.address().is_v4(), family == AVAHI_PROTO_INET) << r.address;
    auto reached = dial(EndpointAddr(id, {at}));
    ASSERT_TRUE(reached) << r.address << " port " << r.port << ": " << reached.error().display();
    EXPECT_EQ(*reached, id);
    // The TXT record the lookup reads comes with it, unchanged in form.
    EXPECT_FALSE(r.txt.empty());
    for (const auto& s : r.txt) {
      EXPECT_TRUE(s.rfind("a=", 0) == 0 || s.rfind("r=", 0) == 0) << s;
      EXPECT_EQ(s.find("127.0.0.1"), std::string::npos) << s;
    }
  }
  peer_->say('q');
  EXPECT_EQ(peer_->wait(), 0);
  EXPECT_EQ(err.text().find("MDNS_ADVERT_FAIL"), std::string::npos) << err.text();
}

// On a link where the machines have nothing but their link-local addresses (no router, no address
// server), an endpoint is still found by its id alone, at its link-local address scoped to the
// link it was heard on, and dialled there.
TEST_F(MdnsLan, OnALinkLocalOnlyLinkTheEndpointIsDialledByItsIdAlone) {
  start_peer([](int channel) { return serve_endpoint(channel, 5); },
             LinkedNetns::Addressing::LinkLocalOnly);
  auto lookup = seeker();
  ASSERT_TRUE(lookup);
  const EndpointId id = public_key_of(testing::key_of(5));
  auto found = resolve_until(*lookup, id, [](const auto& r) { return r.has_value(); });
  ASSERT_TRUE(found.has_value()) << found.error().display();
  const unsigned scope = ::if_nametoindex(LinkedNetns::kOwnLink);
  for (const auto& a : *found) {
    const auto* ep = std::get_if<asio::ip::udp::endpoint>(&a);
    ASSERT_NE(ep, nullptr) << to_string(a);
    EXPECT_TRUE(ep->address().is_v6() && ep->address().to_v6().is_link_local() &&
                ep->address().to_v6().scope_id() == scope)
        << to_string(a);
  }
  auto reached = dial(EndpointAddr(id), lookup);
  ASSERT_TRUE(reached) << reached.error().display();
  EXPECT_EQ(*reached, id);
  peer_->say('q');
  EXPECT_EQ(peer_->wait(), 0);
}

}  // namespace
}  // namespace qel::transport
