#pragma once

// What the handshake-flood programs share: the host that accepts every attempt and the honest
// dial they time beside a flood. The threads that run their endpoints are the tests' Pool.

#include <sodium.h>

#include <chrono>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "../tests/test_util.hpp"
#include "qel/transport/transport.hpp"

namespace qel::transport::bench {

using testing::Pool;
using testing::text;

using Clock = std::chrono::steady_clock;

inline constexpr const char* kAlpn = "qel-core/pair/0";

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline SecretKey random_key() {
  SecretKey key{};
  randombytes_buf(key.data(), key.size());
  return key;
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

struct Attempt {
  double ms = 0;
  std::string failure;  // empty when the byte came back
};

// Dials the host, echoes one byte on a stream and closes; the time until the byte came back.
inline asio::awaitable<Attempt> dial_once(Endpoint client, EndpointAddr host) {
  const auto t0 = Clock::now();
  auto fail = [&](std::string why) { return Attempt{ms_since(t0), std::move(why)}; };
  auto conn = co_await client.connect(host, text(kAlpn));
  if (!conn)
    co_return fail("connect failed: " + conn.error().text);
  auto st = co_await conn->open_bi();
  if (!st)
    co_return fail("open failed: " + st.error().text);
  Bytes one{42};
  if (!co_await st->first.write_all(one))
    co_return fail("write failed");
  if (!co_await st->second.read_exact(one))
    co_return fail("read failed");
  Attempt done{ms_since(t0), {}};
  conn->close(0, {});
  co_return done;
}

}  // namespace qel::transport::bench
