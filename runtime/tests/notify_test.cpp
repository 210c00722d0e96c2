#include "qel/runtime/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <asio/this_coro.hpp>

#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"
#include "qel/testing/eventually.hpp"
#include "support.hpp"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;
using qel::testing::eventually;
using testing::Parked;

// Whether a wait on `n` passes within a short window.
asio::awaitable<bool> passes(Notify& n) {
  auto r = co_await with_timeout(20ms, n.notified());
  co_return r.has_value();
}

TEST(Notify, KeepsOnePendingWakeUpForTheNextWaiter) {
  struct Case {
    int notifies_before_wait;
    bool first_wait_passes;
  };
  const Case cases[] = {{0, false}, {1, true}, {2, true}, {5, true}};
  Runtime rt({.workers = 1, .thread_name = "qel-notify"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notifies_before_wait);
    Notify n;
    for (int i = 0; i < c.notifies_before_wait; ++i) {
      n.notify_one();
    }
    EXPECT_EQ(rt.block_on(passes(n)), c.first_wait_passes);
    // However many notifications came, one permit was stored.
    EXPECT_FALSE(rt.block_on(passes(n)));
  }
}

TEST(Notify, WakesParkedWaitersOneAtATime) {
  Runtime rt({.workers = 2, .thread_name = "qel-notify-2"});
  auto n = std::make_shared<Notify>();
  auto woken = std::make_shared<std::atomic<int>>(0);
  Parked parked;
  auto waiter = [](std::shared_ptr<Notify> nn, std::shared_ptr<std::atomic<int>> w,
                   Parked p) -> asio::awaitable<void> {
    p.arrive(co_await asio::this_coro::executor);
    co_await nn->notified();
    ++*w;
  };
  auto a = rt.spawn(waiter(n, woken, parked));
  auto b = rt.spawn(waiter(n, woken, parked));
  ASSERT_TRUE(parked.in_waits(2));
  n->notify_one();
  // notify_one posts each wake-up to its waiter's strand before it returns, so once both strands
  // have run what they had queued, a second waiter woken by mistake has counted as well.
  ASSERT_TRUE(parked.settled());
  EXPECT_EQ(woken->load(), 1);
  n->notify_one();
  ASSERT_TRUE(eventually([&] { return woken->load() == 2; }));
  EXPECT_TRUE(a.join_blocking().has_value());
  EXPECT_TRUE(b.join_blocking().has_value());
  // Both wake-ups went to waiters; none is left over.
  EXPECT_FALSE(rt.block_on(passes(*n)));
}

TEST(Notify, CancelledWaiterLeavesTheWakeUpForOthers) {
  Runtime rt({.workers = 2, .thread_name = "qel-notify-c"});
  auto n = std::make_shared<Notify>();
  Parked parked;
  auto h = rt.spawn([](std::shared_ptr<Notify> nn, Parked p) -> asio::awaitable<void> {
    p.arrive(co_await asio::this_coro::executor);
    co_await nn->notified();
  }(n, parked));
  ASSERT_TRUE(parked.in_waits(1));
  h.abort();
  EXPECT_EQ(h.join_blocking(), std::unexpected(TaskError::cancelled()));
  n->notify_one();
  EXPECT_TRUE(rt.block_on(passes(*n)));
}

TEST(Notify, WakeUpRacingACancellationIsNeverLost) {
  // The notification and the abort land together; either the waiter takes
  // the wake-up and finishes, or it is cancelled and the permit remains.
  Runtime rt({.workers = 2, .thread_name = "qel-notify-r"});
  for (int i = 0; i < 200; ++i) {
    auto n = std::make_shared<Notify>();
    auto h = rt.spawn(
        [](std::shared_ptr<Notify> nn) -> asio::awaitable<void> { co_await nn->notified(); }(n));
    std::thread notifier([&] { n->notify_one(); });
    h.abort();
    notifier.join();
    const bool waiter_took_it = h.join_blocking().has_value();
    const bool permit_left = rt.block_on([](std::shared_ptr<Notify> nn) -> asio::awaitable<bool> {
      auto r = co_await with_timeout(0ms, nn->notified());
      co_return r.has_value();
    }(n));
    ASSERT_NE(waiter_took_it, permit_left) << "iteration " << i;
  }
}

}  // namespace
}  // namespace qel::runtime
