// asio's epoll reactor, inlined into this file through the test's own UDP socket, trips GCC's
// -Wnull-dereference on its thread-info pointer.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <sodium.h>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "lossy_relay.hpp"
#include "qel/transport/detail/inject.hpp"
#include "qel/transport/transport.hpp"
#include "quic_fixture.hpp"
#include "test_util.hpp"

namespace qel::transport {
namespace {

using testing::accept_one;
using testing::bind_loopback;
using testing::link;
using testing::Linked;
using testing::Pool;
using testing::quick_config;
using testing::text;

// Dials `server` from `client` through `via` (a relay in front of the server) with ALPN "x";
// the dialler's and the acceptor's ends of the connection.
asio::awaitable<std::pair<Connection, Connection>> link_via(Endpoint server, Endpoint client,
                                                            asio::ip::udp::endpoint via) {
  auto ex = co_await asio::this_coro::executor;
  auto accepted = asio::co_spawn(ex, accept_one(server), asio::use_future);
  EndpointAddr peer(server.addr().id);
  peer.add(TransportAddr(via));
  auto at_client =
      testing::value_of(co_await client.connect(std::move(peer), text("x")), "connect");
  auto at_server = testing::value_of(co_await testing::value_when_ready(accepted), "accept");
  co_return std::pair{std::move(at_client), std::move(at_server)};
}

TEST(QuicConnection, CloseCodeAndReasonReachThePeer) {
  Pool pool;
  auto l = link(pool);
  auto result = pool.run([](Linked& t) -> asio::awaitable<std::string> {
    auto [send, recv] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
    (void)co_await send.write_all(text("x"));
    auto ex = co_await asio::this_coro::executor;
    auto pending = asio::co_spawn(ex, recv.read_chunk(10), asio::use_future);
    co_await testing::sleep_for(std::chrono::milliseconds(10));
    t.at_server.close(1, text("pairing busy"));
    auto seen = co_await t.at_client.closed();
    auto local = co_await t.at_server.closed();
    auto read = co_await testing::value_when_ready(pending);
    co_return seen.debug() + "|" + local.debug() + "|" + (read ? "read ok" : read.error().debug());
  }(l));
  EXPECT_EQ(result,
            "ApplicationClosed { code: 1, reason: \"pairing busy\" }|"
            "LocallyClosed { code: 1, reason: \"pairing busy\" }|"
            "ConnectionLost(\"connection lost: closed by peer: 1 (pairing busy)\")");
}

// The errors a peer's own close causes carry its code and reason, so that a caller can tell one
// refusal from another without reading texts; a close of any other kind carries none.
TEST(QuicConnection, ThePeersCloseIsCarriedByTheErrorsItCauses) {
  Pool pool;
  auto l = link(pool);
  pool.run([](Linked& t) -> asio::awaitable<void> {
    auto [send, recv] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
    (void)co_await send.write_all(text("x"));
    auto ex = co_await asio::this_coro::executor;
    auto pending = asio::co_spawn(ex, recv.read_chunk(10), asio::use_future);
    t.at_server.close(1, text("pairing busy"));
    (void)co_await t.at_client.closed();
    auto read = co_await testing::value_when_ready(pending);
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error().kind, Error::Kind::ConnectionLost);
      EXPECT_EQ(read.error().peer_close, (PeerClose{1, text("pairing busy")}));
    }
    auto opened = co_await t.at_client.open_bi();
    EXPECT_FALSE(opened);
    if (!opened) {
      EXPECT_EQ(opened.error().peer_close, (PeerClose{1, text("pairing busy")}));
    }
    // The side that closed learns of its own close, not of a peer's.
    auto own = co_await t.at_server.open_bi();
    EXPECT_FALSE(own);
    if (!own) {
      EXPECT_EQ(own.error().peer_close, std::nullopt) << own.error().debug();
    }
  }(l));
}

