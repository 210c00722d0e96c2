// What an endpoint keeps resident while it waits for its first packet. A host binds one endpoint
// per subnet and a test binds hundreds, so an idle endpoint must stay small: its receive buffers
// come when datagrams do.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace qel::transport {
namespace {

using testing::key_of;
using testing::Pool;
using testing::text;

constexpr long kIdleEndpointLimitKib = 256;

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

Endpoint bind_idle(Pool& pool, std::uint8_t key) {
  EndpointBuilder b;
  b.secret_key(key_of(key)).alpns({text("idle")}).relay(RelayDisabled{});
  // One socket per address family, as a host binds by default, both on loopback.
  EXPECT_TRUE(b.add_ip_addr("127.0.0.1:0"));
  EXPECT_TRUE(b.add_ip_addr("[::1]:0"));
  auto ep = b.bind_now(pool.ex());
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().text);
  return ep ? *ep : Endpoint();
}

TEST(EndpointFootprint, IdleBoundEndpointStaysUnderAQuarterMebibyte) {
  if (under_sanitizer())
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are not the endpoint's";
  Pool pool(1);
  // The first endpoint pays for what a process sets up once (the TLS library, the thread's
  // arena, the context's services); the rest show what one more endpoint costs.
  std::vector<Endpoint> eps{bind_idle(pool, 1)};
  ASSERT_TRUE(eps.front());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  constexpr int kCount = 32;
  const long before = resident_kib();
  for (int i = 0; i < kCount; ++i) {
    eps.push_back(bind_idle(pool, static_cast<std::uint8_t>(2 + i)));
    ASSERT_TRUE(eps.back());
  }
  // Whatever the endpoints start on the executor has run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long per_endpoint = (resident_kib() - before) / kCount;
  EXPECT_LE(per_endpoint, kIdleEndpointLimitKib) << "KiB resident per idle endpoint";
  for (auto& ep : eps)
    pool.run(ep.close());
}

}  // namespace
}  // namespace qel::transport
