#pragma once

// A loopback UDP relay between one client and one server that loses some of the client's
// datagrams, and all of the server's while told to, for tests of what a connection does about
// loss.

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "qel/transport/addr.hpp"

namespace qel::transport::testing {

class LossyRelay {
 public:
  // `drop(n)` says whether the client's n-th datagram (from 0) is lost on its way.
  LossyRelay(asio::ip::udp::endpoint server, std::function<bool(std::size_t)> drop)
      : front_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(server),
        drop_(std::move(drop)) {
    asio::co_spawn(io_, from_client(), asio::detached);
    asio::co_spawn(io_, from_server(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;
  ~LossyRelay() {
    io_.stop();
    thread_.join();
  }

  // Where the client sends.
  asio::ip::udp::endpoint addr() const { return front_.local_endpoint(); }
  std::size_t dropped() const { return dropped_; }
  // While cut, every datagram from the server is lost.
  void cut_server(bool cut) { server_cut_ = cut; }

 private:
  asio::awaitable<void> from_client() {
    std::vector<std::uint8_t> buf(65536);
    for (std::size_t n = 0;; ++n) {
      asio::ip::udp::endpoint from;
      auto len = co_await front_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      client_ = from;
      if (drop_(n)) {
        ++dropped_;
        continue;
      }
      asio::error_code ec;
      back_.send_to(asio::buffer(buf.data(), len), server_, 0, ec);
    }
  }

  asio::awaitable<void> from_server() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto len = co_await back_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      if (server_cut_)
        continue;
      asio::error_code ec;
      front_.send_to(asio::buffer(buf.data(), len), client_, 0, ec);
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  asio::ip::udp::endpoint server_;
  asio::ip::udp::endpoint client_;  // touched only on the relay's thread
  std::function<bool(std::size_t)> drop_;
  std::atomic<std::size_t> dropped_{0};
  std::atomic<bool> server_cut_{false};
  std::thread thread_;
};

}  // namespace qel::transport::testing
