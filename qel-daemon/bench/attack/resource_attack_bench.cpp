// What a hostile mesh peer can make the network host keep: a host with the real settings in a
// process of its own, an attacker in another that holds what it made the host keep, and the
// host's resident memory, connections and stream entries sampled twice a second. An honest
// joiner pairs with the host once before the attack, and three times while the attacker holds;
// then the attacker vanishes (killed) and the host is watched on. Everything binds loopback.
//
//   qel_resource_attack_bench run <attack> [args]   one attack against a fresh host
//   qel_resource_attack_bench host                  the network host (used by `run`)
//   qel_resource_attack_bench peer <attack> <host address json> [args]   the attacker
//
// Attacks:
//   idle-conns N [secs]       N handshakes with the mesh ALPN and no stream, held, then gone
//   streams-vanish N [secs]   N connections with one unfinished stream each, then gone
//   short-streams N [secs]    one connection opening N streams one after another, each one byte
//                             and finished; reports how many the host took
//   unread C S MIB [secs]     C connections with S streams each, MIB MiB written in all and never
//                             read by anyone, held until the host stops taking bytes, then gone
// `secs` is how long the host is watched after the attacker is gone (default 75).
// QEL_BENCH_MEMORY_MIB, when set, is the host's memory limit in MiB (the default otherwise).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/daemon/nethost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/platform/env.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/jsonio.hpp"

#include "honest_joiner.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace qel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "qel_resource_attack_bench: " << what << "\n";
  std::exit(2);
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- host ------------------------------------------------------------------------------------

// Serves until its standard input closes; prints its address, then a status line every 500 ms:
// "status <resident KiB> <connections held> <stream entries> <budget bytes used>".
int run_host() {
  const auto home =
      std::filesystem::temp_directory_path() / ("qel-resource-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  platform::set_env_var("QEL_HOME", home.string());
  platform::set_env_var("QEL_NTP_SERVER", "off");
  if (auto failed = bench::hold_subnet(); !failed.empty()) {
    die("host: " + failed);
  }
  nethost::NetHostConfig config{identity::Identity::generate(), endpoint::RelayChoice::disabled(),
                                nullptr, endpoint::EndpointBindMode::loopback(), true};
  if (const char* mib = std::getenv("QEL_BENCH_MEMORY_MIB"); mib != nullptr && *mib != '\0') {
    config.memory_limit = std::stoul(mib) << 20;
  }
  auto host = nethost::NetHost::start(std::move(config));
  if (!host) {
    die("host: " + host.error().debug());
  }
  std::cout << *jsonio::to_compact(endpoint::addr_to_json(host->endpoint_addr())) << std::endl;
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    while (!done) {
      const std::size_t streams =
          host->shared().streams.with([](const auto& map) { return map.size(); });
      const std::size_t used =
          host->shared().stream_budget ? host->shared().stream_budget->used() : 0;
      std::cout << "status " << resident_kib() << " " << host->connection_count() << " " << streams
                << " " << used << std::endl;
      std::this_thread::sleep_for(500ms);
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  done = true;
  reporter.join();
  std::filesystem::remove_all(home);
  return 0;
}

// ---- attacker --------------------------------------------------------------------------------

asio::awaitable<transport::Endpoint> bind_peer() {
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(endpoint::NET_ALPN)};
  auto bound = co_await endpoint::bind_endpoint(
      identity::Identity::generate(), endpoint::RelayChoice::disabled(), true, std::move(alpns),
      endpoint::EndpointBindMode::loopback());
  if (!bound) {
    die("bind: " + bound.error().display());
  }
  co_return *bound;
}

asio::awaitable<std::optional<transport::Connection>> dial(const transport::Endpoint& ep,
                                                           const transport::EndpointAddr& host) {
  auto conn = co_await endpoint::connect_endpoint(ep, host, endpoint::alpn(endpoint::NET_ALPN));
  if (!conn) {
    co_return std::nullopt;
  }
  co_return std::move(*conn);
}

// Connections held by the attacker until it is killed.
struct Holdings {
  std::mutex m;
  std::vector<transport::Connection> connections;
  std::vector<std::pair<transport::SendStream, transport::RecvStream>> streams;
};

// `count` dials, `parallel` at a time, each followed by `then` on its connection.
template <class Then>
asio::awaitable<std::size_t> dial_many(transport::Endpoint ep, transport::EndpointAddr host,
                                       std::size_t count, std::size_t parallel, Then then) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> made{0};
  auto worker = [&]() -> asio::awaitable<void> {
    while (next.fetch_add(1) < count) {
      if (auto c = co_await dial(ep, host)) {
        ++made;
        co_await then(*c);
      }
    }
  };
  std::vector<runtime::JoinHandle<void>> workers;
  for (std::size_t i = 0; i < parallel; ++i) {
    workers.push_back(runtime::spawn(worker()));
  }
  for (auto& w : workers) {
    (void)co_await w.join();
  }
  co_return made.load();
}

