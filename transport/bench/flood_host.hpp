#pragma once

// What the handshake-flood programs share: the host that accepts every attempt.

#include <chrono>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "qel/transport/transport.hpp"

namespace qel::transport::bench {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kAlpn = "qel-core/pair/0";

inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Accepts every attempt as the network host does, runs its handshake and echoes the first byte of
// the first stream.
inline asio::awaitable<void> serve(Endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto inc = co_await ep.accept();
    if (!inc)
      co_return;
    asio::co_spawn(
        ex,
        [](Incoming in) -> asio::awaitable<void> {
          auto connecting = co_await in.accept();
          if (!connecting)
            co_return;
          auto conn = co_await connecting->handshake();
          if (!conn)
            co_return;
          auto st = co_await conn->accept_bi();
          if (st) {
            Bytes one(1);
            if (co_await st->second.read_exact(one))
              (void)co_await st->first.write_all(one);
            (void)st->first.finish();
          }
          (void)co_await conn->closed();
        }(std::move(*inc)),
        asio::detached);
  }
}

}  // namespace qel::transport::bench
