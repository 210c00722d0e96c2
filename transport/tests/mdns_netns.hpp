#pragma once

// Multicast must never leave the machine: every test that runs a lookup first moves its process
// into a fresh network namespace that holds only loopback, with multicast routed over it.

#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// asio's scheduler trips a false -Wnull-dereference once its work counting is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include "test_util.hpp"
#pragma GCC diagnostic pop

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

// IPv6 addresses on new links are usable at once instead of after duplicate detection.
inline void skip_duplicate_address_detection() {
  for (const char* path :
       {"/proc/sys/net/ipv6/conf/all/accept_dad", "/proc/sys/net/ipv6/conf/default/accept_dad"}) {
    std::ofstream(path) << "0\n";
  }
}

// Waits (up to 5 s) until `link` has its IPv6 link-local address: the kernel adds it only once the
// link's carrier is seen, which can take most of a second after it is set up.
inline bool wait_for_link_local(const char* link) {
  for (int round = 0; round < 250; ++round) {
    ifaddrs* list = nullptr;
    bool found = false;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET6 &&
            std::string(it->ifa_name) == link &&
            IN6_IS_ADDR_LINKLOCAL(
                &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr)) {
          found = true;
        }
      }
      ::freeifaddrs(list);
    }
    if (found) {
      return true;
    }
    ::usleep(20000);
  }
  return false;
}

// A second machine on the link: a child process in a network namespace of its own, joined to the
// test's private namespace by a veth pair. The test's end is "qa" (10.99.0.1/24, fd99::1/64), the
// child's end "qb" (10.99.0.2/24, fd99::2/64); both namespaces keep their own loopback. A link of
// `LinkLocalOnly` addressing is a network with no router and no address server: each end has its
// IPv6 link-local address and nothing else. The child runs `body` on its one thread (fork leaves
// no other) with one end of a socket pair, and exits with what it returns. Start it from the
// private namespace before the test starts any thread.
class LinkedNetns {
 public:
  enum class Addressing { Assigned, LinkLocalOnly };
  static constexpr const char* kOwnV4 = "10.99.0.1";
  static constexpr const char* kOwnV6 = "fd99::1";
  static constexpr const char* kPeerV4 = "10.99.0.2";
  static constexpr const char* kPeerV6 = "fd99::2";
  static constexpr const char* kOwnLink = "qa";
  static constexpr const char* kPeerLink = "qb";