int run_peer(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    die("peer: attack and host address");
  }
  const std::string& kind = args[0];
  auto json = jsonio::parse_value(args[1]);
  if (!json) {
    die("peer: host address");
  }
  auto host = endpoint::addr_from_json(*json);
  if (!host) {
    die("peer: host address");
  }
  auto arg = [&](std::size_t i, std::size_t fallback) {
    return args.size() > 2 + i ? std::stoul(args[2 + i]) : fallback;
  };
  runtime::Runtime rt(runtime::RuntimeConfig{4, "qel-attacker", std::chrono::seconds(5)});
  auto holdings = std::make_shared<Holdings>();
  const auto started = Clock::now();
  std::string report = rt.block_on([&]() -> asio::awaitable<std::string> {
    transport::Endpoint ep = co_await bind_peer();
    const auto keep = [holdings](transport::Connection c) -> asio::awaitable<void> {
      const std::lock_guard lock(holdings->m);
      holdings->connections.push_back(std::move(c));
      co_return;
    };
    if (kind == "idle-conns") {
      const std::size_t made = co_await dial_many(ep, *host, arg(0, 5000), 32, keep);
      co_return "connections made " + std::to_string(made);
    }
    if (kind == "streams-vanish") {
      const auto with_stream = [holdings](transport::Connection c) -> asio::awaitable<void> {
        auto s = co_await c.open_bi();
        if (s) {
          const std::vector<std::uint8_t> bytes(1024, 0x5a);
          (void)co_await s->first.write_all(bytes);
          const std::lock_guard lock(holdings->m);
          holdings->streams.push_back(std::move(*s));
        }
        const std::lock_guard lock(holdings->m);
        holdings->connections.push_back(std::move(c));
      };
      const std::size_t made = co_await dial_many(ep, *host, arg(0, 30), 8, with_stream);
      co_return "connections made " + std::to_string(made);
    }
    if (kind == "short-streams") {
      auto c = co_await dial(ep, *host);
      if (!c) {
        co_return std::string("dial failed");
      }
      const std::size_t want = arg(0, 3000);
      std::size_t opened = 0;
      const std::vector<std::uint8_t> one{0x31};
      for (; opened < want; ++opened) {
        auto s = co_await runtime::with_timeout(10s, c->open_bi());
        if (!s || !*s) {
          break;
        }
        (void)co_await (*s)->first.write_all(one);
        (void)(*s)->first.finish();
        const std::lock_guard lock(holdings->m);
        holdings->streams.push_back(std::move(**s));
      }
      holdings->connections.push_back(*c);
      co_return "streams opened " + std::to_string(opened) + " of " + std::to_string(want);
    }
    if (kind == "unread") {
      const std::size_t conns = arg(0, 64);
      const std::size_t per = arg(1, 16);
      const std::size_t total = arg(2, 1024) << 20;
      const std::size_t each = total / std::max<std::size_t>(1, conns * per);
      const auto fill = [holdings, per, each](transport::Connection c) -> asio::awaitable<void> {
        std::vector<runtime::JoinHandle<void>> writers;
        for (std::size_t i = 0; i < per; ++i) {
          // Beyond the streams open at once, a new one waits for one of them to end; one that
          // the host no longer reads never does.
          auto opened = co_await runtime::with_timeout(10s, c.open_bi());
          if (!opened || !*opened) {
            break;
          }
          auto s = std::move(*opened);
          auto send = std::make_shared<transport::SendStream>(std::move(s->first));
          writers.push_back(runtime::spawn([](std::shared_ptr<transport::SendStream> out,
                                              std::size_t n) -> asio::awaitable<void> {
            const std::vector<std::uint8_t> chunk(65536, 0x7e);
            for (std::size_t sent = 0; sent < n; sent += chunk.size()) {
              auto w = co_await runtime::with_timeout(
                  10s, out->write_all(std::span(chunk).first(std::min(chunk.size(), n - sent))));
              if (!w || !*w) {
                co_return;  // the host stopped taking bytes (or the connection went)
              }
            }
          }(send, each)));
        }
        for (auto& w : writers) {
          (void)co_await w.join();
        }
        const std::lock_guard lock(holdings->m);
        holdings->connections.push_back(std::move(c));
      };
      const std::size_t made = co_await dial_many(ep, *host, conns, conns, fill);
      co_return "connections made " + std::to_string(made);
    }
    die("unknown attack " + kind);
  }());
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << report << " in " << took << " s" << std::endl;
  // Holds everything until told to go (its standard input closes), then goes without a word: no
  // close reaches the host.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ::kill(::getpid(), SIGKILL);
  return 0;
}

