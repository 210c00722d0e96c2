/*
 * Tests the Runtime end to end. Workers carry the configured name and are gone after destruction,
 * and the worker count follows the hardware by default. Spawning works from test, plain and worker
 * threads, panics report their text, and dropped handles detach. Aborts stop a task at any kind of
 * wait, before it runs or after it ends. Shutdown cancels parked tasks and warns about one that
 * ignores its abort past the grace period. Spawns racing or following shutdown are cancelled, and
 * misuse aborts the process. Parked marks tasks that reached their wait and Unwound counts guards,
 * so each test acts from a known state.
 */
#include "qel/runtime/runtime.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qel/runtime/async_mutex.hpp"
#include "qel/runtime/join_set.hpp"
#include "qel/runtime/notify.hpp"
#include "qel/runtime/time.hpp"
#include "qel/testing/eventually.hpp"
#include "qel/testing/proc.hpp"
#include "support.hpp"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;
using qel::testing::eventually;
using qel::testing::threads_gone;
using qel::testing::threads_named;
using testing::forever;
using testing::guarded_forever;
using testing::Parked;
using testing::Unwound;

// Reads the caller's thread name into a zeroed buffer, which keeps the result terminated.
std::string this_thread_name() {
  std::array<char, 32> buf{};
  pthread_getname_np(pthread_self(), buf.data(), buf.size());
  return buf.data();
}

TEST(Runtime, WorkersCarryTheConfiguredNameAndLeaveWithIt) {
  struct Case {
    std::size_t workers;
    std::string name;
    std::string seen;  // what the kernel keeps
  };
  // The third name is cut to its first 15 characters, as worker_main takes substr(0, 15) before
  // setting it: "qel-name-longer-than-15" becomes "qel-name-longer".
  const Case cases[] = {
      {2, "qel-broker-net", "qel-broker-net"},
      {1, "qel-one-worker", "qel-one-worker"},
      {3, "qel-name-longer-than-15", "qel-name-longer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No thread may carry the name beforehand, or the count taken after construction would be off.
    ASSERT_EQ(threads_named(c.seen), 0u);
    {
      Runtime rt({.workers = c.workers, .thread_name = c.name});
      EXPECT_EQ(rt.worker_count(), c.workers);
      // start() returns only after every worker has set its name, so this count is exact right
      // after construction.
      EXPECT_EQ(threads_named(c.seen), c.workers);
      auto name =
          rt.block_on([]() -> asio::awaitable<std::string> { co_return this_thread_name(); }());
      EXPECT_EQ(name, c.seen);
    }
    // Destruction runs shutdown, which joins every worker, so no thread keeps the name.
    EXPECT_TRUE(threads_gone(c.seen));
  }
}

TEST(Runtime, DefaultWorkerCountFollowsTheHardware) {
  Runtime rt;
  // A default config leads the constructor to hardware_concurrency, raised to one worker if that
  // reports 0.
  EXPECT_EQ(rt.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
  // qel-runtime is the name workers carry under a default config.
  EXPECT_EQ(threads_named("qel-runtime"), rt.worker_count());
}

TEST(Runtime, BuildReportsAWorkingRuntime) {
  // build turns a std::system_error from starting threads into a RuntimeError instead of throwing.
  auto rt = Runtime::build({.workers = 1, .thread_name = "qel-built"});
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
}

TEST(Runtime, SpawnsFromOutsideAndFromInside) {
  Runtime rt({.workers = 2, .thread_name = "qel-spawn"});
  // The test thread is not a worker, so there is no current handle.
  EXPECT_FALSE(Handle::try_current().has_value());

  auto from_test_thread = rt.spawn([]() -> asio::awaitable<int> {
    co_await sleep(1ms);
    // The task runs on a worker, so try_current finds its runtime there.
    co_return Handle::try_current().has_value() ? 1 : -1;
  }());
  EXPECT_EQ(from_test_thread.join_blocking(), 1);

  Handle handle = rt.handle();
  std::expected<int, TaskError> from_plain_thread;
  // A Handle copied out of the runtime spawns and waits from a thread that belongs to no runtime.
  std::thread([&] {
    from_plain_thread =
        handle.spawn([]() -> asio::awaitable<int> { co_return 2; }()).join_blocking();
  }).join();
  EXPECT_EQ(from_plain_thread, 2);

  // Inside a task: spawn on the caller's runtime and join from the coroutine.
  auto nested = rt.block_on([]() -> asio::awaitable<int> {
    auto a = Handle::current().spawn([]() -> asio::awaitable<int> { co_return 3; }());
    // The free spawn uses the current runtime, so both tasks run on qel-spawn workers: 3 plus 10
    // gives 13.
    auto b = spawn([]() -> asio::awaitable<std::string> { co_return this_thread_name(); }());
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return (ra ? *ra : 0) + (rb && *rb == "qel-spawn" ? 10 : 0);
  }());
  EXPECT_EQ(nested, 13);
}

TEST(Runtime, FailingTaskReportsPanicAndBlockOnRethrows) {
  Runtime rt({.workers = 2, .thread_name = "qel-panic"});
  auto boom = []() -> asio::awaitable<int> {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
  };

  auto joined = rt.spawn(boom()).join_blocking();
  ASSERT_FALSE(joined.has_value());
  // error_from turns the escaped runtime_error into a panic carrying its what() text.
  EXPECT_EQ(joined.error(), TaskError::panicked("boom"));
  EXPECT_EQ(joined.error().display(), "task panicked: boom");
  EXPECT_EQ(joined.error().debug(), "Panicked(\"boom\")");

  // block_on rethrows the task's exception rather than returning a TaskError.
  EXPECT_THROW(rt.block_on(boom()), std::runtime_error);

  // A failure inside one task leaves the runtime serving others.
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 4; }()), 4);
}

