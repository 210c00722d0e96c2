#pragma once

// Multicast must never leave the machine: every test that runs a lookup first moves its process
// into a fresh network namespace that holds only loopback, with multicast routed over it.

#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qel::transport::testing {

inline std::optional<std::string> run_ip(std::initializer_list<const char*> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ip"));
  for (const char* a : args) {
    argv.push_back(const_cast<char*>(a));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ); err != 0) {
    return std::string("cannot run ip: ") + std::strerror(err);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd = "ip";
    for (const char* a : args) {
      cmd += std::string(" ") + a;
    }
    return cmd + " failed";
  }
  return std::nullopt;
}

// Moves the calling thread into a new network namespace (threads and sockets it makes later are
// in it too) and sets loopback up for multicast. Returns why it could not, or nothing. Call it
// before the test starts any thread.
inline std::optional<std::string> enter_private_netns() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  for (auto args :
       {std::initializer_list<const char*>{"link", "set", "lo", "up", "multicast", "on"},
        std::initializer_list<const char*>{"route", "add", "224.0.0.0/4", "dev", "lo"},
        std::initializer_list<const char*>{"-6", "route", "add", "ff00::/8", "dev", "lo", "table",
                                           "local"}}) {
    if (auto err = run_ip(args)) {
      return err;
    }
  }
  // Refuse to go on unless loopback is all there is.
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) {
    return std::string("if_nameindex: ") + std::strerror(errno);
  }
  std::optional<std::string> other;
  for (auto* n = names; n->if_index != 0; ++n) {
    if (std::string(n->if_name) != "lo") {
      other = std::string("unexpected interface in the namespace: ") + n->if_name;
    }
  }
  ::if_freenameindex(names);
  return other;
}

}  // namespace qel::transport::testing

// Skips the current test, with the reason, when no private network namespace can be made.
#define QEL_ENTER_PRIVATE_NETNS_OR_SKIP()                                                    \
  do {                                                                                       \
    if (auto qel_netns_err = ::qel::transport::testing::enter_private_netns()) {             \
      GTEST_SKIP() << "needs a private network namespace (run as root): " << *qel_netns_err; \
    }                                                                                        \
  } while (0)
