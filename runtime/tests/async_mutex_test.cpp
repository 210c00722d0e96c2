/*
 * Tests the asynchronous lock, both plain and wrapping a value. try_lock returns an optional
 * guard, and the lock stays held while a guard owning it exists. Moving a guard carries ownership,
 * and the guard can be released on a thread other than the one that locked. The last test runs 64
 * tasks on four workers and records the most holders at once, so any overlap would show.
 */
#include "qel/runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "qel/runtime/runtime.hpp"
#include "qel/runtime/time.hpp"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(AsyncLock, TryWhileHeldFailsUntilTheGuardGoes) {
  AsyncMutex<int> m(41);
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  **g += 1;
  // A second try fails at once, rather than waiting, while the guard is alive.
  EXPECT_FALSE(m.try_lock().has_value());

  // The emptied optional is reset, yet the lock stays held because ownership moved into moved; 41
  // plus one reads 42.
  auto moved = std::move(*g);
  g.reset();
  EXPECT_TRUE(m.is_locked());
  EXPECT_EQ(*moved, 42);
  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());

  auto again = m.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 42);
}

TEST(AsyncLock, GuardReleasedOnAnotherThread) {
  AsyncLock lock;
  auto g = lock.try_lock();
  ASSERT_TRUE(g.has_value());
  // The guard moves into the thread's closure and is released there, so release is not tied to the
  // locking thread.
  std::thread([guard = std::move(*g)]() mutable { guard.unlock(); }).join();
  EXPECT_TRUE(lock.try_lock().has_value());
}

TEST(AsyncLock, OneOfManyConcurrentTriesWins) {
  // The ceremony pattern: handlers on several workers try at once, hold the
  // lock across suspensions, and release it wherever they resume.
  Runtime rt({.workers = 4, .thread_name = "qel-lock"});
  auto lock = std::make_shared<AsyncLock>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto admitted = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 64; ++i) {
    handles.push_back(
        rt.spawn([](std::shared_ptr<AsyncLock> l, std::shared_ptr<std::atomic<int>> in,
                    std::shared_ptr<std::atomic<int>> mx,
                    std::shared_ptr<std::atomic<int>> ad) -> asio::awaitable<void> {
          auto g = l->try_lock();
          if (!g) {
            co_return;
          }
          ++*ad;
          const int now = ++*in;
          // Raises the high-water mark to now; a failed exchange reloads prev, and the loop
          // retries only while prev is still below now.
          int prev = mx->load();
          while (prev < now && !mx->compare_exchange_weak(prev, now)) {
          }
          co_await sleep(100us);
          --*in;
        }(lock, inside, most, admitted)));
  }
  for (auto& h : handles) {
    EXPECT_TRUE(h.join_blocking().has_value());
  }
  // A maximum of 1 means no two holders ever overlapped. At least one try must have found the lock
  // free.
  EXPECT_EQ(most->load(), 1);
  EXPECT_GE(admitted->load(), 1);
  EXPECT_FALSE(lock->is_locked());
}

}  // namespace
}  // namespace qel::runtime
