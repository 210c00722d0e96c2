// Loopback figures of the QUIC transport. Never sends a packet off this machine.
//
// Without arguments, one process runs everything: connection setup time, one-stream bulk
// throughput and the memory of idle connections. The subcommands run one side each, so that a
// script can pin the sides to cores of their own and compare them with other QUIC programs:
//
//   serve PORT [PAYLOAD]                 accepts forever; drains every stream, answers its length
//   send PORT MIB STREAMS [PAYLOAD]      dials, sends MIB MiB spread over STREAMS streams at once
//   dial PORT [COUNT]                    COUNT dials in turn (default 1), each until its
//                                        handshake completes; prints the median setup time
//   idle-endpoints COUNT [PAYLOAD]       binds COUNT endpoints, prints the resident cost of one
//   idle-serve PORT COUNT                accepts COUNT connections, prints the resident cost of one
//   idle-dial PORT COUNT                 dials COUNT connections, prints the resident cost of one
//
// PAYLOAD is the UDP payload size (0: the transport's choice). QEL_BENCH_ADDR, when set, is the
// IPv4 address the server binds and the client dials (default 127.0.0.1); the client then binds
// any address, so that the two can run in network namespaces of their own. The server's key
// is fixed, so the sides need nothing but the port to find each other. Figures go to standard
// output, one line each, as "name value unit".

#include <malloc.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <span>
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

constexpr std::uint8_t kServerKey = 1;
constexpr std::uint8_t kClientKey = 2;
constexpr std::size_t kReadBuffer = 1 << 20;

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the heap has handed out and not taken back.
long heap_kib() {
  return static_cast<long>(mallinfo2().uordblks / 1024);
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

[[noreturn]] void fail(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.text.c_str());
  std::exit(1);
}

// The server's address: loopback unless QEL_BENCH_ADDR says otherwise.
std::string server_ip() {
  const char* ip = std::getenv("QEL_BENCH_ADDR");
  return ip != nullptr && *ip != '\0' ? ip : "127.0.0.1";
}

Endpoint bind_endpoint(asio::io_context& io, std::uint8_t key, std::uint16_t port,
                       std::size_t payload) {
  SecretKey k{};
  k.fill(key);
  auto cfg = std::make_shared<TransportConfig>();
  cfg->max_idle_timeout = std::chrono::milliseconds(60000);
  cfg->keep_alive_interval = std::chrono::milliseconds(15000);
  cfg->max_udp_payload = payload;
  // The idle-connection figure has a thousand connections from one client address.
  cfg->max_incoming_per_address = cfg->max_incoming_connections;
  EndpointBuilder b;
  b.secret_key(k).alpns({text("bench")}).transport_config(cfg).relay(RelayDisabled{});
  // The server binds its own address; a client on loopback stays there, elsewhere it takes any.
  const bool on_loopback = server_ip() == "127.0.0.1";
  const std::string ip = key == kServerKey || on_loopback ? server_ip() : "0.0.0.0";
  (void)b.add_ip_addr(ip + ":" + std::to_string(port));
  auto ep = b.bind_now(io.get_executor());
  if (!ep)
    fail("bind", ep.error());
  return *ep;
}

EndpointAddr server_addr(std::uint16_t port) {
  SecretKey k{};
  k.fill(kServerKey);
  auto sock = parse_socket_addr(server_ip() + ":" + std::to_string(port));
  return EndpointAddr(public_key_of(k), {TransportAddr(*sock)});
}

