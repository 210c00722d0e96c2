// The pieces of the two-machine pairing bench (scripts/lan-bench.sh): a delaying, lossy link
// between two network namespaces, the network host, and a joiner that pairs again and again and
// prints how long each pairing took.
//
//   qel_lan_bench link <netns-a> <netns-b> <one-way delay ms> <loss percent>
//   qel_lan_bench host <home> <port>
//   qel_lan_bench join <home> <runs> [<host address JSON>]
//
// The link is a TAP device "qel0" in each namespace; frames read from one are written to the other
// after the delay, each one dropped with the given chance. Nothing else is touched, so no packet
// leaves the namespaces the script made.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/platform/env.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/subnet.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qel;

// Subnet name that both the host and the joiner use; the two processes share nothing else but this
// name and kSeed.
constexpr std::string_view kSubnet = "lanbench";
// Fixed seed: run_host stores it with the subnet, and join_once derives its TOTP code from it at
// the current second, so the host and joiner only agree when both use this same table.
constexpr subnet::Seed kSeed{0x6c, 0x61, 0x6e, 0x2d, 0x62, 0x65, 0x6e, 0x63, 0x68, 0x2d,
                             0x73, 0x65, 0x65, 0x64, 0x2d, 0x30, 0x31, 0x5a, 0x7b, 0x9c};

// Exit code 2 matches main's usage error, so setup failures stay apart from failed pairings, which
// make run_join return 1.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "qel_lan_bench: " << what << "\n";
  std::exit(2);
}

// ---- link ------------------------------------------------------------------------------------

int open_tap_in(const std::string& netns) {
  // setns moves this thread into the namespace. The TAP device made after that lives there and
  // stays there even when a later call moves the thread on, which is how run_link ends up holding
  // one device in each namespace.
  const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  // If open fails, setns is never reached; either failure ends the process.
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
    die("cannot enter network namespace " + netns + ": " + std::strerror(errno));
  }
  ::close(ns);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    die(std::string("/dev/net/tun: ") + std::strerror(errno));
  }
  ifreq req{};
  // IFF_NO_PI means no packet-info header, so each read is exactly one Ethernet frame and can be
  // written to the other device unchanged.
  req.ifr_flags = IFF_TAP | IFF_NO_PI;
  // req is zero-initialised and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated.
  std::strncpy(req.ifr_name, "qel0", IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    die(std::string("TUNSETIFF: ") + std::strerror(errno));
  }
  return fd;
}

