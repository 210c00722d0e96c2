// The pump's append under the stream trace switch. The switch is read once per process, so each
// case runs in a child process of this test binary with its environment prepared beforehand.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/daemon/frame.hpp"
#include "qel/daemon/nethost.hpp"
#include "trace_child.hpp"

namespace qel::nethost {
namespace {

using namespace std::chrono_literals;

void append_text(const std::shared_ptr<GuardedBuffer>& buffer, std::string_view text) {
  append_stream_bytes(buffer,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Appends once at once and once while another thread holds the buffer's lock for a while.
void append_twice_once_behind_a_held_lock(const std::shared_ptr<GuardedBuffer>& buffer) {
  append_text(buffer, "ab");
  std::unique_lock hold(buffer->mutex);
  std::thread late([&] { append_text(buffer, "cd"); });
  std::this_thread::sleep_for(30ms);
  hold.unlock();
  late.join();
}

TEST(NetHostTraceChild, DISABLED_On) {
  ASSERT_TRUE(frame::stream_trace_enabled());
  auto buffer = std::make_shared<GuardedBuffer>(4, frame::STREAM_CAPACITY);
  append_twice_once_behind_a_held_lock(buffer);
  const auto& c = frame::trace_counters();
  EXPECT_EQ(c.appends.load(), 2u);
  EXPECT_GE(c.longest_wait_us.load(), 20'000u) << "the held lock's wait is measured";
  EXPECT_GE(c.total_wait_us.load(), c.longest_wait_us.load());
  EXPECT_EQ(buffer->buffer.seq, 2u);
}

TEST(NetHostTraceChild, DISABLED_Off) {
  ASSERT_FALSE(frame::stream_trace_enabled());
  auto buffer = std::make_shared<GuardedBuffer>(4, frame::STREAM_CAPACITY);
  append_twice_once_behind_a_held_lock(buffer);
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
