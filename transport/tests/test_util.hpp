#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "qel/testing/bytes.hpp"
#include "qel/transport/addr.hpp"
#include "qel/transport/endpoint.hpp"

namespace qel::transport::testing {

// An address where nobody listens. A port merely closed again could be taken by another program
// on a busy machine before the dial reaches it; this one stays held by a socket connected to
// the discard port, which no datagram of ours comes from, so the kernel refuses every datagram
// sent to it for as long as the test runs.
struct ClosedPort {
  ClosedPort(asio::io_context& io, const asio::ip::udp::endpoint& bind) : sock(io, bind) {
    auto discard = sock.local_endpoint();
    discard.port(9);
    sock.connect(discard);
  }
  asio::ip::udp::endpoint addr() const { return sock.local_endpoint(); }
  asio::ip::udp::socket sock;
};

// An io_context served by a few threads for the lifetime of the fixture.
class Pool {
 public:
  explicit Pool(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~Pool() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable())
        t.join();
    }
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs `task` on the pool and blocks for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose shadow memory and
// slower handshakes some tests must allow for.
inline bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// An ALPN id or stream payload written as text.
inline Bytes text(std::string_view s) {
  return qel::testing::bytes_of(s);
}

// A fixed endpoint key per fill byte.
inline SecretKey key_of(std::uint8_t v) {
  return qel::testing::filled<32>(v);
}

// The next incoming connection on `ep`, through its handshake.
inline asio::awaitable<std::expected<Connection, Error>> accept_one(Endpoint ep) {
  auto inc = co_await ep.accept();
  if (!inc) {
    co_return std::unexpected(Error{Error::Kind::Closed, "no incoming"});
  }
  auto connecting = co_await inc->accept();
  if (!connecting) {
    co_return std::unexpected(connecting.error());
  }
  co_return co_await connecting->handshake();
}

// Accepts every attempt on `ep` the way the network host does and runs `serve(connection)` on
// each one whose handshake completes, each beside the others, until the endpoint closes.
template <class Serve>
asio::awaitable<void> accept_each(Endpoint ep, Serve serve) {
  auto ex = co_await asio::this_coro::executor;
  while (auto incoming = co_await ep.accept()) {
    asio::co_spawn(
        ex,
        [](Incoming in, Serve serve_one) -> asio::awaitable<void> {
          auto connecting = co_await in.accept();
          if (!connecting)
            co_return;
          auto conn = co_await connecting->handshake();
          if (conn)
            co_await serve_one(std::move(*conn));
        }(std::move(*incoming), serve),
        asio::detached);
  }
}

// The value of `r`, or a thrown failure naming `what`: a test stops at a missing precondition
// instead of going on with an empty result (the throw reaches the test body through Pool::run).
template <class T>
T value_of(std::expected<T, Error> r, std::string_view what) {
  if (!r)
    throw std::runtime_error(std::string(what) + ": " + r.error().debug());
  return std::move(*r);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The value of a task spawned beside the calling coroutine, waited for without blocking the
// executor the task may need.
template <class T>
asio::awaitable<T> value_when_ready(std::future<T>& fut) {
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    co_await sleep_for(std::chrono::milliseconds(1));
  co_return fut.get();
}

// Starts `op` beside the calling coroutine, cancels it (terminal) after `delay` and gives it up to
// `grace` to complete. Says how it ended: "aborted" (operation_aborted), "completed" (no error),
// the error's text, or "still pending".
template <class T>
asio::awaitable<std::string> cancel_after(asio::awaitable<T> op, std::chrono::milliseconds delay,
                                          std::chrono::milliseconds grace) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal sig;
  // Shared with the handler, which may still run after a "still pending" answer.
  auto done = std::make_shared<std::promise<std::string>>();
  auto fut = done->get_future();
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(sig.slot(), [done](std::exception_ptr e, auto) {
                   std::string what = "completed";
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::system_error& se) {
                       what = se.code() == asio::error::operation_aborted ? "aborted" : se.what();
                     }
                   }
                   done->set_value(what);
                 }));
  co_await sleep_for(delay);
  sig.emit(asio::cancellation_type::terminal);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  co_return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? fut.get()
                                                                               : "still pending";
}

}  // namespace qel::transport::testing
