// asio's epoll reactor, inlined here, trips GCC's -Wnull-dereference on its thread-info pointer.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "qel/runtime/runtime.hpp"
#include "qel/transport/transport.hpp"
#include "test_util.hpp"

namespace qel::transport {
namespace {

using testing::text;

Endpoint bind_on(const runtime::Runtime& rt, std::uint8_t key) {
  EndpointBuilder b;
  b.secret_key(testing::key_of(key)).alpns({text("qel-core/net/0")}).relay(RelayDisabled{});
  // A test cannot go on without its endpoint: a failed bind ends it (GoogleTest reports the throw).
  if (!b.add_ip_addr("127.0.0.1:0"))
    throw std::runtime_error("loopback address refused");
  auto ep = rt.block_on(b.bind(rt.executor()));
  if (!ep)
    throw std::runtime_error("bind: " + ep.error().debug());
  return *ep;
}

// The daemon's teardown: the runtime shuts down (every task cancelled wherever it waits, then
// the io_context stopped and its handlers destroyed) while endpoints, connections and streams
// are still held, and those handles are released only afterwards.
TEST(TransportShutdown, RuntimeGoesFirstThenTheHandles) {
  struct Held {
    Endpoint server, client;
    Connection dialled, accepted;
    std::optional<SendStream> send;
    std::optional<RecvStream> recv;
  };
  auto held = std::make_unique<Held>();
  {
    runtime::RuntimeConfig cfg;
    cfg.workers = 2;
    cfg.thread_name = "qel-test-net";
    runtime::Runtime rt(cfg);
    held->server = bind_on(rt, 1);
    held->client = bind_on(rt, 2);
    auto accept_task = rt.spawn(testing::accept_one(held->server));
    auto dialled = rt.block_on(held->client.connect(held->server.addr(), text("qel-core/net/0")));
    ASSERT_TRUE(dialled) << dialled.error().debug();
    held->dialled = *dialled;
    auto accepted = rt.block_on(accept_task.join());
    ASSERT_TRUE(accepted && *accepted);
    held->accepted = **accepted;
    auto st = rt.block_on(held->dialled.open_bi());
    ASSERT_TRUE(st);
    held->send = st->first;
    held->recv = st->second;
    ASSERT_TRUE(rt.block_on(held->send->write_all(text("ping"))));

    // Tasks parked in every kind of wait when the runtime goes down.
    rt.spawn(held->server.accept());
    rt.spawn(held->accepted.accept_bi());
    rt.spawn(held->recv->read_chunk(100));
    rt.spawn(held->dialled.closed());
    rt.spawn([](SendStream s) -> asio::awaitable<void> {
      Bytes big(64u << 20, 1);  // far beyond the flow-control window: waits for credit
      (void)co_await s.write_all(big);
    }(*held->send));
    rt.block_on([]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }());
    rt.shutdown();
  }
  // Released after the runtime: nothing may hang, crash or touch freed memory.
  EXPECT_TRUE(held->dialled.close_reason().has_value());
  held->accepted.close(4, text("after shutdown"));
  EXPECT_FALSE(held->send->finish());
  held->recv.reset();
  held->server = Endpoint();
  held.reset();
}

}  // namespace
}  // namespace qel::transport
