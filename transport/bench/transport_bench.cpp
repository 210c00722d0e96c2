// Loopback figures of the QUIC transport: connection setup time, one-stream bulk throughput and
// the memory of idle connections. Prints its figures; never sends a packet off this machine.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "qel/transport/transport.hpp"

using namespace qel::transport;
using Clock = std::chrono::steady_clock;

namespace {

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Endpoint bind_endpoint(asio::io_context& io, std::uint8_t key, std::chrono::milliseconds idle) {
  SecretKey k{};
  k.fill(key);
  auto cfg = std::make_shared<TransportConfig>();
  cfg->max_idle_timeout = idle;
  cfg->keep_alive_interval = std::chrono::milliseconds(15000);
  EndpointBuilder b;
  b.secret_key(k).alpns({text("bench")}).transport_config(cfg).relay(RelayDisabled{});
  (void)b.add_ip_addr("127.0.0.1:0");
  auto ep = b.bind_now(io.get_executor());
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().text.c_str());
    std::exit(1);
  }
  return *ep;
}

// Accepts forever, keeping every connection; for bulk runs, drains each stream.
asio::awaitable<void> serve(Endpoint ep, std::vector<Connection>* keep, std::mutex* m) {
  for (;;) {
    auto inc = co_await ep.accept();
    if (!inc)
      co_return;
    auto connecting = co_await inc->accept();
    if (!connecting)
      continue;
    auto conn = co_await connecting->handshake();
    if (!conn)
      continue;
    {
      std::lock_guard lock(*m);
      keep->push_back(*conn);
    }
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Connection c) -> asio::awaitable<void> {
          for (;;) {
            auto st = co_await c.accept_bi();
            if (!st)
              co_return;
            std::uint64_t total = 0;
            for (;;) {
              auto chunk = co_await st->second.read_chunk(1 << 20);
              if (!chunk || !*chunk)
                break;
              total += (*chunk)->size();
            }
            Bytes ack(8);
            for (int i = 0; i < 8; ++i)
              ack[i] = static_cast<std::uint8_t>(total >> (8 * i));
            (void)co_await st->first.write_all(ack);
            (void)st->first.finish();
          }
        }(*conn),
        asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0)
    return 1;
  int handshakes = 200;
  std::uint64_t bulk_bytes = 1ull << 30;
  int idle_conns = 1000;
  if (argc > 1)
    handshakes = std::atoi(argv[1]);
  if (argc > 2)
    bulk_bytes = std::strtoull(argv[2], nullptr, 10) << 20;
  if (argc > 3)
    idle_conns = std::atoi(argv[3]);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] { io.run(); });

  std::vector<Connection> kept;
  std::mutex kept_m;
  auto server = bind_endpoint(io, 1, std::chrono::milliseconds(60000));
  auto client = bind_endpoint(io, 2, std::chrono::milliseconds(60000));
  asio::co_spawn(io, serve(server, &kept, &kept_m), asio::detached);

  // Connection setup: dial until the handshake is confirmed (both keys proven).
  std::vector<double> ms;
  for (int i = 0; i < handshakes; ++i) {
    auto t0 = Clock::now();
    auto c =
        asio::co_spawn(io, client.connect(server.addr(), text("bench")), asio::use_future).get();
    auto t1 = Clock::now();
    if (!c) {
      std::fprintf(stderr, "connect: %s\n", c.error().text.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    std::printf("connection setup over %d dials: median %.3f ms, p90 %.3f ms, min %.3f ms\n",
                handshakes, ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front());
  }
  {
    std::lock_guard lock(kept_m);
    kept.clear();
  }

  // One-stream bulk transfer, timed until the receiver confirmed the byte count.
  if (bulk_bytes > 0) {
    auto conn =
        asio::co_spawn(io, client.connect(server.addr(), text("bench")), asio::use_future).get();
    if (!conn)
      return 1;
    auto t0 = Clock::now();
    auto got = asio::co_spawn(
                   io,
                   [](Connection c, std::uint64_t n) -> asio::awaitable<std::uint64_t> {
                     auto st = co_await c.open_bi();
                     if (!st)
                       co_return 0;
                     Bytes block(1 << 20, 0x5a);
                     std::uint64_t sent = 0;
                     while (sent < n) {
                       auto len = std::min<std::uint64_t>(block.size(), n - sent);
                       if (!co_await st->first.write_all(std::span(block).first(len)))
                         co_return 0;
                       sent += len;
                     }
                     (void)st->first.finish();
                     Bytes ack(8);
                     if (!co_await st->second.read_exact(ack))
                       co_return 0;
                     std::uint64_t total = 0;
                     for (int i = 0; i < 8; ++i)
                       total |= std::uint64_t(ack[i]) << (8 * i);
                     co_return total;
                   }(*conn, bulk_bytes),
                   asio::use_future)
                   .get();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("bulk transfer of %llu MiB on one stream: %.1f MB/s (%.2f s)%s\n",
                static_cast<unsigned long long>(bulk_bytes >> 20), got / secs / 1e6, secs,
                got == bulk_bytes ? "" : " INCOMPLETE");
  }

  // Memory of idle connections held open on one endpoint.
  if (idle_conns > 0) {
    std::vector<Connection> mine;
    long before = rss_kib();
    for (int i = 0; i < idle_conns; ++i) {
      auto c =
          asio::co_spawn(io, client.connect(server.addr(), text("bench")), asio::use_future).get();
      if (!c) {
        std::fprintf(stderr, "idle connect %d: %s\n", i, c.error().text.c_str());
        break;
      }
      mine.push_back(*c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long after = rss_kib();
    std::printf(
        "%zu idle connections (both ends in this process): RSS +%ld KiB, %.1f KiB per "
        "connection pair\n",
        mine.size(), after - before,
        mine.empty() ? 0.0 : double(after - before) / double(mine.size()));
  }

  asio::co_spawn(io, client.close(), asio::use_future).get();
  asio::co_spawn(io, server.close(), asio::use_future).get();
  work.reset();
  io.stop();
  for (auto& t : threads)
    t.join();
  return 0;
}