// Read buffers that drained streams leave to the next ones, as a server keeps its buffers: a
// fresh one for every stream would make the figure of many streams pay for their first pages.
class ReadBuffers {
 public:
  std::unique_ptr<std::uint8_t[]> take() {
    std::lock_guard lock(m_);
    if (free_.empty())
      return std::make_unique<std::uint8_t[]>(kReadBuffer);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::unique_ptr<std::uint8_t[]> b) {
    std::lock_guard lock(m_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

// Reads a stream to its end into one buffer of `buffers`, then answers the byte count.
asio::awaitable<void> drain(std::pair<SendStream, RecvStream> st,
                            std::shared_ptr<ReadBuffers> buffers) {
  auto owned = buffers->take();
  const std::span<std::uint8_t> buf(owned.get(), kReadBuffer);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await st.second.read_some(buf);
    if (!n || *n == 0)
      break;
    total += *n;
  }
  buffers->give(std::move(owned));
  Bytes ack(8);
  for (int i = 0; i < 8; ++i)
    ack[i] = static_cast<std::uint8_t>(total >> (8 * i));
  (void)co_await st.first.write_all(ack);
  (void)st.first.finish();
}

// Accepts forever, keeping every connection in `keep` (when given) and draining its streams.
asio::awaitable<void> serve(Endpoint ep, std::vector<Connection>* keep, std::mutex* m) {
  auto ex = co_await asio::this_coro::executor;
  auto buffers = std::make_shared<ReadBuffers>();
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
    if (keep) {
      std::lock_guard lock(*m);
      keep->push_back(*conn);
    }
    asio::co_spawn(
        ex,
        [](Connection c, std::shared_ptr<ReadBuffers> buffers) -> asio::awaitable<void> {
          auto conn_ex = co_await asio::this_coro::executor;
          for (;;) {
            auto st = co_await c.accept_bi();
            if (!st)
              co_return;
            asio::co_spawn(conn_ex, drain(std::move(*st), buffers), asio::detached);
          }
        }(*conn, buffers),
        asio::detached);
  }
}

// Sends `n` bytes of `block`, over and over, on one new stream of `c`; the receiver's count of
// them, 0 on failure. Every whole block goes out as it is, not copied; the last write copies what
// it takes of it.
asio::awaitable<std::uint64_t> send_one(Connection c, std::uint64_t n,
                                        std::shared_ptr<const Bytes> block) {
  auto st = co_await c.open_bi();
  if (!st)
    co_return 0;
  std::uint64_t sent = 0;
  while (sent < n) {
    auto len = std::min<std::uint64_t>(block->size(), n - sent);
    auto wrote = len == block->size() ? co_await st->first.write_shared(block)
                                      : co_await st->first.write_all(std::span(*block).first(len));
    if (!wrote)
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
}

// Sends `bytes` spread over `streams` streams at once; the bytes the receiver counted.
std::uint64_t bulk(asio::io_context& io, Connection conn, std::uint64_t bytes, int streams) {
  std::vector<std::future<std::uint64_t>> parts;
  // One block for every stream, as a sender of the same bytes to many streams would: a block of
  // each stream's own would make the figure of many streams pay for filling them.
  const auto block = std::make_shared<const Bytes>(1 << 20, 0x5a);
  for (int i = 0; i < streams; ++i) {
    auto share = bytes / streams + (i == 0 ? bytes % streams : 0);
    parts.push_back(asio::co_spawn(io, send_one(conn, share, block), asio::use_future));
  }
  std::uint64_t got = 0;
  for (auto& p : parts)
    got += p.get();
  return got;
}

Connection dial(asio::io_context& io, Endpoint& client, const EndpointAddr& to) {
  auto c = asio::co_spawn(io, client.connect(to, text("bench")), asio::use_future).get();
  if (!c)
    fail("connect", c.error());
  return *c;
}

struct Runner {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  explicit Runner(int n) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this] { io.run(); });
  }
  void close(std::vector<Endpoint> eps) {
    for (auto& ep : eps)
      asio::co_spawn(io, ep.close(), asio::use_future).get();
  }
  ~Runner() {
    work.reset();
    io.stop();
    for (auto& t : threads)
      t.join();
  }
};

[[noreturn]] void wait_forever() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

[[noreturn]] void run_serve(std::uint16_t port, std::size_t payload) {
  Runner r(1);
  auto server = bind_endpoint(r.io, kServerKey, port, payload);
  asio::co_spawn(r.io, serve(server, nullptr, nullptr), asio::detached);
  std::printf("ready %u\n", server.local_addrs().front().port());
  std::fflush(stdout);
  wait_forever();
}

int run_send(std::uint16_t port, std::uint64_t mib, int streams, std::size_t payload) {
  Runner r(1);
  auto client = bind_endpoint(r.io, kClientKey, 0, payload);
  auto conn = dial(r.io, client, server_addr(port));
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  auto got = bulk(r.io, conn, mib << 20, streams);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  if (got != mib << 20) {
    std::fprintf(stderr, "bulk: the receiver counted %llu of %llu bytes\n",
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(mib << 20));
    return 1;
  }
  std::printf("seconds %.4f s\nthroughput %.1f MB/s\nsender_cpu %.4f s\n", secs, got / secs / 1e6,
              cpu);
  conn.close(0, {});
  r.close({client});
  return 0;
}

int run_dial(std::uint16_t port, int count) {
  Runner r(1);
  auto client = bind_endpoint(r.io, kClientKey, 0, 0);
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto conn = dial(r.io, client, server_addr(port));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    conn.close(0, {});
  }
  std::sort(ms.begin(), ms.end());
  std::printf("setup %.3f ms\n", ms[ms.size() / 2]);
  r.close({client});
  return 0;
}

int run_idle_endpoints(int count, std::size_t payload) {
  Runner r(1);
  std::vector<Endpoint> eps;
  // One endpoint first, so that what every process pays once (the runtime, the TLS library, the
  // first thread's arena) is not counted against the others.
  eps.push_back(bind_endpoint(r.io, kClientKey, 0, payload));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long before = rss_kib();
  for (int i = 0; i < count; ++i)
    eps.push_back(bind_endpoint(r.io, kClientKey, 0, payload));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long after = rss_kib();
  std::printf("idle_endpoint %.1f KiB\n", double(after - before) / count);
  r.close(std::move(eps));
  return 0;
}