TEST(QuicConnection, ReleasingTheLastHandleClosesWithCodeZero) {
  Pool pool;
  auto l = link(pool);
  auto copy = l.at_client;
  l.at_client = Connection();
  pool.run(testing::sleep_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(l.at_server.close_reason()) << "a copy is still held";
  copy = Connection();
  auto reason = pool.run(l.at_server.closed());
  EXPECT_EQ(reason.kind, CloseReason::Kind::ApplicationClosed) << reason.debug();
  EXPECT_EQ(reason.code, 0u);
}

TEST(QuicConnection, StreamEndsAreReportedToThePeer) {
  Pool pool;
  auto l = link(pool);
  auto result = pool.run([](Linked& t) -> asio::awaitable<std::string> {
    std::string out;
    // Reset: the reader learns it, with the code.
    {
      auto [s, r] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
      (void)co_await s.write_all(text("abc"));
      (void)s.reset(9);
      auto [ps, pr] = testing::value_of(co_await t.at_server.accept_bi(), "accept_bi");
      Bytes buf(10);
      auto got = co_await pr.read_exact(buf);
      out += got ? "no error" : got.error().debug();
    }
    // Stop: the writer learns it.
    {
      auto [s, r] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
      (void)co_await s.write_all(text("abc"));
      auto [ps, pr] = testing::value_of(co_await t.at_server.accept_bi(), "accept_bi");
      (void)pr.stop(4);
      std::expected<void, Error> w;
      for (int i = 0; i < 200 && w; ++i) {
        w = co_await s.write_all(text("more"));
        co_await testing::sleep_for(std::chrono::milliseconds(2));
      }
      out += "|";
      out += w ? "no error" : w.error().debug();
    }
    // Finish early: read_exact says so.
    {
      auto [s, r] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
      (void)co_await s.write_all(text("ab"));
      (void)s.finish();
      auto [ps, pr] = testing::value_of(co_await t.at_server.accept_bi(), "accept_bi");
      Bytes buf(3);
      auto got = co_await pr.read_exact(buf);
      out += "|";
      out += got ? "no error" : got.error().debug();
    }
    co_return out;
  }(l));
  EXPECT_EQ(result,
            "Reset(\"stream reset by peer: 9\")|Stopped(\"stream stopped by peer\")|"
            "FinishedEarly(\"early eof\")");
}

TEST(QuicConnection, WriteAfterThePeerStoppedNamesTheStopCode) {
  Pool pool;
  auto l = link(pool);
  auto result = pool.run([](Linked& t) -> asio::awaitable<std::string> {
    auto [s, r] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
    (void)co_await s.write_all(text("abc"));
    auto [ps, pr] = testing::value_of(co_await t.at_server.accept_bi(), "accept_bi");
    (void)pr.stop(4);
    (void)ps.finish();
    // Our side of the stream ends once the reader has seen the finish and the peer our reset.
    auto end = co_await r.read_to_end(10);
    if (!end)
      co_return "read: " + end.error().debug();
    // Our side of the stream ends, with the peer's code, once the peer has acknowledged the reset
    // that answered its STOP_SENDING; until then a write is taken, or refused without the code.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto w = co_await s.write_all(text("more"));
    while ((w || w.error().text == "stream stopped by peer") &&
           std::chrono::steady_clock::now() < until) {
      co_await testing::sleep_for(std::chrono::milliseconds(1));
      w = co_await s.write_all(text("more"));
    }
    co_return w ? "no error" : w.error().debug();
  }(l));
  EXPECT_EQ(result, "Stopped(\"stream stopped by peer: 4\")");
}

// The peer stops a stream, or the writer resets it, while much of what was written to it is
// still in flight, and some of those packets are lost: ngtcp2 may still read what it already sent
// until it is acknowledged or the stream is closed, so those bytes must outlive the stop (a
// sanitizer build sees a read of freed memory otherwise). The connection goes on working
// afterwards.
TEST(QuicConnection, BytesInFlightOutliveThePeersStopUnderLoss) {
  Pool pool;
  auto server = bind_loopback(pool, 1, {text("x")});
  auto client = bind_loopback(pool, 2, {text("x")});
  // Past the handshake, one datagram in four from the writer is lost.
  testing::LossyRelay relay(server.addr().ip_addrs().at(0),
                            [](std::size_t n) { return n > 12 && n % 4 == 0; });
  auto result = pool.run(
      [](Endpoint s, Endpoint c, asio::ip::udp::endpoint via) -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto [at_client, at_server] = co_await link_via(s, c, via);
        std::string out;
        for (int round = 0; round < 8; ++round) {
          auto [send, recv] = testing::value_of(co_await at_client.open_bi(), "open_bi");
          // The writer keeps the window full until it learns of the stop.
          auto writing = asio::co_spawn(
              ex,
              [](SendStream w) -> asio::awaitable<std::string> {
                Bytes block(64 * 1024, 0x5a);
                for (;;) {
                  auto r = co_await w.write_all(block);
                  if (!r)
                    co_return r.error().debug();
                }
              }(send),
              asio::use_future);
          auto [ps, pr] = testing::value_of(co_await at_server.accept_bi(), "accept_bi");
          Bytes some(32 * 1024 + round * 4096);
          (void)co_await pr.read_exact(some);
          if (round % 2 == 0) {
            (void)pr.stop(5);
          } else {
            (void)send.reset(3);  // the writer's own reset drops its bytes the same way
          }
          (void)ps.finish();
          auto how = co_await testing::value_when_ready(writing);
          if (round < 2)
            out += how + ",";
          // Retransmissions and probes of the lost packets run while the next stream starts.
        }
        co_await testing::sleep_for(std::chrono::milliseconds(1500));
        // The connection still carries a stream both ways.
        auto [send, recv] = testing::value_of(co_await at_client.open_bi(), "open_bi");
        (void)co_await send.write_all(text("ping"));
        (void)send.finish();
        auto [ps, pr] = testing::value_of(co_await at_server.accept_bi(), "accept_bi");
        auto got = co_await pr.read_to_end(100);
        out += got ? std::string(got->begin(), got->end()) : got.error().debug();
        co_return out;
      }(server, client, relay.addr()));
  // The stop code reaches the writer once the peer has acknowledged the reset that answered it.
  EXPECT_TRUE(
      result == "Stopped(\"stream stopped by peer\"),Closed(\"stream already finished\"),ping" ||
      result == "Stopped(\"stream stopped by peer: 5\"),Closed(\"stream already finished\"),ping")
      << result;
  EXPECT_GT(relay.dropped(), 0u);
}

