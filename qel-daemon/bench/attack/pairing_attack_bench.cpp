// How many honest joiners get through while a hostile peer works on the seed holder: a network
// host with the real limits in a process of its own, one attacker in this process, and an honest
// joiner that tries once a second. Everything binds loopback.
//
//   qel_pairing_attack_bench host <home>         the network host (used by `run`)
//   qel_pairing_attack_bench run <attack> [secs]  one attack against a fresh host
//   qel_pairing_attack_bench run all [secs]       every attack, one after another
//
// Attacks on the pairing protocol (the attacker dials again as soon as its connection is done
// with): none, no-stream, unknown-subnet (waits 9.9 s, then a Hello for a subnet not held),
// hello-dripped (a Hello for the subnet, a byte every 0.4 s), frame-every-9.9s (Hello, then a
// frame every 9.9 s), named-silent (a Hello for the subnet, then silence), hello-then-leave.
// On the meeting point: meet-holders-1 and meet-holders-20, probers that connect and say nothing
// (again as soon as they are let go), against six honest probes.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/meet.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/net/pairing/transcript.hpp"
#include "qel/net/pairing/wire_ceremony.hpp"
#include "qel/net/pairing/wire_io.hpp"
#include "qel/platform/env.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/jsonio.hpp"
#include "qel/store/subnet.hpp"

#include "honest_joiner.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace qel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::honest_once;
using bench::kSeed;
using bench::kSubnet;
using bench::unix_now;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "qel_pairing_attack_bench: " << what << "\n";
  std::exit(2);
}

void use_home(const std::string& home) {
  std::filesystem::create_directories(home);
  platform::set_env_var("QEL_HOME", home);
  platform::set_env_var("QEL_NTP_SERVER", "off");
}

// ---- host ------------------------------------------------------------------------------------

int run_host(const std::string& home) {
  use_home(home);
  if (auto failed = bench::hold_subnet(); !failed.empty()) {
    die(failed);
  }
  nethost::NetHostConfig config{identity::Identity::generate(), endpoint::RelayChoice::disabled(),
                                nullptr, endpoint::EndpointBindMode::loopback(), true};
  auto host = nethost::NetHost::start(std::move(config));
  if (!host) {
    die("host: " + host.error().debug());
  }
  std::cout << *jsonio::to_compact(endpoint::addr_to_json(host->endpoint_addr())) << std::endl;
  // Serves until the bench closes our standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// The host in a child process: its address, and the file its notices go to.
struct Child {
  pid_t pid = -1;
  int to_child = -1;
  transport::EndpointAddr addr;
  std::filesystem::path notices;

  ~Child() {
    if (to_child >= 0) {
      ::close(to_child);
    }
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

std::unique_ptr<Child> start_host(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  auto child = std::make_unique<Child>();
  child->notices = home / "host-stderr.txt";
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    die("pipe");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    die("fork");
  }
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int err = ::open(child->notices.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::close(in[1]);
    ::close(out[0]);
    const std::string home_text = (home / "host").string();
    ::execl("/proc/self/exe", "qel_pairing_attack_bench", "host", home_text.c_str(), nullptr);
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  child->pid = pid;
  child->to_child = in[1];
  std::string line;
  char ch = 0;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') {
    line += ch;
  }
  ::close(out[0]);
  auto json = jsonio::parse_value(line);
  if (!json) {
    die("host address: '" + line + "'");
  }
  auto addr = endpoint::addr_from_json(*json);
  if (!addr) {
    die("host address: '" + line + "'");
  }
  child->addr = *addr;
  return child;
}

// The meeting point of the current step, from the host's PAIR_MEET_UP notice.
std::optional<transport::EndpointAddr> meeting_point_of(const Child& host) {
  const std::regex up(
      R"(PAIR_MEET_UP:\S+ step=\d+ id=([0-9a-f]{64}) addr=.*Ip\((127\.0\.0\.1:\d+)\))");
  for (int i = 0; i < 200; ++i) {
    std::FILE* f = std::fopen(host.notices.c_str(), "r");
    std::string text;
    if (f != nullptr) {
      std::array<char, 4096> buf{};
      std::size_t n = 0;
      while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        text.append(buf.data(), n);
      }
      std::fclose(f);
    }
    std::smatch m;
    if (std::regex_search(text, m, up)) {
      auto json = jsonio::parse_value(R"({"id":")" + m[1].str() + R"(","addrs":[{"Ip":")" +
                                      m[2].str() + R"("}]})");
      if (json) {
        if (auto addr = endpoint::addr_from_json(*json)) {
          return *addr;
        }
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// ---- joiners ---------------------------------------------------------------------------------

asio::awaitable<transport::Endpoint> bind_peer(std::string_view alpn) {
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(alpn)};
  auto bound = co_await endpoint::bind_endpoint(
      identity::Identity::generate(), endpoint::RelayChoice::disabled(), true, std::move(alpns),
      endpoint::EndpointBindMode::loopback());
  if (!bound) {
    die("bind: " + bound.error().display());
  }
  co_return *bound;
}

