#pragma once

// The stream trace switch is read once per process, so a trace case runs as a disabled test of
// this same test binary in a child process whose environment is prepared before its first use.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qel::testing {

struct ChildRun {
  bool passed = false;
  std::string stderr_text;
};

// Runs the test `suite`.DISABLED_`name` of this binary in a child process. Its environment is
// this process's without QEL_WEDGE_TRACE, plus `extra_env` ("NAME=value" entries).
inline ChildRun run_trace_child(const std::string& suite, const std::string& name,
                                const std::vector<std::string>& extra_env) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qel-trace-" + std::to_string(::getpid()) + "-" + suite + "-" + name);
  std::filesystem::create_directories(dir);
  const auto err_path = dir / "stderr.txt";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("QEL_WEDGE_TRACE=")) {
      env.emplace_back(*e);
    }
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);

  std::string filter = "--gtest_filter=" + suite + ".DISABLED_" + name;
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
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream in(err_path);
    std::stringstream text;
    text << in.rdbuf();
    run.stderr_text = text.str();
  }
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace qel::testing