  explicit LinkedNetns(Addressing addressing = Addressing::Assigned) : addressing_(addressing) {}
  LinkedNetns(const LinkedNetns&) = delete;
  LinkedNetns& operator=(const LinkedNetns&) = delete;
  ~LinkedNetns() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (channel_ >= 0) {
      ::close(channel_);
    }
  }

  std::optional<std::string> start(std::function<int(int channel)> body) {
    skip_duplicate_address_detection();
    int sync[2];
    int back[2];
    int chan[2];
    if (::pipe2(sync, O_CLOEXEC) != 0 || ::pipe2(back, O_CLOEXEC) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, chan) != 0) {
      return std::string("pipe: ") + std::strerror(errno);
    }
    const bool assigned = addressing_ == Addressing::Assigned;
    pid_ = ::fork();
    if (pid_ < 0) {
      return std::string("fork: ") + std::strerror(errno);
    }
    if (pid_ == 0) {
      ::close(sync[0]);
      ::close(back[1]);
      ::close(chan[0]);
      char go = 0;
      if (::unshare(CLONE_NEWNET) != 0 ||
          run_ip({"link", "set", "lo", "up", "multicast", "on"}).has_value() ||
          run_ip({"route", "add", "224.0.0.0/4", "dev", "lo"}).has_value() ||
          run_ip({"-6", "route", "add", "ff00::/8", "dev", "lo", "table", "local"}).has_value()) {
        ::_exit(120);
      }
      skip_duplicate_address_detection();
      if (::write(sync[1], "r", 1) != 1 || ::read(back[0], &go, 1) != 1 || go != 'g') {
        ::_exit(121);
      }
      if ((assigned && (run_ip({"addr", "add", "10.99.0.2/24", "dev", "qb"}).has_value() ||
                        run_ip({"-6", "addr", "add", "fd99::2/64", "dev", "qb", "nodad"}))) ||
          run_ip({"link", "set", "qb", "up"}).has_value() || !wait_for_link_local("qb")) {
        ::_exit(122);
      }
      ::_exit(body(chan[1]));
    }
    ::close(sync[1]);
    ::close(back[0]);
    ::close(chan[1]);
    channel_ = chan[0];
    char ready = 0;
    const bool child_ready = ::read(sync[0], &ready, 1) == 1;
    ::close(sync[0]);
    std::optional<std::string> err;
    if (!child_ready) {
      err = "the peer namespace could not be made";
    }
    const std::string pid = std::to_string(pid_);
    if (!err) {
      err =
          run_ip({"link", "add", "qa", "type", "veth", "peer", "name", "qb", "netns", pid.c_str()});
    }
    if (!err && assigned) {
      err = run_ip({"addr", "add", "10.99.0.1/24", "dev", "qa"});
    }
    if (!err && assigned) {
      err = run_ip({"-6", "addr", "add", "fd99::1/64", "dev", "qa", "nodad"});
    }
    if (!err) {
      err = run_ip({"link", "set", "qa", "up"});
    }
    if (!err && ::write(back[1], "g", 1) != 1) {
      err = "the peer namespace went away";
    }
    ::close(back[1]);
    // The carrier comes up once the child has set its end up.
    if (!err && !wait_for_link_local("qa")) {
      err = "no link-local address on qa";
    }
    return err;
  }

  int channel() const { return channel_; }

  // Sends one byte to the child / reads one from it (0 when the channel is closed).
  void say(char c) const { (void)::write(channel_, &c, 1); }
  char hear() const {
    char c = 0;
    return ::read(channel_, &c, 1) == 1 ? c : 0;
  }

  // Everything the child writes to the channel until it closes its end.
  std::string hear_all() const {
    std::string out;
    for (char buf[512]; const ssize_t n = ::read(channel_, buf, sizeof buf);) {
      if (n < 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The child's exit status (its body's result), or -1.
  int wait() {
    if (pid_ <= 0) {
      return -1;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  Addressing addressing_;
  pid_t pid_ = 0;
  int channel_ = -1;
};

// Hand-built mDNS messages, sent from port 5353 the way a responder on this machine would.
class Packet {
 public:
  Packet& u8(std::uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Packet& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(v & 0xff); }
  Packet& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(v & 0xffff); }
  Packet& name(const std::string& dotted) {
    std::size_t start = 0;
    while (start < dotted.size()) {
      auto dot = dotted.find('.', start);
      if (dot == std::string::npos) {
        dot = dotted.size();
      }
      u8(static_cast<std::uint8_t>(dot - start));
      b_.insert(b_.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                dotted.begin() + static_cast<std::ptrdiff_t>(dot));
      start = dot + 1;
    }
    return u8(0);
  }
  // A response header: id 0, QR and AA set.
  Packet& response(std::uint16_t answers) { return u16(0).u16(0x8400).u16(0).u16(answers).u32(0); }
  // One TXT answer with the cache-flush bit set.
  Packet& txt(const std::string& owner, const std::vector<std::string>& strings) {
    name(owner).u16(16).u16(0x8001).u32(120);
    std::size_t len = 0;
    for (const auto& s : strings) {
      len += s.size() + 1;
    }
    u16(static_cast<std::uint16_t>(len));
    for (const auto& s : strings) {
      u8(static_cast<std::uint8_t>(s.size()));
      b_.insert(b_.end(), s.begin(), s.end());
    }
    return *this;
  }
  std::vector<std::uint8_t> bytes() const { return b_; }

 private:
  std::vector<std::uint8_t> b_;
};

class Forger {
 public:
  explicit Forger(asio::io_context& io) : socket_(io) {
    socket_.open(asio::ip::udp::v4());
    socket_.set_option(asio::ip::udp::socket::reuse_address(true));
    int one = 1;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socket_.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
    socket_.set_option(asio::ip::multicast::enable_loopback(true));
    socket_.set_option(asio::ip::multicast::hops(255));
    socket_.bind({asio::ip::address_v4::any(), 5353});
  }
  void send(const std::vector<std::uint8_t>& bytes) {
    socket_.send_to(asio::buffer(bytes), {asio::ip::make_address("224.0.0.251"), 5353});
  }

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace qel::transport::testing

// Skips the current test, with the reason, when no private network namespace can be made.
#define QEL_ENTER_PRIVATE_NETNS_OR_SKIP()                                                    \
  do {                                                                                       \
    if (auto qel_netns_err = ::qel::transport::testing::enter_private_netns()) {             \
      GTEST_SKIP() << "needs a private network namespace (run as root): " << *qel_netns_err; \
    }                                                                                        \
  } while (0)

namespace qel::transport::testing {

// A process in its own loopback-only network namespace, with a pool of two threads (like the
// runtime's workers) started inside it. A derived TearDown lets go of what runs on the pool
// before it calls this one.
class PrivateNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_ENTER_PRIVATE_NETNS_OR_SKIP();
    pool_.emplace(2);
  }
  void TearDown() override { pool_.reset(); }

  asio::io_context& io() { return pool_->io(); }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return pool_->run(std::move(task));
  }

 private:
  std::optional<Pool> pool_;
};

}  // namespace qel::transport::testing