// ---- attackers -------------------------------------------------------------------------------

wire::Bytes framed(const wire::Bytes& body) {
  wire::Bytes out;
  const auto len = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(len >> shift));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

wire::Bytes hello_for(std::string_view subnet) {
  return framed(wire::encode_hello(subnet, totp::totp_step(unix_now()).first, std::nullopt));
}

// Waits `d`, or less once the attack is over or the host has closed the connection.
asio::awaitable<void> hold(runtime::Duration d, const transport::Connection& conn,
                           const std::atomic<bool>& stop) {
  const auto until = Clock::now() + d;
  while (!stop && Clock::now() < until && !conn.close_reason()) {
    co_await runtime::sleep(50ms);
  }
}

// One connection of the attack, from dial to drop. The host's limits are 10 s; the attacker
// holds on a little past them and then dials again.
asio::awaitable<void> attack_once(const std::string& kind, transport::Endpoint ep,
                                  transport::EndpointAddr host, const std::atomic<bool>& stop) {
  auto conn = co_await endpoint::connect_endpoint(ep, host, endpoint::alpn(endpoint::PAIR_ALPN));
  if (!conn) {
    co_await runtime::sleep(10ms);
    co_return;
  }
  if (kind == "no-stream") {
    co_await hold(10300ms, *conn, stop);
    co_return;
  }
  auto stream = co_await conn->open_bi();
  if (!stream) {
    co_return;
  }
  auto& [send, recv] = *stream;
  if (kind == "unknown-subnet") {
    const wire::Bytes hello = hello_for("nowhere");
    (void)co_await send.write_all(std::span(hello).first(1));
    co_await hold(9900ms, *conn, stop);
    (void)co_await send.write_all(std::span(hello).subspan(1));
    (void)co_await runtime::with_timeout(10s, wire::read_frame(recv));
    co_return;
  }
  if (kind == "hello-dripped") {
    const wire::Bytes hello = hello_for(kSubnet);
    for (std::size_t i = 0; i < hello.size() && !stop && !conn->close_reason(); ++i) {
      (void)co_await send.write_all(std::span(hello).subspan(i, 1));
      co_await runtime::sleep(400ms);
    }
    co_await hold(10300ms, *conn, stop);
    co_return;
  }
  if (!co_await send.write_all(hello_for(kSubnet))) {
    co_return;
  }
  auto announce = co_await wire::read_frame(recv);
  if (!announce || announce->get_if<wire::Announce>() == nullptr) {
    co_return;  // refused: busy, or backed off
  }
  if (kind == "hello-then-leave") {
    conn->close(0, {});
    co_return;
  }
  if (kind == "frame-every-9.9s") {
    auto responder = wire::remote_public_key(*conn);
    const identity::PublicKey own = identity::PublicKey::from_bytes(ep.id()).value();
    auto start = spake::spake_start_initiator(
        transcript::PairingContext{std::string(kSubnet), announce->get_if<wire::Announce>()->epoch,
                                   totp::totp_step(unix_now()).first, own, *responder},
        "000000");
    co_await hold(9900ms, *conn, stop);
    (void)co_await wire::write_frame(send, wire::encode_spake1(start.message));
    co_await hold(9900ms, *conn, stop);
    (void)co_await wire::write_frame(send, wire::encode_confirm(wire::Tag{}));
    co_await hold(10300ms, *conn, stop);
    co_return;
  }
  // named-silent
  co_await hold(10300ms, *conn, stop);
}

asio::awaitable<void> attacker(std::string kind, transport::EndpointAddr host,
                               std::shared_ptr<std::atomic<bool>> stop) {
  transport::Endpoint ep = co_await bind_peer(endpoint::PAIR_ALPN);
  while (!*stop) {
    co_await attack_once(kind, ep, host, *stop);
  }
  co_await endpoint::close_endpoint(ep);
}

