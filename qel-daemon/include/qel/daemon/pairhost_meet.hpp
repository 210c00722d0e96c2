#pragma once

// The seed holder's half of the meeting point: a supervisor on the network host's runtime that,
// at every 30-second pairing step, starts one serving loop per attached subnet. Each loop binds
// the rendezvous endpoint of its subnet and step and answers every probe with the network host's
// own address. A step's loops are aborted at the boundary that ends the following step, so the
// current and the previous step are always served.
//
// Notices on standard error:
//   PAIR_MEET_UP:<subnet> step=<step> id=<64 hex> addr=<address>
//   PAIR_MEET_BIND_FAIL:<subnet>: <endpoint error>
//   PAIR_MEET_ANSWERED:<subnet> step=<step>
//   PAIR_MEET_SERVE_ERR:<subnet>: <meet error>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/meet.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/transport/addr.hpp"
#include "qel/transport/endpoint.hpp"

namespace qel::pairhost {

inline constexpr std::chrono::milliseconds MEET_SERVE_ERROR_PAUSE{200};

// What the meeting-point host reads time from, sleeps with and tells the operator through. An
// empty member means the real one: the pairing clock, the runtime's sleep, standard error.
struct MeetHostHooks {
  std::function<std::uint64_t()> now;
  // The supervisor's sleep to the next step boundary.
  std::function<asio::awaitable<void>(runtime::Duration)> sleep;
  // Before a loop whose endpoint has closed tries to serve again.
  runtime::Duration serve_error_pause = MEET_SERVE_ERROR_PAUSE;
  // How many probes a meeting point serves at once, and how long it gives each.
  meet::ServeLimits serve_limits{};
  // One whole notice line, ending in "\n".
  std::function<void(std::string_view)> notice;
};

// Spawns meet_host_supervisor on `runtime` (the network host's) and returns at once; the task is
// detached and ends with the runtime.
void start_meet_host(const runtime::Handle& runtime, transport::Endpoint host,
                     endpoint::RelayChoice relay, bool no_mdns, endpoint::EndpointBindMode bind,
                     MeetHostHooks hooks = {});

// Never completes. One pass per step: reads the step, loads attachment.json and subnet.json,
// spawns a serving loop on `runtime` for every attached subnet with the host endpoint's current
// address, sleeps to the next step boundary, then aborts the loops of the pass before. Aborting
// the supervisor aborts the loops it started as well.
asio::awaitable<void> meet_host_supervisor(runtime::Handle runtime, transport::Endpoint host,
                                           endpoint::RelayChoice relay, bool no_mdns,
                                           endpoint::EndpointBindMode bind,
                                           MeetHostHooks hooks = {});

// Binds the rendezvous endpoint of (`subnet`, `step`) and answers probes with `host_addr`, several
// at once within `hooks.serve_limits`, until aborted; ends early only when the bind fails. A probe
// its prober let go of before the reply (a joiner's sibling probe) or one refused at a bound is
// not told as a serve error.
asio::awaitable<void> meet_serve_loop(endpoint::RelayChoice relay, std::string subnet,
                                      std::uint64_t step, transport::EndpointAddr host_addr,
                                      endpoint::EndpointBindMode bind, bool no_mdns,
                                      MeetHostHooks hooks = {});

// The host's bind mode as the rendezvous endpoints use it: a fixed port belongs to the network
// host's endpoint, so Port becomes Default; Default and Loopback stay.
endpoint::EndpointBindMode meet_bind_mode(endpoint::EndpointBindMode host_bind);

// From the pairing clock `now` to the next step boundary: 1 to 30 seconds.
std::chrono::seconds meet_step_sleep(std::uint64_t now);

// EndpointAddr { id: <64 hex>, addrs: {Ip(127.0.0.1:50312), Relay(https://...)} }
std::string endpoint_addr_debug(const transport::EndpointAddr& addr);

}  // namespace qel::pairhost
