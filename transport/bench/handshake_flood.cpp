// A handshake flood against a loopback host: a second process sends many real, distinct client
// Initials (each a fresh ClientHello under fresh connection ids) from many loopback ports and
// never continues a handshake. The host process, which accepts every attempt the way the network
// host does, prints its resident memory over time and the setup time of an honest connection
// (dial, then one byte echoed on a stream) before, during and after the flood.
//
// Usage: qel_handshake_flood [initials=20000] [ports=200] [seconds=4] [settle_seconds=35]
// Every socket is bound to 127.0.0.1 and every packet goes to the host on 127.0.0.1.

// asio's epoll reactor, inlined here through the flood's own sockets, trips GCC's
// -Wnull-dereference on its thread-info pointer.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <poll.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "../tests/initial_flood.hpp"
#include "flood_host.hpp"
#include "qel/transport/transport.hpp"

using namespace qel::transport;
using namespace qel::transport::bench;

namespace {

long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The flooding process: waits for the host's port on `in`, then sends `total` Initials spread
// evenly over `seconds` from `ports` sockets; reports how many Retry packets came back.
int flood(int in, int total, int ports, double seconds) {
  std::uint16_t port = 0;
  if (::read(in, &port, sizeof(port)) != sizeof(port))
    return 1;
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const asio::ip::udp::endpoint host(loopback, port);
  std::vector<asio::ip::udp::socket> socks;
  for (int i = 0; i < ports; ++i) {
    socks.emplace_back(io, asio::ip::udp::endpoint(loopback, 0));
    socks.back().non_blocking(true);
  }
  auto maker = testing::InitialMaker::create(random_key(), text(kAlpn));
  if (!maker) {
    std::fprintf(stderr, "flood: %s\n", maker.error().c_str());
    return 1;
  }
  // Made in advance, so the sending rate does not depend on the cost of a ClientHello.
  std::vector<Bytes> packets;
  packets.reserve(static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    auto& s = socks[static_cast<std::size_t>(i % ports)];
    packets.push_back(maker->make(s.local_endpoint(), host));
  }
  std::printf("flood: %d Initials of %zu bytes ready, sending over %.1f s from %d ports\n", total,
              packets.front().size(), seconds, ports);
  std::fflush(stdout);
  long retries = 0, others = 0;
  Bytes buf(65536);
  auto drain = [&] {
    testing::take_waiting(socks, buf, [&](std::size_t, const std::uint8_t* data, std::size_t n) {
      (testing::is_retry(data, n) ? retries : others) += 1;
    });
  };
  const auto t0 = Clock::now();
  for (int i = 0; i < total; ++i) {
    auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(seconds * i / total));
    std::this_thread::sleep_until(due);
    std::error_code ec;
    socks[static_cast<std::size_t>(i % ports)].send_to(
        asio::buffer(packets[static_cast<std::size_t>(i)]), host, 0, ec);
    if (i % 256 == 0)
      drain();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  drain();
  std::printf("flood: sent %d in %.0f ms; answers: %ld Retry, %ld other datagrams\n", total,
              ms_since(t0), retries, others);
  std::fflush(stdout);
  return 0;
}

// The milliseconds an honest dial took until its byte came back, or -1 when it failed.
double honest_setup(Pool& pool, Endpoint client, EndpointAddr host) {
  auto a = pool.run(dial_once(std::move(client), std::move(host)));
  if (!a.failure.empty()) {
    std::fprintf(stderr, "honest dial: %s\n", a.failure.c_str());
    return -1;
  }
  return a.ms;
}

std::string figures(std::vector<double> v) {
  if (v.empty())
    return "none";
  std::sort(v.begin(), v.end());
  char out[128];
  std::snprintf(out, sizeof(out), "median %.1f ms, max %.1f ms over %zu", v[v.size() / 2], v.back(),
                v.size());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0)
    return 1;
  int total = argc > 1 ? std::atoi(argv[1]) : 20000;
  int ports = argc > 2 ? std::atoi(argv[2]) : 200;
  double seconds = argc > 3 ? std::atof(argv[3]) : 4.0;
  int settle = argc > 4 ? std::atoi(argv[4]) : 35;
  if (total <= 0 || ports <= 0 || seconds <= 0)
    return 2;

  // The flooding process is forked before the host starts its threads.
  int fds[2];
  if (::pipe(fds) != 0)
    return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[1]);
    std::_Exit(flood(fds[0], total, ports, seconds));
  }
  ::close(fds[0]);

  Pool pool(4);

  auto bind = [&](std::uint8_t key) {
    SecretKey k{};
    k.fill(key);
    auto cfg = std::make_shared<TransportConfig>();
    cfg->keep_alive_interval = std::chrono::milliseconds(15000);
    cfg->max_idle_timeout = std::chrono::milliseconds(60000);
    EndpointBuilder b;
    b.secret_key(k).alpns({text(kAlpn)}).transport_config(cfg).relay(RelayDisabled{});
    (void)b.add_ip_addr("127.0.0.1:0");
    auto ep = b.bind_now(pool.ex());
    if (!ep) {
      std::fprintf(stderr, "bind: %s\n", ep.error().text.c_str());
      std::exit(1);
    }
    return *ep;
  };
  auto host = bind(1);
  auto client = bind(2);
  asio::co_spawn(pool.ex(), serve(host), asio::detached);

  std::vector<double> before, during, after;
  for (int i = 0; i < 10; ++i)
    before.push_back(honest_setup(pool, client, host.addr()));
  long rss0 = rss_kib();
  std::printf("host before the flood: %ld MB resident, honest setup %s\n", rss0 / 1024,
              figures(before).c_str());
  std::fflush(stdout);

  auto port = host.local_addrs().front().port();
  if (::write(fds[1], &port, sizeof(port)) != sizeof(port))
    return 1;
  const auto t0 = Clock::now();
  long peak = rss0;
  std::size_t peak_conns = 0;
  // Honest dials every 250 ms while the flood runs, memory sampled every 100 ms.
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak, rss_kib());
      peak_conns = std::max(peak_conns, host.connection_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  while (ms_since(t0) < seconds * 1000) {
    during.push_back(honest_setup(pool, client, host.addr()));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  flooding = false;
  sampler.join();
  long rss_end = rss_kib();
  std::printf(
      "host during the flood: peak %ld MB resident, peak %zu connections held, honest "
      "setup %s\n",
      peak / 1024, peak_conns, figures(during).c_str());
  std::printf("host right after the flood: %ld MB resident, %zu connections\n", rss_end / 1024,
              host.connection_count());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  for (int i = 0; i < 10; ++i)
    after.push_back(honest_setup(pool, client, host.addr()));
  std::printf("host %d s after the flood: %ld MB resident, %zu connections, honest setup %s\n",
              settle, rss_kib() / 1024, host.connection_count(), figures(after).c_str());

  pool.run(host.close());
  pool.run(client.close());
  pool.stop();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