// A prober that connects to the meeting point and says nothing, again as soon as it is let go.
asio::awaitable<void> holding_prober(transport::EndpointAddr meeting_point,
                                     std::shared_ptr<std::atomic<bool>> stop) {
  transport::Endpoint ep = co_await bind_peer(endpoint::PAIR_MEET_ALPN);
  while (!*stop) {
    auto conn = co_await endpoint::connect_endpoint(ep, meeting_point,
                                                    endpoint::alpn(endpoint::PAIR_MEET_ALPN));
    if (!conn) {
      co_await runtime::sleep(10ms);
      continue;
    }
    co_await hold(60s, *conn, *stop);
  }
  co_await endpoint::close_endpoint(ep);
}

// ---- runs ------------------------------------------------------------------------------------

int run_pairing_attack(runtime::Runtime& rt, const std::string& kind, int secs,
                       const std::filesystem::path& home) {
  auto host = start_host(home);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<runtime::JoinHandle<void>> attack;
  if (kind != "none") {
    attack.emplace(rt.spawn(attacker(kind, host->addr, stop)));
    std::this_thread::sleep_for(500ms);  // the attack is under way before the first joiner
  }
  std::vector<runtime::JoinHandle<std::string>> joiners;
  const auto start = Clock::now();
  for (int i = 0; i < secs; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i));
    joiners.push_back(rt.spawn(honest_once(host->addr)));
  }
  std::map<std::string, int> outcomes;
  for (auto& j : joiners) {
    auto r = j.join_blocking();
    ++outcomes[r ? *r : "task failed"];
  }
  *stop = true;
  if (attack) {
    (void)attack->join_blocking();
  }
  std::printf("%-18s honest joined %2d of %d", kind.c_str(), outcomes["joined"], secs);
  for (const auto& [what, n] : outcomes) {
    if (what != "joined") {
      std::printf("; %s: %d", what.c_str(), n);
    }
  }
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}

int run_meet_attack(runtime::Runtime& rt, int holders, const std::filesystem::path& home) {
  auto host = start_host(home);
  auto mp = meeting_point_of(*host);
  if (!mp) {
    die("no PAIR_MEET_UP from the host");
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<runtime::JoinHandle<void>> holding;
  for (int i = 0; i < holders; ++i) {
    holding.push_back(rt.spawn(holding_prober(*mp, stop)));
  }
  std::this_thread::sleep_for(1s);
  int found = 0;
  for (int i = 0; i < 6; ++i) {
    const auto started = Clock::now();
    auto got = rt.block_on([](transport::EndpointAddr to) -> asio::awaitable<bool> {
      transport::Endpoint ep = co_await bind_peer(endpoint::PAIR_ALPN);
      auto r = co_await runtime::with_timeout(meet::PROBE_LIMIT, meet::meet_exchange(ep, to));
      co_await endpoint::close_endpoint(ep);
      co_return r&&* r;
    }(*mp));
    found += got ? 1 : 0;
    std::this_thread::sleep_until(started + 1s);
  }
  *stop = true;
  for (auto& h : holding) {
    (void)h.join_blocking();
  }
  std::printf("meet-holders-%-5d honest probes answered %d of 6\n", holders, found);
  std::fflush(stdout);
  return 0;
}

int run(const std::string& kind, int secs) {
  auto rt = runtime::Runtime::build();
  if (!rt) {
    die("runtime: " + rt.error().debug());
  }
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("qel-attack-bench-" + std::to_string(::getpid()));
  use_home((home / "bench").string());
  const std::vector<std::string> pairing = {
      "none",         "no-stream",       "unknown-subnet", "hello-dripped", "frame-every-9.9s",
      "named-silent", "hello-then-leave"};
  int n = 0;
  auto one = [&](const std::string& k) {
    const auto dir = home / std::to_string(n++);
    if (k == "meet-holders-1") {
      run_meet_attack(*rt, 1, dir);
    } else if (k == "meet-holders-20") {
      run_meet_attack(*rt, 20, dir);
    } else {
      run_pairing_attack(*rt, k, secs, dir);
    }
  };
  if (kind == "all") {
    for (const auto& k : pairing) {
      one(k);
    }
    one("meet-holders-1");
    one("meet-holders-20");
  } else {
    one(kind);
  }
  std::filesystem::remove_all(home);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "host") {
    return run_host(args[1]);
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "run") {
    return run(args[1], args.size() == 3 ? std::stoi(args[2]) : 60);
  }
  std::cerr << "usage: qel_pairing_attack_bench host <home>\n"
               "       qel_pairing_attack_bench run <attack|all> [seconds]\n";
  return 2;
}