// Many streams whose ends race the operations pending on them, on the pool's four threads: the
// writer resets, finishes or drops its handles right after writing (often before a byte left,
// behind a bulk transfer that fills the congestion window), reads are started from outside the
// pool on handles released at once, and the acceptor stops reading or drops its handles while
// its own reads are pending. Every stream reaches the acceptor and every operation completes
// once with one of the outcomes the API names.
TEST(QuicConnection, StreamEndsRacePendingOperationsAcrossThreads) {
  Pool pool(4);
  auto l = link(pool);
  constexpr int kStreams = 300;
  struct Tally {
    std::atomic<int> accepted{0};
    std::atomic<int> server_done{0};
    std::atomic<int> client_done{0};
    std::atomic<int> odd{0};  // outcomes the API does not name
    std::mutex m;
    std::string first_odd;
    void note(const std::string& what) {
      ++odd;
      std::lock_guard lock(m);
      if (first_odd.empty())
        first_odd = what;
    }
  };
  auto tally = std::make_shared<Tally>();
  auto named = [](Error::Kind k) {
    return k == Error::Kind::Reset || k == Error::Kind::Closed || k == Error::Kind::Stopped ||
           k == Error::Kind::FinishedEarly;
  };

  // A bulk stream keeps the connection's congestion window full throughout.
  auto bulk = pool.run(l.at_client.open_bi());
  ASSERT_TRUE(bulk) << bulk.error().debug();
  asio::co_spawn(
      pool.ex(),
      [](SendStream s, std::shared_ptr<Tally> t) -> asio::awaitable<void> {
        Bytes block(256 * 1024, 0x42);
        while (t->client_done < kStreams) {
          if (!co_await s.write_all(block))
            co_return;
        }
        (void)s.reset(1);
      }(bulk->first, tally),
      asio::detached);

  asio::co_spawn(
      pool.ex(),
      [](Connection c, std::shared_ptr<Tally> t, auto named_kind,
         std::int64_t bulk_id) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
          auto in = co_await c.accept_bi();
          if (!in)
            co_return;
          auto [send, recv] = *in;
          const int n = ++t->accepted;
          if (send.id() == bulk_id)
            continue;  // nobody reads the bulk stream
          // The read runs beside whoever ends the stream below.
          asio::co_spawn(
              ex,
              [](RecvStream r, std::shared_ptr<Tally> tt, auto nk) -> asio::awaitable<void> {
                auto got = co_await r.read_to_end(1 << 16);
                if (!got && !nk(got.error().kind))
                  tt->note("server read: " + got.error().debug());
                ++tt->server_done;
              }(recv, t, named_kind),
              asio::detached);
          switch (n % 3) {
            case 0:
              (void)recv.stop(7);
              break;
            case 1:
              (void)co_await send.write_all(text("back"));
              (void)send.finish();
              break;
            default:
              break;  // both handles go here, the read above still pending
          }
        }
      }(l.at_server, tally, named, bulk->first.id()),
      asio::detached);

  for (int i = 0; i < kStreams; ++i) {
    auto st = pool.run(l.at_client.open_bi());
    ASSERT_TRUE(st) << st.error().debug();
    auto [send, recv] = *st;
    (void)pool.run(send.write_all(text("abc")));
    // Started from this thread: it begins on the pool after `recv` below is gone.
    asio::co_spawn(
        pool.ex(), recv.read_chunk(16),
        [t = tally, named](std::exception_ptr e, std::expected<std::optional<Bytes>, Error> got) {
          if (e)
            t->note("client read threw");
          else if (!got && !named(got.error().kind))
            t->note("client read: " + got.error().debug());
          ++t->client_done;
        });
    switch (i % 3) {
      case 0:
        (void)send.reset(static_cast<std::uint64_t>(i));
        break;
      case 1:
        (void)send.finish();
        break;
      default:
        break;  // released below: finished by the transport
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((tally->accepted < kStreams + 1 || tally->server_done < kStreams ||
          tally->client_done < kStreams) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(tally->accepted, kStreams + 1) << "streams that never reached the acceptor";
  EXPECT_EQ(tally->server_done, kStreams);
  EXPECT_EQ(tally->client_done, kStreams);
  std::lock_guard lock(tally->m);
  EXPECT_EQ(tally->odd, 0) << tally->first_odd;
  EXPECT_FALSE(l.at_client.close_reason()) << l.at_client.close_reason()->debug();
}

// A peer that closes the connection the moment its handshake is done: the acceptor still gets
// the connection, and closed() says how it ended.
TEST(QuicConnection, AConnectionClosedRightAfterItsHandshakeIsStillHandedOut) {
  Pool pool;
  auto server = bind_loopback(pool, 1, {text("x")});
  auto client = bind_loopback(pool, 2, {text("x")});
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    auto result = pool.run([](Endpoint s, Endpoint c) -> asio::awaitable<std::string> {
      auto dialled_task = asio::co_spawn(co_await asio::this_coro::executor,
                                         c.connect(s.addr(), text("x")), asio::use_future);
      auto inc = co_await s.accept();
      if (!inc)
        co_return "no incoming";
      auto connecting = co_await inc->accept();
      if (!connecting)
        co_return "accept: " + connecting.error().debug();
      auto dialled = co_await testing::value_when_ready(dialled_task);
      if (!dialled)
        co_return "connect: " + dialled.error().debug();
      dialled->close(5, text("bye"));
      // Let the close arrive before the acceptor's task asks for the connection.
      co_await testing::sleep_for(std::chrono::milliseconds(20));
      auto conn = co_await connecting->handshake();
      if (!conn)
        co_return "handshake: " + conn.error().debug();
      auto why = co_await conn->closed();
      co_return why.debug();
    }(server, client));
    ASSERT_EQ(result, "ApplicationClosed { code: 5, reason: \"bye\" }");
  }
}

TEST(QuicConnection, FinishedBytesSurviveTheSendersLaterClose) {
  // The responder's pattern: write the last frames, finish, then wait for the peer to close.
  Pool pool;
  auto l = link(pool);
  auto got = pool.run([](Linked& t) -> asio::awaitable<std::expected<Bytes, Error>> {
    auto [s, r] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
    (void)co_await s.write_all(text("hello"));
    auto [ps, pr] = testing::value_of(co_await t.at_server.accept_bi(), "accept_bi");
    Bytes tail(200000, 0x42);
    (void)co_await ps.write_all(tail);
    (void)ps.finish();
    auto all = co_await r.read_to_end(1 << 20);
    t.at_client = Connection();  // the joiner lets go once it has everything
    auto why = co_await t.at_server.closed();
    if (why.kind != CloseReason::Kind::ApplicationClosed) {
      co_return std::unexpected(Error{Error::Kind::ConnectionLost, why.debug()});
    }
    co_return all;
  }(l));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->size(), 200000u);
}

