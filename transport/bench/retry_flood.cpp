// A handshake flood that completes the Retry exchange, from a few source addresses, and the setup
// time of an honest connection beside it: the pieces of scripts/retry-flood-bench.sh, which runs
// each piece in a network namespace of its own (loopback senders are not held to the per-source
// limits, so the flood must come from real addresses).
//
//   qel_retry_flood host <bind address:port>
//       an endpoint that accepts every attempt as the network host does and echoes the first byte
//       of each first stream; prints "<endpoint id in hex> <port>", then serves until its
//       standard input closes
//   qel_retry_flood flood <host address:port> <source address,...> <Initials per s> <seconds>
//       fresh client Initials (each a new ClientHello under new connection ids), spread evenly
//       over one socket per source address; every Retry is answered at once with the Initial that
//       carries its token, as an honest client does, and no handshake goes further than that
//   qel_retry_flood dial <host id in hex> <host address:port> <attempts> <seconds> <pause ms>
//       dials the host, echoes one byte on a stream and closes, again and again until either the
//       attempts or the seconds run out; prints each attempt's time and a summary line
//
// Every socket binds the address it is given; the script gives only addresses inside its own
// namespaces.

// asio's epoll reactor, inlined here through the flood's own sockets, trips GCC's
// -Wnull-dereference on its thread-info pointer.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <poll.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "../tests/initial_flood.hpp"
#include "flood_host.hpp"
#include "qel/transport/detail/inject.hpp"
#include "qel/transport/transport.hpp"

using namespace qel::transport;
using namespace qel::transport::bench;

namespace {

// A flood client that has sent its first Initial and waits for its Retry this long at most; past
// it the endpoint has dropped the Initial (it was full) and the client is of no more use.
constexpr auto kRetryWait = std::chrono::seconds(2);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qel_retry_flood: %s\n", what.c_str());
  std::exit(2);
}

asio::ip::udp::endpoint socket_addr(const std::string& s) {
  auto ep = parse_socket_addr(s);
  if (!ep)
    die("not an address with a port: " + s);
  return *ep;
}

std::string hex(const EndpointId& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<EndpointId> id_from_hex(const std::string& s) {
  EndpointId id{};
  if (s.size() != 2 * id.size())
    return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1)
      return std::nullopt;
    id[i] = static_cast<std::uint8_t>(v);
  }
  return id;
}

// ---- host ------------------------------------------------------------------------------------

int run_host(const std::string& bind_addr) {
  Pool pool(2);
  auto cfg = std::make_shared<TransportConfig>();
  cfg->keep_alive_interval = std::chrono::milliseconds(15000);
  cfg->max_idle_timeout = std::chrono::milliseconds(60000);
  EndpointBuilder b;
  b.secret_key(random_key()).alpns({text(kAlpn)}).transport_config(cfg).relay(RelayDisabled{});
  if (!b.add_ip_addr(bind_addr))
    die("bad bind address " + bind_addr);
  auto ep = b.bind_now(pool.ex());
  if (!ep)
    die("bind: " + ep.error().text);
  asio::co_spawn(pool.ex(), serve(*ep), asio::detached);
  std::cout << hex(ep->id()) << " " << ep->local_addrs().front().port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::printf("host: %zu handshakes given up while it ran\n", detail::handshakes_given_up(*ep));
  pool.run(ep->close());
  pool.stop();
  return 0;
}

// ---- flood -----------------------------------------------------------------------------------

