#include "qel/daemon/pairhost_meet.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "qel/daemon/pairhost.hpp"
#include "qel/net/pairing/meet.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/platform/notice.hpp"
#include "qel/proto/identity.hpp"
#include "qel/store/attachment.hpp"
#include "qel/store/subnet.hpp"

// g++ 12 misreads asio's coroutine frame allocator (its sized operator delete pairs with the
// frame's own operator new) and warns on every inlined nested awaitable.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::pairhost {
namespace {

std::uint64_t read_clock(const MeetHostHooks& hooks) {
  return hooks.now ? hooks.now() : ceremony_now();
}

void tell(const MeetHostHooks& hooks, const std::string& line) {
  if (hooks.notice) {
    hooks.notice(line);
    return;
  }
  platform::write_notice(line);
}

// Aborts the loops of both generations when the supervisor goes away, so that no loop outlives
// the task that would have aborted it.
struct Generations {
  std::vector<runtime::AbortHandle> previous;
  std::vector<runtime::AbortHandle> current;

  Generations() = default;
  Generations(const Generations&) = delete;
  Generations& operator=(const Generations&) = delete;
  ~Generations() {
    abort(previous);
    abort(current);
  }
  static void abort(const std::vector<runtime::AbortHandle>& loops) {
    for (const auto& loop : loops) {
      loop.abort();
    }
  }
};

}  // namespace

endpoint::EndpointBindMode meet_bind_mode(endpoint::EndpointBindMode host_bind) {
  if (host_bind.kind == endpoint::EndpointBindMode::Kind::Port) {
    return endpoint::EndpointBindMode::default_addrs();
  }
  return host_bind;
}

std::chrono::seconds meet_step_sleep(std::uint64_t now) {
  // (step + 1) * 30 - now, written so that a clock held at the largest value cannot overflow.
  const std::uint64_t into_step = totp::totp_step(now).second;
  return std::chrono::seconds(static_cast<std::int64_t>(totp::STEP_SECS - into_step));
}

std::string endpoint_addr_debug(const transport::EndpointAddr& addr) {
  std::string out = "EndpointAddr { id: " + identity::to_hex(addr.id) + ", addrs: {";
  bool first = true;
  for (const auto& a : addr.addrs) {
    if (!first) {
      out += ", ";
    }
    first = false;
    const char* kind = std::holds_alternative<transport::RelayUrl>(a)       ? "Relay"
                       : std::holds_alternative<asio::ip::udp::endpoint>(a) ? "Ip"
                                                                            : "Custom";
    out += std::string(kind) + "(" + transport::to_string(a) + ")";
  }
  out += "} }";
  return out;
}

asio::awaitable<void> meet_serve_loop(endpoint::RelayChoice relay, std::string subnet,
                                      std::uint64_t step, transport::EndpointAddr host_addr,
                                      endpoint::EndpointBindMode bind, bool no_mdns,
                                      MeetHostHooks hooks) {
  auto meeting_point = co_await meet::meet_serve(subnet, step, std::move(relay), no_mdns, bind);
  if (!meeting_point) {
    tell(hooks, "PAIR_MEET_BIND_FAIL:" + platform::notice_text(subnet) + ": " +
                    platform::notice_text(meeting_point.error().display()) + "\n");
    co_return;
  }
  const std::string step_text = std::to_string(step);
  // The subnet name is subnet.json's word, written by whoever wrote that file.
  const std::string shown = platform::notice_text(subnet);
  tell(hooks, "PAIR_MEET_UP:" + shown + " step=" + step_text +
                  " id=" + endpoint::node_id_hex(*meeting_point) +
                  " addr=" + endpoint_addr_debug(endpoint::endpoint_addr(*meeting_point)) + "\n");
  auto report = [hooks, shown, step_text](const meet::ProbeOutcome& outcome) {
    switch (outcome.kind) {
      case meet::ProbeOutcome::Kind::Answered:
        tell(hooks, "PAIR_MEET_ANSWERED:" + shown + " step=" + step_text + "\n");
        break;
      case meet::ProbeOutcome::Kind::Failed:
        // A transport error can carry the prober's close reason.
        tell(hooks, "PAIR_MEET_SERVE_ERR:" + shown + ": " +
                        platform::notice_text(outcome.error.display()) + "\n");
        break;
      case meet::ProbeOutcome::Kind::Left:
      case meet::ProbeOutcome::Kind::Refused:
        // A joiner dropping the probes it no longer needs, or a prober told to come back on its
        // next pass: nothing went wrong here.
        break;
    }
  };
  for (;;) {
    // Ends only when the endpoint is closed; the loop then says so until it is aborted.
    auto serving = meet::serve_probes(*meeting_point, host_addr, hooks.serve_limits, report);
    const meet::MeetError ended = co_await std::move(serving);
    tell(hooks,
         "PAIR_MEET_SERVE_ERR:" + shown + ": " + platform::notice_text(ended.display()) + "\n");
    co_await runtime::sleep(hooks.serve_error_pause);
  }
}

asio::awaitable<void> meet_host_supervisor(runtime::Handle runtime, transport::Endpoint host,
                                           endpoint::RelayChoice relay, bool no_mdns,
                                           endpoint::EndpointBindMode bind, MeetHostHooks hooks) {
  const endpoint::EndpointBindMode loop_bind = meet_bind_mode(bind);
  Generations loops;
  for (;;) {
    const std::uint64_t step = totp::totp_step(read_clock(hooks)).first;
    const auto attachments = attachment::AttachmentStore::load();
    std::vector<std::string> names;
    {
      const auto subnets = subnet::SubnetStore::load();
      for (const auto& record : subnets.subnets) {
        if (!attachments.is_detached(record.name)) {
          names.push_back(record.name);
        }
      }
    }
    loops.current.clear();
    for (auto& name : names) {
      auto loop =
          runtime.spawn(meet_serve_loop(relay.clone(), std::move(name), step,
                                        endpoint::endpoint_addr(host), loop_bind, no_mdns, hooks));
      loops.current.push_back(loop.abort_handle());
    }
    const auto pause = meet_step_sleep(read_clock(hooks));
    if (hooks.sleep) {
      co_await hooks.sleep(pause);
    } else {
      co_await runtime::sleep(pause);
    }
    Generations::abort(loops.previous);
    loops.previous = std::move(loops.current);
  }
}

void start_meet_host(const runtime::Handle& runtime, transport::Endpoint host,
                     endpoint::RelayChoice relay, bool no_mdns, endpoint::EndpointBindMode bind,
                     MeetHostHooks hooks) {
  // Dropping the join handle detaches the supervisor; the runtime's shutdown ends it.
  (void)runtime.spawn(meet_host_supervisor(runtime, std::move(host), std::move(relay), no_mdns,
                                           bind, std::move(hooks)));
}

}  // namespace qel::pairhost
