// The pump's append under the stream trace switch. The switch is read once per process, so each
// case runs in a child process of this test binary with its environment prepared beforehand.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/daemon/frame.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/testing/eventually.hpp"
#include "trace_child.hpp"

namespace qel::nethost {
namespace {

using namespace std::chrono_literals;
using qel::testing::eventually;

// How long the lock is held once the late append is known to be waiting for it.
constexpr auto kHeld = 30ms;

void append_text(const std::shared_ptr<GuardedBuffer>& buffer, std::string_view text) {
  append_stream_bytes(buffer,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Whether thread `tid` of this process sleeps in futex(2) on `word`, as the kernel lists it: the
// call's number and first argument lead /proc/self/task/<tid>/syscall ("running" otherwise).
bool sleeps_on_futex(pid_t tid, const void* word) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string first;
  if (!(in >> number >> first) || number != SYS_futex) {
    return false;
  }
  return std::stoull(first, nullptr, 16) == reinterpret_cast<std::uintptr_t>(word);
}

// Appends once at once and once while another thread holds the buffer's lock. The holder lets go
// only kHeld after the late append is asleep on the lock, so that append's wait is at least kHeld
// however late a busy machine lets it get there. False when it was never seen asleep.
bool append_twice_once_behind_a_held_lock(const std::shared_ptr<GuardedBuffer>& buffer) {
  append_text(buffer, "ab");
  std::unique_lock hold(buffer->mutex);
  std::atomic<pid_t> late_tid{0};
  std::thread late([&] {
    late_tid = ::gettid();
    append_text(buffer, "cd");
  });
  // A default std::mutex sleeps on the futex word that starts its pthread_mutex_t.
  const bool asleep = eventually([&] {
    const pid_t tid = late_tid.load();
    return tid != 0 && sleeps_on_futex(tid, buffer->mutex.native_handle());
  });
  std::this_thread::sleep_for(kHeld);
  hold.unlock();
  late.join();
  return asleep;
}

TEST(NetHostTraceChild, DISABLED_On) {
  ASSERT_TRUE(frame::stream_trace_enabled());
  auto buffer = std::make_shared<GuardedBuffer>(4, frame::STREAM_CAPACITY);
  ASSERT_TRUE(append_twice_once_behind_a_held_lock(buffer));
  const auto& c = frame::trace_counters();
  EXPECT_EQ(c.appends.load(), 2u);
  EXPECT_GE(c.longest_wait_us.load(),
            static_cast<std::uint64_t>(std::chrono::microseconds(kHeld).count()))
      << "the held lock's wait is measured";
  EXPECT_GE(c.total_wait_us.load(), c.longest_wait_us.load());
  EXPECT_EQ(buffer->buffer.seq, 2u);
}

TEST(NetHostTraceChild, DISABLED_Off) {
  ASSERT_FALSE(frame::stream_trace_enabled());
  auto buffer = std::make_shared<GuardedBuffer>(4, frame::STREAM_CAPACITY);
  ASSERT_TRUE(append_twice_once_behind_a_held_lock(buffer));
  const auto& c = frame::trace_counters();
  EXPECT_EQ(c.appends.load(), 0u);
  EXPECT_EQ(c.longest_wait_us.load(), 0u);
  EXPECT_EQ(buffer->buffer.seq, 2u);
}

TEST(NetHostTrace, PumpAppendsAreCountedWithTheirLockWaitOnlyWhileTheSwitchIsOn) {
  struct Case {
    const char* child;
    bool trace_on;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"On", true,
       "WEDGE_TRACE c3-DROP: stream=4 append seq=0 but NO subscriber yet\n"
       "WEDGE_TRACE c3-DROP: stream=4 append seq=1 but NO subscriber yet\n"},
      {"Off", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    const qel::testing::ChildRun run = qel::testing::run_trace_child(
        "NetHostTraceChild", c.child,
        c.trace_on ? std::vector<std::string>{"QEL_WEDGE_TRACE="} : std::vector<std::string>{});
    EXPECT_TRUE(run.passed) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, c.stderr_text);
  }
}

}  // namespace
}  // namespace qel::nethost