// ---- the run ---------------------------------------------------------------------------------

struct Status {
  double at = 0;  // seconds since the attacker started
  long rss_kib = 0;
  std::size_t connections = 0;
  std::size_t streams = 0;
  std::size_t budget = 0;
};

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    die("run: an attack");
  }
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    die("pipe");
  }
  const pid_t host_pid = ::fork();
  if (host_pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl("/proc/self/exe", "qel_resource_attack_bench", "host", nullptr);
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::FILE* from_host = ::fdopen(out[0], "r");
  char line[4096];
  if (std::fgets(line, sizeof(line), from_host) == nullptr) {
    die("host gave no address");
  }
  std::string addr(line);
  addr.erase(addr.find_last_not_of("\r\n") + 1);

  std::mutex m;
  std::vector<Status> samples;
  const auto started = Clock::now();
  std::thread reader([&] {
    char buf[512];
    while (std::fgets(buf, sizeof(buf), from_host) != nullptr) {
      std::istringstream is(buf);
      std::string word;
      Status s;
      is >> word >> s.rss_kib >> s.connections >> s.streams >> s.budget;
      s.at = std::chrono::duration<double>(Clock::now() - started).count();
      const std::lock_guard lock(m);
      samples.push_back(s);
    }
  });

  // The honest joiner's own stores, in a home of this process.
  const auto joiner_home = std::filesystem::temp_directory_path() /
                           ("qel-resource-bench-joiner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(joiner_home);
  platform::set_env_var("QEL_HOME", joiner_home.string());
  platform::set_env_var("QEL_NTP_SERVER", "off");
  auto json = jsonio::parse_value(addr);
  if (!json) {
    die("host address: " + addr);
  }
  auto host_addr = endpoint::addr_from_json(*json);
  if (!host_addr) {
    die("host address: " + addr);
  }
  std::vector<std::string> pairings;
  const auto pair_once = [&](const char* when) {
    runtime::Runtime rt(runtime::RuntimeConfig{2, "qel-joiner", std::chrono::seconds(5)});
    const auto began = Clock::now();
    // From an address of its own, as another machine would be: the attacker's loopback
    // addresses may be at their limit.
    const std::string outcome = rt.block_on(bench::honest_once(*host_addr, "127.0.0.2:0"));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    char text[256];
    std::snprintf(text, sizeof(text), "honest pairing %s: %s in %.0f ms", when, outcome.c_str(),
                  ms);
    pairings.emplace_back(text);
  };
  pair_once("before the attack");

  // The attacker, in a process of its own; it holds until its standard input closes, then ends
  // by killing itself.
  int to_peer[2], from_peer[2];
  if (::pipe(to_peer) != 0 || ::pipe(from_peer) != 0) {
    die("pipe");
  }
  const pid_t peer_pid = ::fork();
  if (peer_pid == 0) {
    ::dup2(to_peer[0], 0);
    ::dup2(from_peer[1], 1);
    ::close(to_peer[1]);
    ::close(from_peer[0]);
    std::vector<std::string> peer_args{"qel_resource_attack_bench", "peer", args[0], addr};
    const std::size_t positional = args[0] == "unread" ? 3 : 1;
    for (std::size_t i = 1; i < args.size() && i <= positional; ++i) {
      peer_args.push_back(args[i]);
    }
    std::vector<char*> argv;
    for (auto& a : peer_args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(127);
  }
  ::close(to_peer[0]);
  ::close(from_peer[1]);
  std::FILE* from_attacker = ::fdopen(from_peer[0], "r");
  std::string attacker_report = "attacker said nothing";
  if (std::fgets(line, sizeof(line), from_attacker) != nullptr) {
    attacker_report = line;
    attacker_report.erase(attacker_report.find_last_not_of("\r\n") + 1);
  }
  const double held_at = std::chrono::duration<double>(Clock::now() - started).count();
  for (int i = 1; i <= 3; ++i) {
    // A second apart, as users pair: the host's previous ceremony may still hold its lock for a
    // moment after the joiner has its seed, and a joiner then is told the host is busy.
    std::this_thread::sleep_for(1s);
    pair_once(("while the attacker holds, " + std::to_string(i)).c_str());
  }
  ::close(to_peer[1]);
  int status = 0;
  ::waitpid(peer_pid, &status, 0);
  std::fclose(from_attacker);
  std::filesystem::remove_all(joiner_home);
  const double gone_at = std::chrono::duration<double>(Clock::now() - started).count();
  const std::size_t positional = args[0] == "unread" ? 3 : 1;
  const double watch = args.size() > positional + 1 ? std::stod(args[positional + 1]) : 75.0;
  std::this_thread::sleep_for(std::chrono::duration<double>(watch));
  ::close(in[1]);
  ::waitpid(host_pid, &status, 0);
  reader.join();

  const std::lock_guard lock(m);
  Status peak;
  for (const auto& s : samples) {
    peak.rss_kib = std::max(peak.rss_kib, s.rss_kib);
    peak.connections = std::max(peak.connections, s.connections);
    peak.streams = std::max(peak.streams, s.streams);
  }
  std::cout << attacker_report << "\n";
  for (const auto& p : pairings) {
    std::cout << p << "\n";
  }
  // While the attacker held: the largest the host grew to.
  long held_peak = 0;
  for (const auto& s : samples) {
    if (s.at <= gone_at) {
      held_peak = std::max(held_peak, s.rss_kib);
    }
  }
  std::cout << "attacker held from " << held_at << " s; host resident at most " << held_peak / 1024
            << " MiB until it went\n";
  std::cout << "attacker gone after " << gone_at << " s\n";
  std::cout << "peak: resident " << peak.rss_kib / 1024 << " MiB, connections " << peak.connections
            << ", stream entries " << peak.streams << "\n";
  // The state at every 10 s after the attacker went.
  double next = gone_at;
  for (const auto& s : samples) {
    if (s.at + 0.01 < next) {
      continue;
    }
    std::cout << "  +" << static_cast<int>(s.at - gone_at + 0.5) << " s: resident "
              << s.rss_kib / 1024 << " MiB, connections " << s.connections << ", stream entries "
              << s.streams << ", budget used " << (s.budget >> 20) << " MiB\n";
    next += 10;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    die("usage: run <attack> [args] | host | peer <attack> <addr> [args]");
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "host") {
    return run_host();
  }
  if (args[0] == "peer") {
    return run_peer(rest);
  }
  if (args[0] == "run") {
    return run(rest);
  }
  die("unknown mode " + args[0]);
}