// Sends `size` bytes on a new stream from `from`; `to` echoes them back. The echo as received.
asio::awaitable<std::expected<Bytes, Error>> echo(Connection from, Connection to,
                                                  std::size_t size) {
  auto [s, r] = testing::value_of(co_await from.open_bi(), "open_bi");
  Bytes sent(size);
  for (std::size_t i = 0; i < size; ++i)
    sent[i] = static_cast<std::uint8_t>(i * 7 + size);
  (void)co_await s.write_all(sent);
  (void)s.finish();
  auto [ps, pr] = testing::value_of(co_await to.accept_bi(), "accept_bi");
  auto got = co_await pr.read_to_end(size);
  if (!got)
    co_return got;
  (void)co_await ps.write_all(*got);
  (void)ps.finish();
  co_return co_await r.read_to_end(size);
}

TEST(QuicConnection, OneSharedBufferGoesToSeveralStreamsAndIsLetGoOnceAcknowledged) {
  Pool pool;
  auto l = link(pool);
  auto shared = std::make_shared<Bytes>(300000);
  for (std::size_t i = 0; i < shared->size(); ++i)
    (*shared)[i] = static_cast<std::uint8_t>(i * 13);
  std::shared_ptr<const Bytes> block = shared;
  constexpr int kStreams = 3;
  auto got = pool.run([](Linked& t, std::shared_ptr<const Bytes> b)
                          -> asio::awaitable<std::expected<std::vector<Bytes>, Error>> {
    std::vector<SendStream> sends;
    for (int i = 0; i < kStreams; ++i) {
      auto [s, r] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
      auto head = text("head");
      if (auto w = co_await s.write_all(head); !w)
        co_return std::unexpected(w.error());
      if (auto w = co_await s.write_shared(b); !w)
        co_return std::unexpected(w.error());
      if (auto w = co_await s.write_shared(nullptr); !w)  // nothing to write
        co_return std::unexpected(w.error());
      (void)s.finish();
      sends.push_back(s);
    }
    std::vector<Bytes> out;
    for (int i = 0; i < kStreams; ++i) {
      auto [ps, pr] = testing::value_of(co_await t.at_server.accept_bi(), "accept_bi");
      auto all = co_await pr.read_to_end(1 << 20);
      if (!all)
        co_return std::unexpected(all.error());
      out.push_back(std::move(*all));
    }
    co_return out;
  }(l, block));
  ASSERT_TRUE(got) << got.error().debug();
  Bytes want = text("head");
  want.insert(want.end(), shared->begin(), shared->end());
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kStreams));
  for (const auto& b : *got)
    EXPECT_EQ(b, want);
  // Every byte is acknowledged by now or soon: the streams let go of the buffer.
  block.reset();
  for (int i = 0; i < 300 && shared.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(QuicConnection, StreamsSendingAtOnceShareTheConnection) {
  // One thread: every stream's bytes are queued before the first acknowledgement can let more
  // out, so the order in which they arrive is the sender's choice alone.
  Pool pool(1);
  auto l = link(pool);
  constexpr int kStreams = 8;
  constexpr std::size_t kSize = 1 << 20;
  auto pattern = [](int stream) {
    Bytes b(kSize);
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(stream) * 7);
    return b;
  };
  struct Seen {
    std::vector<Bytes> got = std::vector<Bytes>(kStreams);
    // When the first stream had all its bytes: the fewest any other stream had.
    std::size_t least_beside_first = kSize;
    int done = 0;
  };
  auto seen = pool.run([](Linked& t,
                          std::vector<Bytes> data) -> asio::awaitable<std::expected<Seen, Error>> {
    auto ex = co_await asio::this_coro::executor;
    auto seen = std::make_shared<Seen>();
    asio::co_spawn(
        ex,
        [](Connection c, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
          for (int i = 0; i < kStreams; ++i) {
            auto in = co_await c.accept_bi();
            if (!in)
              co_return;
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](RecvStream r, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
                  auto& mine = seen->got[static_cast<std::size_t>(r.id() / 4)];
                  std::vector<std::uint8_t> buf(65536);
                  for (;;) {
                    auto n = co_await r.read_some(buf);
                    if (!n || *n == 0)
                      break;
                    mine.insert(mine.end(), buf.begin(), buf.begin() + *n);
                  }
                  if (seen->done++ == 0) {
                    for (const auto& other : seen->got) {
                      if (&other != &mine)
                        seen->least_beside_first = std::min(seen->least_beside_first, other.size());
                    }
                  }
                }(std::move(in->second), seen),
                asio::detached);
          }
        }(t.at_server, seen),
        asio::detached);
    std::vector<SendStream> sends;
    for (int i = 0; i < kStreams; ++i) {
      auto [s, r] = testing::value_of(co_await t.at_client.open_bi(), "open_bi");
      if (auto w = co_await s.write_all(data[static_cast<std::size_t>(i)]); !w)
        co_return std::unexpected(w.error());
      (void)s.finish();
      sends.push_back(s);
    }
    while (seen->done < kStreams)
      co_await testing::sleep_for(std::chrono::milliseconds(2));
    co_return *seen;
  }(l, [&] {
                         std::vector<Bytes> all;
                         for (int i = 0; i < kStreams; ++i)
                           all.push_back(pattern(i));
                         return all;
                       }()));
  ASSERT_TRUE(seen) << seen.error().debug();
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    const auto& got = seen->got[static_cast<std::size_t>(i)];
    ASSERT_EQ(got.size(), kSize);
    EXPECT_EQ(testing::digest(got), testing::digest(pattern(i)));
  }
  // A stream that kept every packet until it ran dry would finish while the others had nothing.
  EXPECT_GE(seen->least_beside_first, kSize / 4);
}