TEST(Runtime, BlockOnServesSeveralPlainThreadsAtOnce) {
  Runtime rt({.workers = 2, .thread_name = "qel-blockon"});
  auto shared = std::make_shared<Notify>();
  std::atomic<int> sum{0};
  // One task waits for the other's notification, whichever thread gets there first.
  std::thread a([&] {
    sum += rt.block_on([](std::shared_ptr<Notify> n) -> asio::awaitable<int> {
      co_await n->notified();
      co_return 1;
    }(shared));
  });
  std::thread b([&] {
    sum += rt.block_on([](std::shared_ptr<Notify> n) -> asio::awaitable<int> {
      n->notify_one();
      co_return 2;
    }(shared));
  });
  a.join();
  b.join();
  // Whichever block_on runs first, Notify's stored permit keeps the wake-up, so both return: 1
  // plus 2 gives 3.
  EXPECT_EQ(sum, 3);
}

TEST(Runtime, DroppedJoinHandleDetachesTheTask) {
  Runtime rt({.workers = 1, .thread_name = "qel-detach"});
  auto go = std::make_shared<Notify>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The returned JoinHandle is discarded at once; the task keeps running and finishes once go is
  // notified.
  rt.spawn(
      [](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
        co_await n->notified();
        *d = true;
      }(go, done));
  go->notify_one();
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

// Each blocker parks its task in a different kind of wait.
struct Blocker {
  const char* name;
  // Each body takes an Unwound guard first, so its unwinding is counted, and reports arrival just
  // before it blocks.
  std::function<asio::awaitable<void>(Parked, Unwound)> run;
};

asio::awaitable<void> in_sleep(Parked parked, Unwound u) {
  auto g = u.guard();
  parked.arrive(co_await asio::this_coro::executor);
  // An hour-long sleep cannot end within the test, so only the abort stops it.
  co_await sleep(1h);
}

asio::awaitable<void> in_notify(Parked parked, Unwound u) {
  auto g = u.guard();
  Notify n;
  parked.arrive(co_await asio::this_coro::executor);
  co_await n.notified();
}

asio::awaitable<void> in_udp_read(Parked parked, Unwound u) {
  auto g = u.guard();
  // Bound to an ephemeral loopback port that nobody sends to, so the receive never completes on
  // its own.
  asio::ip::udp::socket sock(co_await asio::this_coro::executor,
                             asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::array<char, 64> buf{};
  asio::ip::udp::endpoint from;
  parked.arrive(co_await asio::this_coro::executor);
  co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
}

asio::awaitable<void> in_join_set(Parked parked, Unwound u) {
  auto g = u.guard();
  JoinSet<void> set;
  // The set's own task is guarded too, so releasing the set while this task unwinds adds to the
  // count.
  set.spawn(guarded_forever(u));
  parked.arrive(co_await asio::this_coro::executor);
  co_await set.join_next();
}

asio::awaitable<void> in_join(Parked parked, Unwound u) {
  auto g = u.guard();
  auto other = spawn(guarded_forever(u));
  parked.arrive(co_await asio::this_coro::executor);
  co_await other.join();
}

asio::awaitable<void> in_time_limit(Parked parked, Unwound u) {
  auto g = u.guard();
  parked.arrive(co_await asio::this_coro::executor);
  // The deadline is an hour away and forever never returns, so only the abort can end the wait.
  co_await with_timeout(1h, forever());
}

// Each name goes to SCOPED_TRACE, so a failure names the kind of wait.
const Blocker kBlockers[] = {
    {"sleep", in_sleep},       {"notify", in_notify}, {"udp read", in_udp_read},
    {"join set", in_join_set}, {"join", in_join},     {"time limit", in_time_limit},
};

TEST(Runtime, AbortStopsATaskWhereverItWaits) {
  Runtime rt({.workers = 2, .thread_name = "qel-abort"});
  for (const auto& b : kBlockers) {
    SCOPED_TRACE(b.name);
    Parked parked;
    Unwound unwound;
    auto h = rt.spawn(b.run(parked, unwound));
    // Aborting only after arrival makes the abort meet the wait itself, not the code before it.
    ASSERT_TRUE(parked.in_waits(1));
    EXPECT_FALSE(h.is_finished());
    h.abort();
    // Polls before joining, so a lost abort fails here with a message instead of hanging in
    // join_blocking.
    ASSERT_TRUE(eventually([&] { return h.is_finished(); })) << "the abort never reached the wait";
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    // error_from reads operation_aborted as cancelled only when an abort was requested; otherwise
    // the same error would be a panic.
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().debug();
    // At least 1, because in the join set case the inner task's guard also unwinds.
    EXPECT_GE(unwound.value(), 1);
  }
  // "join set": releasing the set aborted its task as well; "join": the joined
  // task is not aborted by its joiner and still waits.
}

TEST(Runtime, AbortBeforeTheTaskStartsRunsNoneOfIt) {
  Runtime rt({.workers = 1, .thread_name = "qel-early"});
  // Hold the only worker so that the task cannot start before the abort.
  std::promise<void> release;
  // The body blocks its thread on a plain future rather than a co_await, so the single worker can
  // run nothing else until release.
  auto busy = rt.spawn([](std::shared_future<void> f) -> asio::awaitable<void> {
    f.wait();
    co_return;
  }(release.get_future().share()));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto h = rt.spawn([](std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<void> {
    *r = true;
    co_return;
  }(ran));
  // Aborted while still queued behind busy; once the worker is free the task ends cancelled
  // without running its body.
  h.abort();
  release.set_value();
  EXPECT_TRUE(busy.join_blocking().has_value());
  EXPECT_EQ(h.join_blocking(), std::unexpected(TaskError::cancelled()));
  EXPECT_FALSE(ran->load());
}

TEST(Runtime, AbortAfterFinishKeepsTheOutcome) {
  Runtime rt({.workers = 1, .thread_name = "qel-late"});
  auto h = rt.spawn([]() -> asio::awaitable<int> { co_return 8; }());
  // ah refers to the same task. Aborts through either handle after the task has finished leave the
  // stored 8 untouched.
  auto ah = h.abort_handle();
  ASSERT_TRUE(eventually([&] { return ah.is_finished(); }));
  ah.abort();
  h.abort();
  EXPECT_EQ(h.join_blocking(), 8);
  // The outcome is taken once.
  EXPECT_EQ(h.join_blocking(), std::unexpected(TaskError::cancelled()));
}

TEST(Runtime, ShutdownCancelsWaitingTasksWhileTheirObjectsOutliveIt) {
  auto notify = std::make_shared<Notify>();
  auto lock = std::make_shared<AsyncLock>();
  // Made on the runtime's executor but declared outside its scope, these objects outlive the
  // runtime, so shutdown must destroy the queued handlers while they still exist.
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::unique_ptr<asio::steady_timer> timer;
  std::unique_ptr<JoinSet<int>> set;
  std::vector<JoinHandle<void>> handles;
  Parked parked;
  Unwound unwound;
  int guarded = 0;
  {
    Runtime rt({.workers = 2, .thread_name = "qel-shutdown"});
    socket = std::make_shared<asio::ip::udp::socket>(
        rt.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    timer = std::make_unique<asio::steady_timer>(rt.executor(), 1h);
    set = std::make_unique<JoinSet<int>>(rt.handle());

    handles.push_back(rt.spawn([](Parked p, Unwound u) -> asio::awaitable<void> {
      auto g = u.guard();
      p.arrive(co_await asio::this_coro::executor);
      co_await sleep(1h);
    }(parked, unwound)));
    handles.push_back(
        rt.spawn([](Parked p, Unwound u, std::shared_ptr<Notify> n) -> asio::awaitable<void> {
          auto g = u.guard();
          p.arrive(co_await asio::this_coro::executor);
          co_await n->notified();
        }(parked, unwound, notify)));
    handles.push_back(rt.spawn(
        [](Parked p, Unwound u, std::shared_ptr<asio::ip::udp::socket> s) -> asio::awaitable<void> {
          auto g = u.guard();
          std::array<char, 16> buf{};
          p.arrive(co_await asio::this_coro::executor);
          co_await s->async_receive(asio::buffer(buf), asio::use_awaitable);
        }(parked, unwound, socket)));
    handles.push_back(
        rt.spawn([](Parked p, Unwound u, std::shared_ptr<AsyncLock> l) -> asio::awaitable<void> {
          auto g = u.guard();
          // held lives in the coroutine frame, so the lock is freed only when cancellation unwinds
          // this task.
          auto held = l->try_lock();
          p.arrive(co_await asio::this_coro::executor);
          co_await sleep(1h);
        }(parked, unwound, lock)));
    handles.push_back(
        rt.spawn([](Parked p, Unwound u, asio::steady_timer* t) -> asio::awaitable<void> {
          auto g = u.guard();
          p.arrive(co_await asio::this_coro::executor);
          co_await t->async_wait(asio::use_awaitable);
        }(parked, unwound, timer.get())));
    for (int i = 0; i < 3; ++i) {
      set->spawn([](Parked p, Unwound u) -> asio::awaitable<int> {
        auto g = u.guard();
        p.arrive(co_await asio::this_coro::executor);
        co_await forever();
        co_return 0;
      }(parked, unwound));
    }
    // Five handles plus three set tasks give 8 guarded waits.
    guarded = static_cast<int>(handles.size()) + 3;
    ASSERT_TRUE(parked.in_waits(static_cast<std::size_t>(guarded)));
    // Confirms that the lock task's try_lock succeeded, so its release after shutdown is
    // meaningful.
    ASSERT_TRUE(lock->is_locked());
  }
  // The runtime's destructor shut it down and joined every worker.
  EXPECT_TRUE(threads_gone("qel-shutdown"));
  // Every guard had unwound by the time the runtime's scope closed.
  EXPECT_EQ(unwound.value(), guarded);
  for (auto& h : handles) {
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().debug();
  }
  // The lock task's frame was destroyed with its guard, so the lock is free again.
  EXPECT_TRUE(lock->try_lock().has_value());
  // The set's three cancelled tasks stay counted until taken or released.
  EXPECT_EQ(set->size(), 3u);
  // The objects made on the runtime are released only now.
  set.reset();
  timer.reset();
  socket.reset();
}

TEST(Runtime, ShutdownStopsAfterTheGraceWhenATaskIgnoresAbort) {
  Unwound unwound;
  JoinHandle<void> h;
  ::testing::internal::CaptureStderr();
  {
    // One worker and a 50ms grace keep the stuck wait short.
    Runtime rt({.workers = 1, .thread_name = "qel-stubborn", .shutdown_grace = 50ms});
    auto parked = std::make_shared<std::atomic<bool>>(false);
    h = rt.spawn([](Unwound u, std::shared_ptr<std::atomic<bool>> p) -> asio::awaitable<void> {
      auto g = u.guard();
      try {
        *p = true;
        co_await sleep(1h);
      } catch (const std::system_error&) {
      }
      // The first sleep's abort is caught and the cancellation state reset, so the second sleep
      // ignores the abort. Only the grace timeout, the stop and the destruction of handlers end
      // it.
      co_await asio::this_coro::reset_cancellation_state();
      co_await sleep(1h);
    }(unwound, parked));
    ASSERT_TRUE(eventually([&] { return parked->load(); }));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Core::shutdown prints this line with the live task count when the grace period passes.
  EXPECT_NE(err.find("RUNTIME_SHUTDOWN_STUCK: qel-stubborn: 1 task(s)"), std::string::npos) << err;
  // The guard unwinds once destroy_handlers destroys the parked frame after the worker is joined.
  EXPECT_EQ(unwound.value(), 1);
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  // Shutdown stops the context after the grace period, so the worker still exits.
  EXPECT_TRUE(threads_gone("qel-stubborn"));
}

TEST(Runtime, TasksSpawnedDuringOrAfterShutdownAreCancelledAtOnce) {
  auto late = std::make_shared<JoinHandle<void>>();
  auto late_ran = std::make_shared<std::atomic<bool>>(false);
  std::optional<Handle> kept;
  {
    Runtime rt({.workers = 2, .thread_name = "qel-late-spawn"});
    kept = rt.handle();
    auto parked = std::make_shared<std::atomic<bool>>(false);
    rt.spawn([](std::shared_ptr<JoinHandle<void>> out, std::shared_ptr<std::atomic<bool>> ran,
                std::shared_ptr<std::atomic<bool>> p) -> asio::awaitable<void> {
      try {
        *p = true;
        co_await sleep(1h);
      } catch (const std::system_error&) {
        // Unwinding because of the shutdown: anything spawned now never runs.
        *out = spawn([](std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<void> {
          *r = true;
          co_return;
        }(ran));
        throw;
      }
    }(late, late_ran, parked));
    ASSERT_TRUE(eventually([&] { return parked->load(); }));
  }
  // The late spawn came after closing was set, so register_task refused it and the handle was
  // already finished when the runtime's scope closed.
  ASSERT_TRUE(late->is_finished());
  EXPECT_EQ(late->join_blocking(), std::unexpected(TaskError::cancelled()));
  EXPECT_FALSE(late_ran->load());

  // kept still refers to the shut-down core; spawning through it returns a task that is already
  // finished and cancelled.
  auto after = kept->spawn([]() -> asio::awaitable<int> { co_return 1; }());
  EXPECT_TRUE(after.is_finished());
  EXPECT_EQ(after.join_blocking(), std::unexpected(TaskError::cancelled()));
}

// Spawns from plain threads race the shutdown that aborts every live task:
// each task either runs to its end or is cancelled, and none is touched by
// the shutdown before it is fully set up (the race shows under TSan).
TEST(Runtime, SpawnsRacingShutdownEachRunOrAreCancelled) {
  for (int round = 0; round < 20; ++round) {
    // Four threads each spawn 200 tasks. The shutdown lands after a delay that grows by 200
    // microseconds per round, so it cuts in at varied points.
    std::vector<JoinHandle<int>> handles[4];
    std::atomic<bool> go{false};
    std::vector<std::thread> spawners;
    {
      Runtime rt({.workers = 2, .thread_name = "qel-spawn-race"});
      auto h = rt.handle();
      for (auto& out : handles) {
        spawners.emplace_back([&go, h, &out] {
          // Spins until go is set, so all spawners start together.
          while (!go.load()) {
            std::this_thread::yield();
          }
          for (int i = 0; i < 200; ++i) {
            out.push_back(h.spawn([](int v) -> asio::awaitable<int> {
              co_await sleep(1ms);
              co_return v;
            }(i)));
          }
        });
      }
      go = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    }
    for (auto& t : spawners) {
      t.join();
    }
    for (auto& list : handles) {
      for (auto& handle : list) {
        // Each handle must be finished once the runtime is gone, holding either its value or
        // cancelled, never pending.
        ASSERT_TRUE(handle.is_finished());
        auto outcome = handle.join_blocking();
        if (!outcome) {
          EXPECT_EQ(outcome.error(), TaskError::cancelled());
        }
      }
    }
  }
}

TEST(Runtime, BlockOnCancelledByShutdownThrowsAborted) {
  struct Case {
    const char* name;
    bool shut_down_first;  // block_on is called only once shutdown() has returned
    int body_runs;         // how often the awaitable's body started (and unwound)
  };
  const Case cases[] = {
      {"shutdown while block_on waits", false, 1},
      {"block_on called after shutdown", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt({.workers = 1, .thread_name = "qel-bo-cancel"});
    Parked parked;
    Unwound unwound;
    auto body = [](Parked p, Unwound u) -> asio::awaitable<void> {
      auto g = u.guard();
      p.arrive(co_await asio::this_coro::executor);
      co_await forever();
    };
    if (c.shut_down_first) {
      // The runtime is shut down first, so block_on must fail without starting the body.
      rt.shutdown();
    }
    std::atomic<bool> threw_aborted{false};
    std::thread waiter([&] {
      try {
        rt.block_on(body(parked, unwound));
      } catch (const std::system_error& e) {
        // A block_on cancelled by shutdown surfaces as operation_aborted.
        threw_aborted = e.code() == asio::error::operation_aborted;
      }
    });
    if (!c.shut_down_first) {
      // Shut down only after the body is parked, so exactly one start and one unwind are counted.
      EXPECT_TRUE(parked.in_waits(1));
      rt.shutdown();
    }
    waiter.join();
    EXPECT_TRUE(threw_aborted);
    EXPECT_EQ(parked.arrived(), static_cast<std::size_t>(c.body_runs));
    EXPECT_EQ(unwound.value(), c.body_runs);
    rt.shutdown();  // idempotent
  }
}

TEST(RuntimeDeathTest, MisuseTerminatesWithAClearMessage) {
  // The threadsafe style re-runs the test binary for each death check, which suits a process with
  // worker threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> misuse;
    const char* message;
  };
  const Case cases[] = {
      {"block_on from own worker",
       [] {
         Runtime rt({.workers = 1, .thread_name = "qel-misuse"});
         rt.block_on([](Runtime* self) -> asio::awaitable<void> {
           // This runs on the runtime's only worker, so the nested block_on is caught as misuse
           // and the process aborts.
           self->block_on([]() -> asio::awaitable<void> { co_return; }());
           co_return;
         }(&rt));
       },
       "block_on called from one of the runtime's own worker threads"},
      {"shutdown from own worker",
       [] {
         Runtime rt({.workers = 1, .thread_name = "qel-misuse"});
         rt.block_on([](Runtime* self) -> asio::awaitable<void> {
           self->shutdown();
           co_return;
         }(&rt));
       },
       "shut down from one of its own worker threads"},
      {"join_blocking from own worker",
       [] {
         Runtime rt({.workers = 1, .thread_name = "qel-misuse"});
         rt.block_on([]() -> asio::awaitable<void> {
           (void)spawn(forever()).join_blocking();
           co_return;
         }());
       },
       "blocking wait on a task from one of its runtime's own worker threads"},
      {"current handle off the runtime", [] { (void)Handle::current(); },
       "Handle::current called outside a runtime worker thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_DEATH matches each message against stderr, where misuse prints it before aborting.
    EXPECT_DEATH(c.misuse(), c.message);
  }
}

}  // namespace
}  // namespace qel::runtime
