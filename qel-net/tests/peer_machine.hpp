#pragma once

// The other machine of a two-machine test: a child process in the linked network namespace
// (transport/tests/mdns_netns.hpp) that binds an endpoint of its own and acts against the host.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include "../../transport/tests/mdns_netns.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/proto/identity.hpp"
#include "qel/transport/endpoint.hpp"

namespace qel::testing {

// Run on the child's one thread: binds `me` for `alpn` on the machine's own addresses, waits for
// the parent's go on `channel`, runs `act(endpoint, host)` against the host at the parent's
// IPv4 address and `host_port`, and writes the text it gives back to the channel ("bind failed"
// when there was no endpoint).
template <class Act>
int act_on_peer_machine(int channel, identity::Identity me, std::string_view alpn,
                        const identity::Identity& host, std::uint16_t host_port, Act act) {
  asio::io_context io;
  bool done = false;
  const transport::EndpointAddr host_addr(
      host.public_key().to_bytes(),
      {asio::ip::udp::endpoint(asio::ip::make_address(transport::testing::LinkedNetns::kOwnV4),
                               host_port)});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // No temporaries inside a co_await expression: g++ 12 can destroy them twice.
        std::vector<endpoint::Bytes> alpns{endpoint::alpn(alpn)};
        auto ep = co_await endpoint::bind_endpoint(me, endpoint::RelayChoice::disabled(), true,
                                                   std::move(alpns),
                                                   endpoint::EndpointBindMode::default_addrs());
        std::string outcome = "bind failed";
        char go = 0;
        if (ep && ::read(channel, &go, 1) == 1) {
          outcome = co_await act(*ep, host_addr);
          co_await endpoint::close_endpoint(*ep);
        }
        (void)::write(channel, outcome.data(), outcome.size());
        done = true;
      },
      asio::detached);
  while (!done) {
    io.run_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace qel::testing
