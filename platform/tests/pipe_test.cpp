/*
 * Checks PipeWriter over Unix stream sockets, both when it connects to a listening path and when
 * it adopts an open descriptor. The fixture supplies a temporary folder and a listener that
 * TearDown closes. The tests cover delivery of the bytes, a peer that has gone, connect failures,
 * and a write larger than the socket buffer.
 */
#include "qel/platform/pipe.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include "qel/testing/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qel::platform::PipeWriter;

class PipeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener_ >= 0) {
      ::close(listener_);
    }
  }

  // Binds a stream socket named client.sock in the test folder and listens with a backlog of one.
  // strncpy copies at most one less than sun_path, so the zeroed address keeps a terminating NUL.
  // Failures are EXPECTs, so the test goes on to fail at connect.
  fs::path listen() {
    const fs::path path = dir_.path() / "client.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    return path;
  }

  qel::testing::TempDir dir_{"qel-pipe"};
  int listener_ = -1;
};

TEST_F(PipeTest, WritesReachTheListeningClient) {
  const auto path = listen();
  // Connect comes before accept: the listen backlog holds the connection until accept takes it.
  auto writer = PipeWriter::connect(path);
  ASSERT_TRUE(writer) << writer.error().display();
  const int peer = ::accept(listener_, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xff, 0x80};
  auto n = writer->write_some(bytes);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, bytes.size());
  EXPECT_TRUE(writer->flush());

  std::vector<std::uint8_t> got(16);
  // After flush, a single read is expected to return all five bytes, including 0x00 and 0xff,
  // unchanged.
  const ssize_t r = ::read(peer, got.data(), got.size());
  ASSERT_EQ(r, static_cast<ssize_t>(bytes.size()));
  got.resize(static_cast<std::size_t>(r));
  EXPECT_EQ(got, bytes);
  ::close(peer);
}

// Closing the other end first means the write has no reader. write_some must give an error
// carrying EPIPE and not end the process.
TEST_F(PipeTest, ClientThatWentAwayGivesBrokenPipeNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  auto writer = PipeWriter::adopt(fds[0]);
  const std::vector<std::uint8_t> bytes(1024, 7);
  const auto r = writer.write_some(bytes);  // SIGPIPE would kill the test process here
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EPIPE);
}

TEST_F(PipeTest, ConnectFailures) {
  struct Case {
    const char* name;
    fs::path path;
  };
  // Each of these must fail: a path with no socket, an empty path, and a path longer than
  // sockaddr_un can hold.
  const Case cases[] = {
      {"nobody listening", dir_.path() / "absent.sock"},
      {"empty path", fs::path()},
      {"longer than sun_path", dir_.path() / std::string(200, 'p')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PipeWriter::connect(c.path)) << c.name;
  }
}

TEST_F(PipeTest, WholeBufferIsWrittenPastTheSocketBuffer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto writer = PipeWriter::adopt(fds[0]);
  // 4 MiB exceeds the socket buffer, so write_some returns only after the reader thread has
  // drained it through many partial writes.
  const std::vector<std::uint8_t> bytes(4 * 1024 * 1024, 0x5a);
  std::size_t received = 0;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      // The reader counts until read returns 0 (end of stream) or an error.
      const ssize_t n = ::read(fds[1], buf.data(), buf.size());
      if (n <= 0) {
        return;
      }
      received += static_cast<std::size_t>(n);
    }
  });
  const auto n = writer.write_some(bytes);
  // Replacing the writer closes fds[0], which gives the reader end of stream; without it, join
  // would never return. received is read only after the join.
  writer = PipeWriter::adopt(-1);  // closes the writing end
  reader.join();
  ::close(fds[1]);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, bytes.size());
  EXPECT_EQ(received, bytes.size());
}

}  // namespace
