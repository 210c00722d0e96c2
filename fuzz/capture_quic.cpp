// Writes the seed corpus of the quic_datagrams target: every datagram of one real loopback
// connection (handshake, a stream each way, the close), captured by a UDP relay between the two
// endpoints, plus the shortest inputs the receive path must shrug off.
//   qel_fuzz_capture_quic <repository>/fuzz/corpus/quic_datagrams

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "qel/transport/endpoint.hpp"

namespace {

using qel::transport::Bytes;
namespace tr = qel::transport;

struct Captured {
  bool to_server;
  Bytes bytes;
};

// One fuzz input: records of [source][length, 2 bytes][datagram].
Bytes record(std::uint8_t source, const Bytes& datagram) {
  Bytes out(3 + datagram.size());
  out[0] = source;
  out[1] = static_cast<std::uint8_t>(datagram.size() >> 8);
  out[2] = static_cast<std::uint8_t>(datagram.size() & 0xff);
  std::copy(datagram.begin(), datagram.end(), out.begin() + 3);
  return out;
}

void put(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

const char* kind_of(const Bytes& d) {
  if (d.empty())
    return "empty";
  if (!(d[0] & 0x80))
    return "short";
  switch ((d[0] >> 4) & 3) {
    case 0:
      return "initial";
    case 1:
      return "0rtt";
    case 2:
      return "handshake";
    default:
      return "retry";
  }
}

tr::Endpoint bind(asio::io_context& io, std::uint8_t key) {
  tr::SecretKey secret{};
  secret.fill(key);
  tr::EndpointBuilder b;
  b.secret_key(secret).alpns({Bytes{'q', 'e', 'l'}}).relay(tr::RelayDisabled{});
  (void)b.add_ip_addr("127.0.0.1:0");
  auto ep = b.bind_now(io.get_executor());
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().display().c_str());
    std::exit(1);
  }
  return *ep;
}

// The accepting side: echoes one stream, then waits for the close.
asio::awaitable<void> serve(tr::Endpoint ep) {
  auto inc = co_await ep.accept();
  if (!inc)
    co_return;
  auto connecting = co_await inc->accept();
  if (!connecting)
    co_return;
  auto conn = co_await connecting->handshake();
  if (!conn)
    co_return;
  auto in = co_await conn->accept_bi();
  if (!in)
    co_return;
  auto all = co_await in->second.read_to_end(1 << 16);
  if (all) {
    (void)co_await in->first.write_all(*all);
    (void)in->first.finish();
  }
  (void)co_await conn->closed();
}

// The dialling side; an empty text when the echo came back whole.
asio::awaitable<std::string> exchange(tr::Endpoint s, tr::Endpoint c, asio::ip::udp::endpoint via) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, serve(s), asio::detached);
  tr::EndpointAddr to(s.id());
  to.add(via);
  const Bytes alpn{0x71, 0x65, 0x6c};
  auto conn = co_await c.connect(to, alpn);
  if (!conn)
    co_return "connect: " + conn.error().display();
  auto st = co_await conn->open_bi();
  if (!st)
    co_return "open: " + st.error().display();
  (void)co_await st->first.write_all(Bytes(3000, 0x61));
  (void)st->first.finish();
  auto back = co_await st->second.read_to_end(1 << 16);
  if (!back || back->size() != 3000)
    co_return std::string("echo failed");
  conn->close(0, Bytes{'b', 'y', 'e'});
  (void)co_await conn->closed();
  co_return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto server = bind(io, 1);
  auto client = bind(io, 2);
  const auto server_addr = server.local_addrs().at(0);

  // The relay: the client dials it, it passes everything on and keeps a copy.
  int relay = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t local_len = sizeof(local);
  if (::bind(relay, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::getsockname(relay, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    std::perror("relay");
    return 1;
  }
  std::mutex m;
  std::vector<Captured> seen;
  std::atomic<bool> stop{false};
  std::thread relay_thread([&] {
    sockaddr_storage client_addr{};
    socklen_t client_len = 0;
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      pollfd p{relay, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      auto n = ::recvfrom(relay, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                          &from_len);
      if (n < 0)
        continue;
      auto* sin = reinterpret_cast<sockaddr_in*>(&from);
      const bool from_server = ntohs(sin->sin_port) == server_addr.port();
      {
        std::lock_guard lock(m);
        seen.push_back({!from_server, Bytes(buf.begin(), buf.begin() + n)});
      }
      if (from_server) {
        if (client_len > 0)
          ::sendto(relay, buf.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&client_addr), client_len);
      } else {
        client_addr = from;
        client_len = from_len;
        ::sendto(relay, buf.data(), static_cast<std::size_t>(n), 0, server_addr.data(),
                 static_cast<socklen_t>(server_addr.size()));
      }
    }
  });

  const asio::ip::udp::endpoint via(asio::ip::make_address_v4("127.0.0.1"), ntohs(local.sin_port));
  auto failed = asio::co_spawn(io, exchange(server, client, via), asio::use_future).get();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  relay_thread.join();
  ::close(relay);
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }

  // Each datagram the server received on its own, as sent by the first source; the server's own
  // datagrams sent back at it from a second one; the client's whole flight in order.
  std::size_t n = 0;
  Bytes flight;
  for (const auto& c : seen) {
    const std::string name = std::string(c.to_server ? "to_server_" : "from_server_") +
                             std::to_string(n++) + "_" + kind_of(c.bytes);
    put(dir, name, record(c.to_server ? 0 : 1, c.bytes));
    if (c.to_server) {
      const auto one = record(0, c.bytes);
      flight.insert(flight.end(), one.begin(), one.end());
    }
  }
  put(dir, "client_flight", flight);
  // The shortest inputs: nothing, one header byte of each form, a short header with an id.
  put(dir, "empty_datagram", record(0, {}));
  put(dir, "one_long_header_byte", record(1, {0xc0}));
  put(dir, "one_short_header_byte", record(2, {0x40}));
  Bytes short_with_id(17, 0x11);
  short_with_id[0] = 0x40;
  put(dir, "short_header_with_id", record(3, short_with_id));
  std::printf("%zu datagrams captured into %s\n", seen.size(), dir.string().c_str());
  server = tr::Endpoint();
  client = tr::Endpoint();
  work.reset();
  io.stop();
  runner.join();
  return 0;
}