TEST(QuicConnection, KeysUpdateFromEitherSideLongAfterTheHandshake) {
  // Past the handshake a connection keeps no TLS session: every later key comes from the secrets
  // QUIC derived. Each side updates in turn, twice for the dialler, with data across each update.
  Pool pool;
  auto l = link(pool);
  constexpr std::size_t kSize = 300000;
  Bytes want(kSize);
  for (std::size_t i = 0; i < kSize; ++i)
    want[i] = static_cast<std::uint8_t>(i * 7 + kSize);
  auto first = pool.run(echo(l.at_client, l.at_server, kSize));
  ASSERT_TRUE(first) << first.error().debug();
  const Connection* sides[] = {&l.at_client, &l.at_server, &l.at_client};
  for (const Connection* side : sides) {
    // An update can start only some round trips after the previous one was confirmed, and once
    // the next keys are made, which takes packets from the peer: a little traffic between tries.
    bool started = false;
    for (int i = 0; i < 300 && !started; ++i) {
      started = detail::start_key_update(*side);
      if (!started) {
        ASSERT_TRUE(pool.run(echo(l.at_server, l.at_client, 10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(started) << "key update refused";
    auto got = pool.run(echo(l.at_client, l.at_server, kSize));
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(l.at_client.close_reason());
  EXPECT_FALSE(l.at_server.close_reason());
}

TEST(QuicConnection, IdleTimeoutDropsASilentPeer) {
  Pool pool;
  // The idle limit bounds the handshake as well, so it leaves a busy machine time to finish one.
  auto config = quick_config(std::chrono::milliseconds(2000));
  auto server = bind_loopback(pool, 1, {text("x")}, config);
  std::optional<Connection> kept;
  {
    // The peer lives on its own context, which stops: from then on it never answers.
    Pool peer_pool;
    auto client = bind_loopback(peer_pool, 2, {text("x")}, config);
    auto accepted = asio::co_spawn(pool.ex(), accept_one(server), asio::use_future);
    auto dialled = peer_pool.run(client.connect(server.addr(), text("x")));
    ASSERT_TRUE(dialled) << dialled.error().debug();
    auto conn = accepted.get();
    ASSERT_TRUE(conn);
    kept = *conn;
    peer_pool.stop();
    auto started = std::chrono::steady_clock::now();
    auto why = pool.run(kept->closed());
    EXPECT_EQ(why.kind, CloseReason::Kind::TimedOut) << why.debug();
    // Ended by the idle limit, not by something much later.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // The silent side's handles are released after its context is gone.
  }
}

// The connection's only thread is held up past the idle timeout while the peer, still within its
// own, answers; a flood of stray datagrams queued ahead of the answer keeps it unread when the
// late idle timer is handled. The answer, not the clock, decides: the connection lives.
TEST(QuicConnection, SurvivesItsThreadHeldPastTheIdleTimeout) {
  using std::chrono::milliseconds;
  constexpr milliseconds kIdle(8000);
  // Both times count from the start of the hold, which follows the last packet we hear within
  // kIdle: our idle deadline passes during the hold, and the peer answers after more than
  // kHeld - kIdle, so its own deadline (kIdle from its answer) is still ahead when we wake.
  constexpr milliseconds kHeld(12000);
  constexpr milliseconds kAnswerDelay(6000);
  // The peer heard us last just before the hold, so it must answer within its own idle limit:
  // a later answer finds the peer's side timed out already. Each bound is 2 s away, as much as a
  // busy machine under a sanitizer can add to a sleep, or to our reading the flood once awake.
  static_assert(kHeld > kIdle && kHeld - kIdle < kAnswerDelay && kAnswerDelay < kIdle);
  // More than one wake-up of the endpoint reads (8 rounds of 16), fewer than two.
  constexpr int kStray = 200;
  Pool held(1);
  Pool peer_pool(2);
  auto config = quick_config(kIdle);
  auto ours = bind_loopback(held, 1, {text("x")}, config);
  auto peer = bind_loopback(peer_pool, 2, {text("x")}, config);
  auto accepted = asio::co_spawn(peer_pool.ex(), accept_one(peer), asio::use_future);
  auto conn = testing::value_of(held.run(ours.connect(peer.addr(), text("x"))), "connect");
  auto at_peer = testing::value_of(accepted.get(), "accept");

  auto asked = std::make_shared<std::promise<void>>();
  auto asked_future = asked->get_future();
  auto hold_started = std::make_shared<std::atomic<bool>>(false);
  auto answered = asio::co_spawn(
      peer_pool.ex(),
      [](Connection c, std::shared_ptr<std::promise<void>> told,
         std::shared_ptr<std::atomic<bool>> holding,
         milliseconds delay) -> asio::awaitable<std::string> {
        auto [s, r] = testing::value_of(co_await c.accept_bi(), "accept_bi");
        auto request = co_await r.read_to_end(100);
        if (!request)
          co_return "read: " + request.error().debug();
        told->set_value();
        while (!*holding)
          co_await testing::sleep_for(milliseconds(1));
        co_await testing::sleep_for(delay);
        if (auto w = co_await s.write_all(text("answer")); !w)
          co_return "write: " + w.error().debug();
        (void)s.finish();
        co_return "answered";
      }(at_peer, asked, hold_started, kAnswerDelay),
      asio::use_future);
  auto [send, recv] = testing::value_of(held.run(conn.open_bi()), "open_bi");
  ASSERT_TRUE(held.run(send.write_all(text("request"))));
  ASSERT_TRUE(send.finish());
  // A peer that fails before it has read the request never says so: its own outcome tells why.
  if (asked_future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    FAIL() << "the peer did not read the request: "
           << (answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                   ? answered.get()
                   : std::string("still waiting"));
  }
  // The request's acknowledgement is the last packet we hear before the hold.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!detail::settled(conn) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(detail::settled(conn));

  std::promise<void> holding;
  asio::post(held.io(), [&holding, hold_started, kHeld] {
    holding.set_value();
    *hold_started = true;
    std::this_thread::sleep_for(kHeld);
  });
  holding.get_future().wait();
  asio::io_context local;
  asio::ip::udp::socket stray(local,
                              asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to = ours.addr().ip_addrs().at(0);
  const std::uint8_t junk[4] = {0x40, 1, 2, 3};
  for (int i = 0; i < kStray; ++i)
    stray.send_to(asio::buffer(junk), to);

  auto got = held.run(recv.read_to_end(100));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(*got, text("answer"));
  EXPECT_EQ(answered.get(), "answered");
  EXPECT_FALSE(conn.close_reason()) << conn.close_reason()->debug();
  EXPECT_FALSE(at_peer.close_reason()) << at_peer.close_reason()->debug();
}

TEST(QuicConnection, KeepAliveHoldsAQuietConnectionOpen) {
  Pool pool;
  auto config = std::make_shared<TransportConfig>(*quick_config(std::chrono::milliseconds(300)));
  config->keep_alive_interval = std::chrono::milliseconds(100);
  auto l = link(pool, config);
  // Four idle periods without a byte from the application.
  pool.run(testing::sleep_for(std::chrono::milliseconds(1200)));
  EXPECT_FALSE(l.at_client.close_reason()) << l.at_client.close_reason()->debug();
  EXPECT_FALSE(l.at_server.close_reason()) << l.at_server.close_reason()->debug();
}

// A peer that has lost a connection (it gave up the handshake under pressure, or its close never
// arrived) answers what we still send with a stateless reset, and the connection ends there
// instead of waiting out its idle limit; even our keep-alive, the shortest packet we send, gets
// that answer. A datagram that merely looks like a reset, without the peer's token, ends nothing.
TEST(QuicConnection, APeerThatLostTheConnectionEndsItWithAStatelessReset) {
  using std::chrono::milliseconds;
  Pool pool;
  // Idle limits far beyond what the test waits, so that only a reset can end the connection.
  auto server_config = std::make_shared<TransportConfig>(*quick_config(milliseconds(60000)));
  auto client_config = std::make_shared<TransportConfig>(*server_config);
  client_config->keep_alive_interval = milliseconds(100);
  auto server = bind_loopback(pool, 1, {text("x")}, server_config);
  auto client = bind_loopback(pool, 2, {text("x")}, client_config);
  testing::LossyRelay relay(server.addr().ip_addrs().at(0), [](std::size_t) { return false; });
  auto result = pool.run(
      [](Endpoint s, Endpoint c, testing::LossyRelay& via) -> asio::awaitable<std::string> {
        auto [at_client, at_server] = co_await link_via(s, c, via.addr());

        // Random bytes in the shape of a reset, from the peer's address.
        Bytes forged(60);
        randombytes_buf(forged.data(), forged.size());
        forged[0] = 0x40 | (forged[0] & 0x3f);
        if (!detail::inject_datagram(c, via.addr(), forged))
          co_return "inject failed";
        {
          auto [send, recv] = testing::value_of(co_await at_client.open_bi(), "open_bi");
          (void)co_await send.write_all(text("still here"));
          (void)send.finish();
          auto [ps, pr] = testing::value_of(co_await at_server.accept_bi(), "accept_bi");
          auto got = co_await pr.read_to_end(100);
          if (!got || *got != text("still here"))
            co_return "after the forged reset: " +
                (got ? std::string("wrong bytes") : got.error().debug());
        }

        // The acceptor lets go of the connection and its close is lost on the way.
        via.cut_server(true);
        at_server.close(7, text("gone"));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (s.connection_count() > 0 && std::chrono::steady_clock::now() < until)
          co_await testing::sleep_for(milliseconds(5));
        if (s.connection_count() > 0)
          co_return "the acceptor still holds the connection";
        via.cut_server(false);
        // From now on the acceptor answers the keep-alives with resets.
        const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!at_client.close_reason() && std::chrono::steady_clock::now() < wait_until)
          co_await testing::sleep_for(milliseconds(5));
        co_return at_client.close_reason() ? at_client.close_reason()->display() : "still open";
      }(server, client, relay));
  EXPECT_EQ(result, "reset by peer");
}

// The idle limit counts from the last packet the peer sent (or the first data we sent since):
// our own keep-alive to a peer that has gone must not hold the connection for another idle period
// (ngtcp2 restarts its idle timer at the first packet sent after one received, and the acceptor's
// keep-alive after the dialler's last one is such a packet). The acceptor's keep-alive comes just
// before its idle limit; once the dialler falls silent, the acceptor must end the connection at the
// limit, not 2.9 s later.
TEST(QuicConnection, APeerThatFellSilentTimesOutAtTheIdleLimitDespiteOurKeepAlive) {
  using std::chrono::milliseconds;
  constexpr milliseconds kIdle(3000);
  constexpr milliseconds kKeepAlive(2900);
  Pool pool;
  auto server_config = std::make_shared<TransportConfig>(*quick_config(kIdle));
  server_config->keep_alive_interval = kKeepAlive;
  auto client_config = std::make_shared<TransportConfig>(*quick_config(milliseconds(60000)));
  client_config->keep_alive_interval = milliseconds(300);
  auto server = bind_loopback(pool, 1, {text("x")}, server_config);
  auto client = bind_loopback(pool, 2, {text("x")}, client_config);
  auto silent = std::make_shared<std::atomic<bool>>(false);
  testing::LossyRelay relay(server.addr().ip_addrs().at(0),
                            [silent](std::size_t) { return silent->load(); });
  auto took = pool.run(
      [](Endpoint s, Endpoint c, testing::LossyRelay& via, std::shared_ptr<std::atomic<bool>> quiet)
          -> asio::awaitable<std::expected<milliseconds, std::string>> {
        auto [at_client, at_server] = co_await link_via(s, c, via.addr());
        // Once the handshake's packets are all acknowledged, the dialler's keep-alives are all that
        // passes, and the acceptor answers them with acknowledgements alone.
        const auto settling = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(detail::settled(at_server) && detail::settled(at_client)) &&
               std::chrono::steady_clock::now() < settling)
          co_await testing::sleep_for(milliseconds(5));
        if (!(detail::settled(at_server) && detail::settled(at_client)))
          co_return std::unexpected(std::string("never settled"));
        quiet->store(true);
        const auto fell_silent = std::chrono::steady_clock::now();
        const auto until = fell_silent + std::chrono::seconds(30);
        while (!at_server.close_reason() && std::chrono::steady_clock::now() < until)
          co_await testing::sleep_for(milliseconds(5));
        if (!at_server.close_reason())
          co_return std::unexpected(std::string("still open after 30 s"));
        if (at_server.close_reason()->kind != CloseReason::Kind::TimedOut)
          co_return std::unexpected(at_server.close_reason()->debug());
        co_return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                           fell_silent);
      }(server, client, relay, silent));
  ASSERT_TRUE(took) << took.error();
  // Not before the limit; and well before a keep-alive later (the limit plus 2.9 s), with 1.5 s
  // left for a busy machine.
  EXPECT_GE(*took, kIdle - milliseconds(100));
  EXPECT_LT(*took, kIdle + milliseconds(1500));
}

}  // namespace
}  // namespace qel::transport
