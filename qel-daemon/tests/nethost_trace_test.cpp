// The pump's append under the stream trace switch. The switch is read once per process, so each
// case runs in a child process of this test binary with its environment prepared beforehand.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/daemon/frame.hpp"
#include "qel/daemon/nethost.hpp"

extern char** environ;

namespace qel::nethost {
namespace {

using namespace std::chrono_literals;

struct ChildRun {
  bool passed = false;
  std::string stderr_text;
};

ChildRun run_child(const std::string& test_name, bool trace_on) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qel-nethost-trace-" + std::to_string(::getpid()) + "-" + test_name);
  std::filesystem::create_directories(dir);
  const auto err_path = dir / "stderr.txt";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("QEL_WEDGE_TRACE=")) {
      env.emplace_back(*e);
    }
  }
  if (trace_on) {
    env.emplace_back("QEL_WEDGE_TRACE=");
  }
  std::vector<char*> envp;
  for (auto& s : env) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);

  std::string filter = "--gtest_filter=NetHostTraceChild.DISABLED_" + test_name;
  std::string also = "--gtest_also_run_disabled_tests";
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {exe.data(), filter.data(), also.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildRun run;
  if (rc != 0) {
    return run;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  run.stderr_text = text.str();
  std::filesystem::remove_all(dir);
  return run;
}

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
    const ChildRun run = run_child(c.child, c.trace_on);
    EXPECT_TRUE(run.passed) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, c.stderr_text);
  }
}

}  // namespace
}  // namespace qel::nethost