// A frame held back until `due`, which is the moment it was read plus the delay.
struct Frame {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

// The loop has no exit, so this function only ends through die or when the process is stopped from
// outside.
int run_link(const std::string& a, const std::string& b, int delay_ms, double loss_percent) {
  const std::array<int, 2> fds{open_tap_in(a), open_tap_in(b)};
  // Printed only after both devices are open; std::endl flushes it at once even when stdout is a
  // pipe.
  std::cout << "ready" << std::endl;
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> chance(0.0, 100.0);
  std::array<std::deque<Frame>, 2> towards;  // frames on their way to fds[i]
  const auto delay = std::chrono::milliseconds(delay_ms);
  // One buffer is reused for every read; each kept frame is copied out of it into its queue entry.
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    // With both queues empty the timeout stays -1 and poll waits for traffic. Otherwise it is the
    // soonest front `due`. The delay is constant, so each queue is in due order and its front is
    // its earliest frame.
    int timeout = -1;
    const auto now = Clock::now();
    for (const auto& q : towards) {
      if (!q.empty()) {
        // Rounding up means poll never wakes early: a frame due in 2.3 ms gives a 3 ms wait. A
        // frame already overdue gives a negative value, which is clamped to 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(q.front().due - now);
        const int ms = std::max(0, static_cast<int>(wait.count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    std::array<pollfd, 2> polls{pollfd{fds[0], POLLIN, 0}, pollfd{fds[1], POLLIN, 0}};
    // EINTR falls through with every revents still 0, so the pass only flushes frames that are
    // due.
    if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) {
      die(std::string("poll: ") + std::strerror(errno));
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if ((polls[i].revents & POLLIN) == 0) {
        continue;
      }
      // Each pass reads at most one frame per device; more waiting frames keep POLLIN set for the
      // next poll.
      const ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
      // The loss draw is made only after a successful read. The draw is in [0, 100), so a loss of
      // 5 drops about 5 frames in 100, 0 drops none and 100 drops every frame.
      if (n <= 0 || chance(rng) < loss_percent) {
        continue;
      }
      // A frame read from side i is queued for the other side, 1 - i.
      towards[1 - i].push_back(Frame{Clock::now() + delay, {buffer.begin(), buffer.begin() + n}});
    }
    // Taken after the reads, so with a 0 ms delay a frame just read is written in this same pass.
    const auto sent_by = Clock::now();
    for (std::size_t i = 0; i < 2; ++i) {
      // A write is not retried; the frame leaves the queue whether or not the write succeeded.
      while (!towards[i].empty() && towards[i].front().due <= sent_by) {
        (void)::write(fds[i], towards[i].front().bytes.data(), towards[i].front().bytes.size());
        towards[i].pop_front();
      }
    }
  }
}

// ---- host ------------------------------------------------------------------------------------

void use_home(const std::string& home) {
  // The variables are set in this process's environment, so this must run before the store loads
  // or a join starts, as both callers do.
  std::filesystem::create_directories(home);
  platform::set_env_var("QEL_HOME", home);
  platform::set_env_var("QEL_NTP_SERVER", "off");
}

int run_host(const std::string& home, std::uint16_t port) {
  use_home(home);
  subnet::SubnetStore subnets = subnet::SubnetStore::load();
  // The subnet is created only when missing, so starting the host again on the same home keeps the
  // subnet already stored.
  if (subnets.find(kSubnet) == nullptr) {
    if (auto created = subnets.create(kSubnet, kSeed, 1); !created) {
      die("subnet: " + created.error().debug());
    }
    if (auto saved = subnets.save(); !saved) {
      die("subnet save: " + saved.error().debug());
    }
  }
  // Each host start has a freshly generated identity and listens on the given fixed port.
  nethost::NetHostConfig config{identity::Identity::generate(), endpoint::RelayChoice::disabled(),
                                nullptr, endpoint::EndpointBindMode::fixed_port(port), false};
  auto host = nethost::NetHost::start(std::move(config));
  if (!host) {
    die("host: " + host.error().debug());
  }
  // This is the same JSON form that run_join accepts as its optional host address.
  auto json = jsonio::to_compact(endpoint::addr_to_json(host->endpoint_addr()));
  std::cout << *json << std::endl;
  // Serves until the script closes our standard input.
  std::string line;
  // The host runs on while this loop blocks; end of input ends the loop and returns 0.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// ---- joiner ----------------------------------------------------------------------------------

std::uint64_t unix_now() {
  // Wall-clock seconds since the epoch, unlike the steady clock used for timings, because the TOTP
  // code is tied to real time.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// outcome holds pair_join's success string, or the text of the bind or join error.
struct Joined {
  std::expected<std::string, std::string> outcome;
  Clock::duration took{};  // from the start to "joined subnet" (or the failure)
};

// Each call acts as a new device with its own identity and endpoint. With no host address, nullopt
// is passed on to pair_join.
asio::awaitable<Joined> join_once(std::optional<transport::EndpointAddr> host) {
  const auto start = Clock::now();
  const identity::Identity me = identity::Identity::generate();
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(endpoint::PAIR_ALPN)};
  auto bound = co_await endpoint::bind_endpoint(me, endpoint::RelayChoice::disabled(), false,
                                                std::move(alpns),
                                                endpoint::EndpointBindMode::default_addrs());
  if (!bound) {
    // A failed bind still reports the time spent, so it counts as a failed run.
    co_return Joined{std::unexpected("bind: " + bound.error().display()), Clock::now() - start};
  }
  pairhost::JoinTimings timings;
  // Only this one timing is changed; the rest keep JoinTimings' defaults.
  timings.meet_give_up = std::chrono::seconds(20);
  // The code is computed once, at the second pair_join is called.
  auto joined = co_await pairhost::pair_join(*bound, std::string(kSubnet),
                                             totp::totp_code_at(kSeed, unix_now()), std::move(host),
                                             std::move(timings));
  // The user reads "joined subnet" here; closing the endpoint comes after it.
  const Clock::duration took = Clock::now() - start;
  co_await endpoint::close_endpoint(*bound);
  if (!joined) {
    co_return Joined{std::unexpected(joined.error().debug()), took};
  }
  co_return Joined{*joined, took};
}

// A bad host address ends the process with 2 before any run starts.
int run_join(const std::string& home, int runs, std::optional<std::string> host_json) {
  std::optional<transport::EndpointAddr> host;
  if (host_json) {
    auto json = jsonio::parse_value(*host_json);
    if (!json) {
      die("host address: " + json.error().display());
    }
    auto addr = endpoint::addr_from_json(*json);
    if (!addr) {
      die("host address: " + addr.error().display());
    }
    host = std::move(*addr);
  }
  // One runtime serves every run; each run's coroutine is driven to completion by block_on.
  auto rt = runtime::Runtime::build();
  if (!rt) {
    die("runtime: " + rt.error().debug());
  }
  std::vector<double> took;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    // Every run is a new machine: its own home, so nothing of the last pairing is known.
    const std::string run_home = home + "/run-" + std::to_string(i);
    // Clears any leftovers from an earlier bench that used the same home, so each run really
    // starts empty.
    std::filesystem::remove_all(run_home);
    use_home(run_home);
    // host is passed by value, so every run gets its own copy of the address.
    const Joined joined = rt->block_on(join_once(host));
    const double ms = std::chrono::duration<double, std::milli>(joined.took).count();
    if (joined.outcome) {
      took.push_back(ms);
      std::cout << "run " << i << ": " << ms << " ms\n";
    } else {
      ++failures;
      std::cout << "run " << i << ": FAILED after " << ms << " ms: " << joined.outcome.error()
                << "\n";
    }
    std::cout.flush();
    // Lets the host's close wait for this joiner end before the next one starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Only successful runs are counted. For {10, 30, 20} the sorted middle is 20; for {10, 20, 30,
  // 40} the median is (20 + 30) / 2 = 25. If every run fails, median and max print as 0.
  std::sort(took.begin(), took.end());
  const double median = took.empty() ? 0.0
                        : took.size() % 2 == 1
                            ? took[took.size() / 2]
                            : (took[took.size() / 2 - 1] + took[took.size() / 2]) / 2.0;
  std::printf("median %.1f ms, max %.1f ms, failures %d of %d\n", median,
              took.empty() ? 0.0 : took.back(), failures, runs);
  // Exits with 1 if even one run failed.
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Each mode needs its exact number of arguments; any other combination falls through to the
  // usage text.
  if (args.size() == 5 && args[0] == "link") {
    return run_link(args[1], args[2], std::stoi(args[3]), std::stod(args[4]));
  }
  if (args.size() == 3 && args[0] == "host") {
    return run_host(args[1], static_cast<std::uint16_t>(std::stoi(args[2])));
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "join") {
    return run_join(args[1], std::stoi(args[2]),
                    args.size() == 4 ? std::optional<std::string>(args[3]) : std::nullopt);
  }
  std::cerr << "usage: qel_lan_bench link <netns-a> <netns-b> <delay ms> <loss %>\n"
               "       qel_lan_bench host <home> <port>\n"
               "       qel_lan_bench join <home> <runs> [<host address JSON>]\n";
  // Same exit code as die, since a wrong call is a setup failure.
  return 2;
}
