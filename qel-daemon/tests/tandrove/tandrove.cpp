// The program's scenario: the daemon's network host answers as the pairing responder, and a
// joiner in the same process pairs with it over loopback.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/platform/env.hpp"
#include "qel/platform/fs.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/store/subnet.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::tandrove {
namespace {

// Both sides use this subnet name: the host's store creates it and the joiner sends it in
// pair_join.
constexpr std::string_view kSubnet = "tandrove";

// The joiner computes its pairing code from this same seed, which was given to the store.
constexpr subnet::Seed kSeed{0x74, 0x61, 0x6e, 0x64, 0x72, 0x6f, 0x76, 0x65, 0x2d, 0x73,
                             0x65, 0x65, 0x64, 0x2d, 0x30, 0x31, 0x9a, 0x3c, 0x51, 0xe7};

// A fixed secret keeps the host identity the same on every run, as kJoinerSecret does for the
// joiner.
constexpr std::array<std::uint8_t, 32> kHostSecret{
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01,
    0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf1, 0x02};

constexpr std::array<std::uint8_t, 32> kJoinerSecret{
    0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90,
    0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17, 0x28, 0x39, 0x4a, 0x5b, 0x6c, 0x7d, 0x8e, 0x9f};

// How the scenario stops at a failed step: the message names the step, then the failure.
[[noreturn]] void fail(const std::string& context, const std::string& debug) {
  // Throwing works inside the coroutine and inside value-returning helpers alike; gtest reports
  // the uncaught exception as a test failure.
  throw std::runtime_error(context + ": " + debug);
}

// A fresh, uniquely named folder, removed with everything in it when released.
class TempHome {
 public:
  TempHome() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-tandrove-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      fail("temp home", platform::IoError::from_errno(errno).debug());
    }
    path_ = tmpl;
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor,
    // including during unwinding after fail().
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

// The system clock in whole Unix seconds, without the pairing clock's correction.
std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count that has no unsigned form; the message reports
  // how far before the epoch it is.
  if (secs < 0) {
    fail("clock", "SystemTimeError(" + std::to_string(-secs) + "s before the Unix epoch)");
  }
  return static_cast<std::uint64_t>(secs);
}

// Binds a loopback endpoint with relays off that offers only the pairing ALPN. A bind failure
// throws. Otherwise it runs pair_join and closes the endpoint before returning the result, whether
// pairing succeeded or failed.
asio::awaitable<std::expected<std::string, pairhost::PairError>> joiner_task(
    const identity::Identity& joiner, const subnet::Seed& seed, transport::EndpointAddr host_addr) {
  std::vector<endpoint::Bytes> alpns{endpoint::alpn(endpoint::PAIR_ALPN)};
  auto bound =
      co_await endpoint::bind_endpoint(joiner, endpoint::RelayChoice::disabled(), true,
                                       std::move(alpns), endpoint::EndpointBindMode::loopback());
  if (!bound) {
    fail("joiner endpoint bind", bound.error().debug());
  }
  // The code is computed for the current second from the same seed the host's store holds.
  const std::string code = totp::totp_code_at(seed, now_secs());
  auto result =
      co_await pairhost::pair_join(*bound, std::string(kSubnet), code, std::move(host_addr));
  co_await endpoint::close_endpoint(*bound);
  co_return result;
}

// Locals are declared in the order the scenario makes them, so unwinding releases them in the
// reverse order: joiner result, scenario runtime, joiner identity, host, subnet store, home.
TEST(tandrove, daemon_hosted_responder_pairs_a_loopback_joiner_end_to_end) {
  const TempHome home;
  // Both variables are set before the store is loaded or the host started, so any later step that
  // reads them sees the temporary home.
  platform::set_env_var("QEL_HOME", home.path().string());
  platform::set_env_var("QEL_NTP_SERVER", "off");

  subnet::SubnetStore subnets = subnet::SubnetStore::load();
  // The subnet is created at generation 1 and saved under the temporary home before the host
  // starts.
  if (auto created = subnets.create(kSubnet, kSeed, 1); !created) {
    fail("seed subnet", created.error().debug());
  }
  if (auto saved = subnets.save(); !saved) {
    fail("save subnets", saved.error().debug());
  }

  nethost::NetHostConfig config{identity::Identity::from_secret_bytes(kHostSecret),
                                endpoint::RelayChoice::disabled(), nullptr,
                                endpoint::EndpointBindMode::loopback(), true};
  auto started = nethost::NetHost::start(std::move(config));
  if (!started) {
    fail("net host start", started.error().debug());
  }
  nethost::NetHost host = std::move(*started);
  // The address is read from the running host and moved to the joiner, which dials it directly
  // over loopback.
  transport::EndpointAddr host_addr = host.endpoint_addr();

  const identity::Identity joiner = identity::Identity::from_secret_bytes(kJoinerSecret);
  // A separate runtime drives the joiner; block_on runs joiner_task to completion on this thread.
  auto built = runtime::Runtime::build();
  if (!built) {
    fail("scenario runtime", built.error().debug());
  }
  runtime::Runtime scenario_runtime = std::move(*built);

  const auto result = scenario_runtime.block_on(joiner_task(joiner, kSeed, std::move(host_addr)));
  // Any PairError fails the test, with its debug text wrapped in Err(...).
  if (!result) {
    fail(
        "the joiner must complete the ceremony INCLUDING the final Done+Seed frames (the "
        "close-race regression), got",
        "Err(" + result.error().debug() + ")");
  }
}

}  // namespace qel::tandrove