[[noreturn]] void run_idle_serve(std::uint16_t port, int count) {
  Runner r(1);
  std::vector<Connection> kept;
  std::mutex m;
  auto server = bind_endpoint(r.io, kServerKey, port, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long before = rss_kib();
  long heap_before = heap_kib();
  asio::co_spawn(r.io, serve(server, &kept, &m), asio::detached);
  std::printf("ready %u\n", server.local_addrs().front().port());
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(m);
    if (kept.size() >= static_cast<std::size_t>(count))
      break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("idle_connection_server %.1f KiB\nidle_connection_server_heap %.1f KiB\n",
              double(rss_kib() - before) / count, double(heap_kib() - heap_before) / count);
  std::fflush(stdout);
  if (std::getenv("QEL_BENCH_EXIT_WHEN_MEASURED"))
    _exit(0);
  wait_forever();
}

int run_idle_dial(std::uint16_t port, int count) {
  Runner r(1);
  auto client = bind_endpoint(r.io, kClientKey, 0, 0);
  auto to = server_addr(port);
  std::vector<Connection> mine;
  mine.push_back(dial(r.io, client, to));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long before = rss_kib();
  long heap_before = heap_kib();
  for (int i = 0; i < count; ++i)
    mine.push_back(dial(r.io, client, to));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("idle_connection_client %.1f KiB\nidle_connection_client_heap %.1f KiB\n",
              double(rss_kib() - before) / count, double(heap_kib() - heap_before) / count);
  std::fflush(stdout);
  // Held open until the server has measured its side.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  mine.clear();
  r.close({client});
  return 0;
}

// Everything in one process, both ends included.
int run_all() {
  Runner r(2);
  std::vector<Connection> kept;
  std::mutex kept_m;
  auto server = bind_endpoint(r.io, kServerKey, 0, 0);
  auto client = bind_endpoint(r.io, kClientKey, 0, 0);
  asio::co_spawn(r.io, serve(server, &kept, &kept_m), asio::detached);

  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    (void)dial(r.io, client, server.addr());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("setup_in_process %.3f ms (median of %zu; p90 %.3f)\n", ms[ms.size() / 2], ms.size(),
              ms[ms.size() * 9 / 10]);
  {
    std::lock_guard lock(kept_m);
    kept.clear();
  }

  auto conn = dial(r.io, client, server.addr());
  auto t0 = Clock::now();
  auto got = bulk(r.io, conn, 1ull << 30, 1);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("throughput_in_process %.1f MB/s%s\n", got / secs / 1e6,
              got == 1ull << 30 ? "" : " INCOMPLETE");
  conn = Connection();

  std::vector<Connection> mine;
  long before = rss_kib();
  for (int i = 0; i < 1000; ++i)
    mine.push_back(dial(r.io, client, server.addr()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("idle_connection_pair_in_process %.1f KiB\n", double(rss_kib() - before) / 1000);
  mine.clear();
  r.close({client, server});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0)
    return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto num = [&](std::size_t i, unsigned long long dflt) -> unsigned long long {
    return i < args.size() ? std::strtoull(args[i].c_str(), nullptr, 10) : dflt;
  };
  auto port = [&] { return static_cast<std::uint16_t>(num(1, 0)); };
  if (args.empty())
    return run_all();
  const auto& cmd = args[0];
  if (cmd == "serve" && args.size() >= 2)
    run_serve(port(), num(2, 0));
  if (cmd == "send" && args.size() >= 4)
    return run_send(port(), num(2, 0), static_cast<int>(num(3, 1)), num(4, 0));
  if (cmd == "dial" && args.size() >= 2)
    return run_dial(port(), static_cast<int>(std::max(1ull, num(2, 1))));
  if (cmd == "idle-endpoints")
    return run_idle_endpoints(static_cast<int>(std::max(1ull, num(1, 64))), num(2, 0));
  if (cmd == "idle-serve" && args.size() >= 3)
    run_idle_serve(port(), static_cast<int>(std::max(1ull, num(2, 1000))));
  if (cmd == "idle-dial" && args.size() >= 3)
    return run_idle_dial(port(), static_cast<int>(std::max(1ull, num(2, 1000))));
  std::fprintf(
      stderr,
      "usage: %s [serve PORT [PAYLOAD] | send PORT MIB STREAMS [PAYLOAD] | dial PORT [COUNT] |\n"
      "          idle-endpoints COUNT [PAYLOAD] | idle-serve PORT COUNT | idle-dial PORT COUNT]\n",
      argv[0]);
  return 2;
}