int run_flood(const std::string& host_text, const std::string& sources_text, int rate,
              double seconds) {
  const auto host = socket_addr(host_text);
  asio::io_context io;
  std::vector<asio::ip::udp::socket> socks;
  for (std::size_t start = 0; start < sources_text.size();) {
    auto comma = sources_text.find(',', start);
    if (comma == std::string::npos)
      comma = sources_text.size();
    std::error_code ec;
    auto a = asio::ip::make_address(sources_text.substr(start, comma - start), ec);
    if (ec)
      die("not an address: " + sources_text.substr(start, comma - start));
    socks.emplace_back(io, asio::ip::udp::endpoint(a, 0));
    socks.back().non_blocking(true);
    // The endpoint's answers come in bursts; a small buffer would lose Retries.
    socks.back().set_option(asio::socket_base::receive_buffer_size(4 << 20));
    start = comma + 1;
  }
  if (socks.empty())
    die("no source addresses");
  auto maker = testing::InitialMaker::create(random_key(), text(kAlpn));
  if (!maker)
    die("flood: " + maker.error());

  struct Waiting {
    std::unique_ptr<testing::FloodClient> c;
    std::size_t sock;
    Clock::time_point sent;
  };
  // Clients waiting for their Retry, by the connection id the endpoint answers them at.
  std::map<std::string, Waiting> waiting;
  long fresh = 0, with_token = 0, retries = 0, others = 0, unanswered = 0;
  Bytes buf(65536);
  auto take_answers = [&] {
    testing::take_waiting(socks, buf, [&](std::size_t, const std::uint8_t* data, std::size_t n) {
      if (!testing::is_retry(data, n)) {
        ++others;  // the endpoint's handshake for an admitted client, which goes no further
        return;
      }
      ++retries;
      auto to = testing::addressee(data, n);
      auto it = to ? waiting.find(*to) : waiting.end();
      if (it == waiting.end())
        return;
      auto& w = it->second;
      auto again = w.c->answer_retry(data, n);
      if (!again.empty()) {
        std::error_code ec;
        socks[w.sock].send_to(asio::buffer(again), host, 0, ec);
        ++with_token;
      }
      waiting.erase(it);
    });
  };
  std::vector<pollfd> fds;
  for (auto& s : socks)
    fds.push_back(pollfd{s.native_handle(), POLLIN, 0});
  std::printf("flood: %d fresh Initials a second for %.0f s from %zu addresses to %s\n", rate,
              seconds, socks.size(), host_text.c_str());
  std::fflush(stdout);
  const auto t0 = Clock::now();
  const long total = static_cast<long>(rate * seconds);
  // Ends on time even when making ClientHellos cannot keep up with the rate.
  for (long i = 0; i < total && ms_since(t0) < seconds * 1000; ++i) {
    const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(i) / rate));
    // Waits for the next send, answering Retries meanwhile.
    for (;;) {
      take_answers();
      const auto now = Clock::now();
      if (now >= due)
        break;
      const int ms =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      if (::poll(fds.data(), fds.size(), std::max(0, ms - 1)) <= 0)
        std::this_thread::sleep_until(due);
    }
    const auto idx = static_cast<std::size_t>(i) % socks.size();
    auto c = maker->client(socks[idx].local_endpoint(), host);
    auto first = c->next();
    if (first.empty())
      continue;
    std::error_code ec;
    socks[idx].send_to(asio::buffer(first), host, 0, ec);
    ++fresh;
    auto cid = c->key();
    waiting.emplace(std::move(cid), Waiting{std::move(c), idx, Clock::now()});
    if (i % 256 == 0) {
      const auto now = Clock::now();
      unanswered += static_cast<long>(std::erase_if(
          waiting, [&](const auto& kv) { return now - kv.second.sent > kRetryWait; }));
    }
  }
  const auto last = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < last) {
    take_answers();
    (void)::poll(fds.data(), fds.size(), 50);
  }
  unanswered += static_cast<long>(waiting.size());
  std::printf(
      "flood: %ld fresh Initials and %ld with a token in %.1f s (%.0f Initials/s in all); %ld "
      "Retry "
      "answers, %ld other datagrams, %ld fresh Initials never answered\n",
      fresh, with_token, ms_since(t0) / 1000, (fresh + with_token) * 1000 / ms_since(t0), retries,
      others, unanswered);
  return 0;
}

// ---- honest dials ----------------------------------------------------------------------------

int run_dial(const std::string& id_text, const std::string& host_text, int attempts, double seconds,
             int pause_ms) {
  auto id = id_from_hex(id_text);
  if (!id)
    die("not an endpoint id: " + id_text);
  EndpointAddr host(*id, {socket_addr(host_text)});
  Pool pool(2);
  EndpointBuilder b;
  b.secret_key(random_key()).alpns({text(kAlpn)}).relay(RelayDisabled{});
  const bool v4 = host.ip_addrs().front().address().is_v4();
  (void)b.add_ip_addr(v4 ? "0.0.0.0:0" : "[::]:0");
  auto client = b.bind_now(pool.ex());
  if (!client)
    die("bind: " + client.error().text);
  std::vector<double> took;
  int failures = 0, made = 0;
  const auto t0 = Clock::now();
  while (made < attempts && ms_since(t0) < seconds * 1000) {
    auto a = pool.run(dial_once(*client, host));
    if (a.failure.empty()) {
      took.push_back(a.ms);
      std::printf("attempt %d at %.1f s: %.1f ms\n", made, ms_since(t0) / 1000, a.ms);
    } else {
      ++failures;
      std::printf("attempt %d at %.1f s: FAILED after %.1f ms: %s\n", made, ms_since(t0) / 1000,
                  a.ms, a.failure.c_str());
    }
    std::fflush(stdout);
    ++made;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  std::sort(took.begin(), took.end());
  std::printf("dials: median %.1f ms, max %.1f ms, failures %d of %d\n",
              took.empty() ? 0.0 : took[took.size() / 2], took.empty() ? 0.0 : took.back(),
              failures, made);
  pool.run(client->close());
  pool.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0)
    return 1;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "host")
    return run_host(args[1]);
  if (args.size() == 5 && args[0] == "flood") {
    const int rate = std::atoi(args[3].c_str());
    const double seconds = std::atof(args[4].c_str());
    if (rate <= 0 || rate > 100000 || seconds <= 0 || seconds > 600)
      die("the rate must be 1 to 100000 a second, the time 0 to 600 s");
    return run_flood(args[1], args[2], rate, seconds);
  }
  if (args.size() == 6 && args[0] == "dial") {
    const int attempts = std::atoi(args[3].c_str());
    const double seconds = std::atof(args[4].c_str());
    const int pause_ms = std::atoi(args[5].c_str());
    if (attempts <= 0 || seconds <= 0 || seconds > 3600 || pause_ms < 0 || pause_ms > 60000)
      die("give at least one attempt, up to 3600 s, and a pause of 0 to 60000 ms");
    return run_dial(args[1], args[2], attempts, seconds, pause_ms);
  }
  std::fprintf(stderr,
               "usage: qel_retry_flood host <bind address:port>\n"
               "       qel_retry_flood flood <host address:port> <source,...> <Initials/s> <s>\n"
               "       qel_retry_flood dial <host id hex> <host address:port> <attempts> <s> "
               "<pause ms>\n");
  return 2;
}
