/*
 * Tests the in-memory transport. memory_connection_pair joins two Connection handles as if they
 * were two endpoints, and memory_pipe gives one SendStream/RecvStream pair with an optional
 * flow-control window. Each test runs a coroutine on a testing::Pool, or on a bare io_context when
 * it must step the scheduler, and checks what the streams and connections report: byte order,
 * error kinds, close reasons, limits, back-pressure, cancellation and teardown. The coroutines are
 * capture-less lambdas that take their handles as parameters, so the handles live in the coroutine
 * frame rather than in the test's locals.
 */
#include "qel/transport/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "test_util.hpp"

namespace qel::transport {
namespace {

using testing::Pool;
using testing::text;

// Every byte is set to v, so id_of(1) and id_of(2) differ in each byte and compare unequal.
EndpointId id_of(std::uint8_t v) {
  EndpointId id{};
  id.fill(v);
  return id;
}

TEST(MemoryTransport, StreamsCarryBytesBothWaysAndKnowTheirPeer) {
  Pool pool;
  // Each side reports the other's id as its remote, and both ends share the ALPN text.
  auto [conn_a, conn_b] = memory_connection_pair(id_of(1), id_of(2), text("qel-core/pair/0"));
  EXPECT_EQ(conn_a.remote_id(), id_of(2));
  EXPECT_EQ(conn_b.remote_id(), id_of(1));
  EXPECT_EQ(conn_a.alpn(), text("qel-core/pair/0"));
  EXPECT_TRUE(conn_a.paths().empty());
  // No network path exists, so the remote address holds only the id.
  EXPECT_EQ(conn_a.remote_addr(), EndpointAddr(id_of(2)));

  auto ok = pool.run([](Connection a, Connection b) -> asio::awaitable<bool> {
    // a opens and writes before b accepts; the stream and its bytes wait in memory until the
    // accept.
    auto opened = co_await a.open_bi();
    if (!opened)
      co_return false;
    auto [as, ar] = *opened;
    auto hello = text("hello");
    if (!co_await as.write_all(hello))
      co_return false;
    if (!as.finish())
      co_return false;
    auto accepted = co_await b.accept_bi();
    if (!accepted)
      co_return false;
    auto [bs, br] = *accepted;
    // The limit of 100 is above the 5 bytes sent, and read_to_end returns once the finish arrives.
    auto got = co_await br.read_to_end(100);
    if (!got || *got != hello)
      co_return false;
    auto reply = text("world!");
    if (!co_await bs.write_all(reply))
      co_return false;
    (void)bs.finish();
    Bytes buf(6);
    // Reading exactly six bytes, the length of "world!", leaves only the finish. The next
    // read_chunk then yields a present but empty result, which is how the end of the stream shows.
    if (!co_await ar.read_exact(buf))
      co_return false;
    auto end = co_await ar.read_chunk(10);
    co_return buf == reply&& end && !*end;
  }(conn_a, conn_b));
  EXPECT_TRUE(ok);
}

TEST(MemoryTransport, ASharedBufferArrivesAsWritten) {
  Pool pool;
  auto [conn_a, conn_b] = memory_connection_pair(id_of(1), id_of(2), text("qel-core/pair/0"));
  auto block = std::make_shared<const Bytes>(text("shared bytes"));
  auto got = pool.run(
      [](Connection a, Connection b, std::shared_ptr<const Bytes> data) -> asio::awaitable<Bytes> {
        auto [as, ar] = testing::value_of(co_await a.open_bi(), "open_bi");
        // A null shared buffer is accepted and adds nothing, so the reader sees exactly the block.
        if (!co_await as.write_shared(data) || !co_await as.write_shared(nullptr))
          co_return Bytes{};
        (void)as.finish();
        auto [bs, br] = testing::value_of(co_await b.accept_bi(), "accept_bi");
        auto all = co_await br.read_to_end(100);
        co_return all ? *all : Bytes{};
      }(conn_a, conn_b, block));
  EXPECT_EQ(got, *block);
}

TEST(MemoryTransport, ReadErrorsNameTheirCause) {
  Pool pool;
  struct Case {
    const char* name;
    // What the writer does after sending "abc".
    enum { Finish, Reset } end;
    std::size_t want;  // bytes read_exact asks for
    Error::Kind kind;
  };
  // Three bytes arrive but five are asked for. A finish gives FinishedEarly and a reset (code 7)
  // gives Reset, so a short read tells the two apart.
  const Case cases[] = {
      {"finish before enough bytes", Case::Finish, 5, Error::Kind::FinishedEarly},
      {"reset by the writer", Case::Reset, 5, Error::Kind::Reset},
  };
  for (const auto& each : cases) {
    auto [pipe_s, pipe_r] = memory_pipe();
    auto result = pool.run(
        [](SendStream s, RecvStream r, Case c) -> asio::awaitable<std::expected<void, Error>> {
          (void)co_await s.write_all(text("abc"));
          if (c.end == Case::Finish) {
            (void)s.finish();
          } else {
            (void)s.reset(7);
          }
          Bytes buf(c.want);
          co_return co_await r.read_exact(buf);
        }(pipe_s, pipe_r, each));
    ASSERT_FALSE(result) << each.name;
    EXPECT_EQ(result.error().kind, each.kind) << each.name << ": " << result.error().debug();
  }
  // The exact text the pairing wire embeds for a short stream.
  auto [fin_s, fin_r] = memory_pipe();
  (void)fin_s.finish();
  // Four bytes are asked of a stream that was finished without any data.
  auto short_read = pool.run([](RecvStream r) -> asio::awaitable<std::expected<void, Error>> {
    Bytes buf(4);
    co_return co_await r.read_exact(buf);
  }(fin_r));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().display(), "early eof");
}

TEST(MemoryTransport, ReadToEndRefusesMoreThanTheLimit) {
  Pool pool;
  struct Case {
    std::size_t len;
    std::size_t limit;
    bool ok;
  };
  // A length equal to the limit passes and one byte over fails with TooLong. The 0/0 case checks
  // the empty stream.
  const Case cases[] = {{0, 0, true}, {4096, 4096, true}, {4097, 4096, false}, {10, 3, false}};
  for (const auto& each : cases) {
    // The 1024-byte window is smaller than 4096, so the writer must run on a coroutine of its own.
    // Written inline before the read, it would wait for room that never comes.
    auto [pipe_s, pipe_r] = memory_pipe(1024);
    auto got = pool.run(
        [](SendStream s, RecvStream r, Case c) -> asio::awaitable<std::expected<Bytes, Error>> {
          Bytes data(c.len, 0x5a);
          auto writer = [](SendStream ws, Bytes d) -> asio::awaitable<void> {
            (void)co_await ws.write_all(d);
            (void)ws.finish();
          };
          // The writer is spawned on the same executor before the read starts.
          asio::co_spawn(co_await asio::this_coro::executor, writer(s, data), asio::detached);
          co_return co_await r.read_to_end(c.limit);
        }(pipe_s, pipe_r, each));
    EXPECT_EQ(static_cast<bool>(got), each.ok) << each.len << "/" << each.limit;
    if (got) {
      EXPECT_EQ(got->size(), each.len);
    } else {
      EXPECT_EQ(got.error().kind, Error::Kind::TooLong);
    }
  }
}

TEST(MemoryTransport, WriterWaitsWhileThePeerHasAWindowUnread) {
  asio::io_context io;
  // With a 1000-byte window, the 2500 bytes cannot all be written until the reader has drained at
  // least 1500.
  auto [pipe_s, pipe_r] = memory_pipe(1000);
  std::atomic<bool> written{false};
  asio::co_spawn(
      io,
      [](SendStream s, std::atomic<bool>& done) -> asio::awaitable<void> {
        Bytes big(2500, 1);
        if (co_await s.write_all(big))
          done = true;
      }(pipe_s, written),
      asio::detached);
  // poll runs only ready handlers and returns. The writer has filled the window and is suspended,
  // so written is still false.
  io.poll();
  EXPECT_FALSE(written);
  std::size_t read_total = 0;
  asio::co_spawn(
      io,
      [](RecvStream r, std::size_t& total) -> asio::awaitable<void> {
        while (total < 2500) {
          // Chunks never exceed the 700 bytes asked for, so 2500 bytes take at least four reads.
          // The loop also stops on an error or at the end of the stream.
          auto c = co_await r.read_chunk(700);
          if (!c || !*c)
            co_return;
          EXPECT_LE((*c)->size(), 700u);
          total += (*c)->size();
        }
      }(pipe_r, read_total),
      asio::detached);
  // run returns once both coroutines have finished and the context has no work left.
  io.run();
  EXPECT_TRUE(written);
  EXPECT_EQ(read_total, 2500u);
}

TEST(MemoryTransport, StopMakesThePeerWriteFail) {
  Pool pool;
  auto [s, r] = memory_pipe(16);
  // The receiver stops with code 3 before any write, so the next write fails with Stopped instead
  // of waiting in the 16-byte window.
  ASSERT_TRUE(r.stop(3));
  auto res = pool.run(s.write_all(text("x")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::Stopped);
}

TEST(MemoryTransport, CloseDeliversCodeAndReasonAndFailsPendingWork) {
  Pool pool;
  auto [conn_a, conn_b] = memory_connection_pair(id_of(1), id_of(2), text("x"));
  auto result = pool.run([](Connection a, Connection b) -> asio::awaitable<std::string> {
    auto [as, ar] = testing::value_of(co_await a.open_bi(), "open_bi");
    auto ex = co_await asio::this_coro::executor;
    // The pending read reports through its future: this frame may be gone before it ends.
    auto pending = asio::co_spawn(
        ex,
        [](RecvStream rs) -> asio::awaitable<std::expected<void, Error>> {
          Bytes one(1);
          co_return co_await rs.read_exact(one);
        }(ar),
        asio::use_future);
    // Gives the spawned read time to start waiting before the close.
    co_await testing::sleep_for(std::chrono::milliseconds(5));
    auto busy = text("pairing busy");
    // b closes with code 1. a, the peer, sees ApplicationClosed and b sees LocallyClosed; both
    // carry the code and reason.
    b.close(1, busy);
    auto seen_by_a = co_await a.closed();
    auto seen_by_b = co_await b.closed();
    co_await testing::sleep_for(std::chrono::milliseconds(5));
    // An accept after the close fails with ConnectionLost instead of waiting.
    auto accept_after = co_await b.accept_bi();
    std::string out = seen_by_a.debug() + "|" + seen_by_b.debug() + "|";
    // Polls the future for up to 1000 rounds of 1 ms. wait_for with zero only checks the state, so
    // the pool thread is never blocked.
    for (int i = 0;
         i < 1000 && pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
      co_await testing::sleep_for(std::chrono::milliseconds(1));
    }
    if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      out += "read still pending";
    } else {
      auto read_result = pending.get();
      out += !read_result ? read_result.error().debug() : "read not failed";
    }
    out += "|";
    out += accept_after ? "accepted" : kind_name(accept_after.error().kind);
    co_return out;
  }(conn_a, conn_b));
  // The pending read on a's stream fails with ConnectionLost, and its message names the peer's
  // code and reason.
  EXPECT_EQ(result,
            "ApplicationClosed { code: 1, reason: \"pairing busy\" }|"
            "LocallyClosed { code: 1, reason: \"pairing busy\" }|"
            "ConnectionLost(\"connection lost: closed by peer: 1 (pairing busy)\")|ConnectionLost");
}

TEST(MemoryTransport, BytesSentBeforeACloseStayReadable) {
  Pool pool;
  auto [conn_a, conn_b] = memory_connection_pair(id_of(1), id_of(2), text("x"));
  auto got =
      pool.run([](Connection a, Connection b) -> asio::awaitable<std::expected<Bytes, Error>> {
        // An asio awaitable does nothing until it is awaited, so the accept only starts at the
        // co_await below, after a has written and finished.
        auto accepted_task = b.accept_bi();
        auto [as, ar] = testing::value_of(co_await a.open_bi(), "open_bi");
        (void)co_await as.write_all(text("done+seed"));
        (void)as.finish();
        auto [bs, br] = testing::value_of(co_await std::move(accepted_task), "accept_bi");
        // a closes right after finishing, and the bytes already sent must still reach b's reader.
        a.close(0, {});
        co_return co_await br.read_to_end(64);
      }(conn_a, conn_b));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(*got, text("done+seed"));
}

TEST(MemoryTransport, ReleasingTheLastHandleClosesWithCodeZero) {
  Pool pool;
  auto pair = memory_connection_pair(id_of(1), id_of(2), text("x"));
  Connection b = pair.second;
  {
    Connection copy = pair.first;
    // Replacing pair.first with an empty handle drops one reference, while copy keeps the
    // connection open until the end of this block.
    pair.first = Connection();
    EXPECT_FALSE(b.close_reason());  // a copy is still alive
  }
  // Leaving the block released the last handle to a, which closes with code 0 and no reason, as b
  // observes.
  auto reason = pool.run(b.closed());
  EXPECT_EQ(reason.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(reason.code, 0u);
  EXPECT_TRUE(reason.reason.empty());
}

TEST(MemoryTransport, CancellingAPendingReadCompletesItPromptly) {
  Pool pool;
  auto [s, r] = memory_pipe();
  // A read that ignored the cancellation would still be pending at the end of the grace, which
  // only a busy machine ever comes near.
  auto res = pool.run(testing::cancel_after(r.read_chunk(10), std::chrono::milliseconds(5),
                                            std::chrono::seconds(5)));
  EXPECT_EQ(res, "aborted");
  // The stream stays usable.
  ASSERT_TRUE(pool.run(s.write_all(text("ab"))));
  // The cancelled read left nothing behind, so the next read gets both bytes.
  auto c = pool.run(r.read_chunk(10));
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(**c, text("ab"));
}

TEST(MemoryTransport, ContextTeardownWithPendingWaitsIsSafe) {
  std::optional<Connection> keep_a;
  std::optional<RecvStream> keep_r;
  {
    asio::io_context io;
    auto [conn_a, conn_b] = memory_connection_pair(id_of(1), id_of(2), text("x"));
    // These copies outlive io, which is destroyed at the end of the block while three coroutines
    // are still suspended on accept, close and read.
    keep_a = conn_a;
    asio::co_spawn(
        io, [](Connection b) -> asio::awaitable<void> { (void)co_await b.accept_bi(); }(conn_b),
        asio::detached);
    asio::co_spawn(
        io, [](Connection a) -> asio::awaitable<void> { (void)co_await a.closed(); }(conn_a),
        asio::detached);
    auto [pipe_s, pipe_r] = memory_pipe();
    keep_r = pipe_r;
    asio::co_spawn(
        io, [](RecvStream r) -> asio::awaitable<void> { (void)co_await r.read_chunk(5); }(pipe_r),
        asio::detached);
    // poll starts the coroutines so they reach their waits; nothing ever completes them.
    io.poll();
  }
  // Released after the context is gone: must not touch it.
  keep_a->close(5, {});
  keep_a.reset();
  keep_r.reset();
}

}  // namespace
}  // namespace qel::transport
