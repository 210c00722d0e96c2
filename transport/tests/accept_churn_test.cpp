// Several processes dial one endpoint at once and close each connection the moment their side of
// the handshake is done. The acceptor falls behind; every connection whose handshake completed
// must still reach it, and its closed() must report the dialler's close.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qel/testing/eventually.hpp"
#include "qel/transport/detail/inject.hpp"
#include "qel/transport/transport.hpp"
#include "quic_fixture.hpp"
#include "test_util.hpp"

extern char** environ;

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using testing::key_of;
using testing::Pool;
using testing::text;
using testing::under_sanitizer;

constexpr std::uint8_t kAcceptorKey = 1;
constexpr std::uint64_t kCloseCode = 7;
const char* const kAlpn = "qel-core/net/0";

// How the dialling is shaped: processes x rounds x dials at once in each round.
struct Churn {
  int processes;
  int rounds;
  int at_once;
  int total() const { return processes * rounds * at_once; }
};

// 10,000 handshakes in bursts that together stay below the 256 attempts an endpoint queues, so
// that normally no dial waits for room: the acceptor still falls behind the closes within each
// burst. A sanitizer makes each handshake's crypto and locking many times dearer and the acceptor
// lags further; there 500 handshakes in smaller bursts keep the run within the test's time.
Churn churn_shape() {
  return under_sanitizer() ? Churn{4, 5, 25} : Churn{4, 50, 50};
}

// Long limits on both sides: on a loaded machine a dial waits for its turn rather than failing,
// and a closed connection cannot be mistaken for one that timed out. Every dialler is on one
// loopback address, so the connections held from it are not limited here.
std::shared_ptr<const TransportConfig> patient_config() {
  auto c = std::make_shared<TransportConfig>();
  c->max_idle_timeout = 120s;
  c->handshake_timeout = 30s;
  c->max_incoming_per_address = c->max_incoming_connections;
  return c;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One dial that closes as soon as it completes, the close reason naming the dial. Says "ok <tag>"
// or "failed <error>".
asio::awaitable<std::string> dial_and_close(Endpoint ep, EndpointAddr to, std::string tag) {
  auto conn = co_await ep.connect(std::move(to), text(kAlpn));
  if (!conn)
    co_return "failed " + conn.error().debug();
  conn->close(kCloseCode, text(tag));
  co_return "ok " + tag;
}

// The dialling side, run only as a child of the test below (it sets the environment).
TEST(AcceptChurn, DISABLED_Dialler) {
  const auto to_text = env_or_empty("QEL_CHURN_TO");
  const auto out_path = env_or_empty("QEL_CHURN_OUT");
  const int index = std::atoi(env_or_empty("QEL_CHURN_INDEX").c_str());
  const int rounds = std::atoi(env_or_empty("QEL_CHURN_ROUNDS").c_str());
  const int at_once = std::atoi(env_or_empty("QEL_CHURN_AT_ONCE").c_str());
  ASSERT_FALSE(to_text.empty());
  ASSERT_FALSE(out_path.empty());
  auto to_addr = parse_socket_addr(to_text);
  ASSERT_TRUE(to_addr) << to_text;
  EndpointAddr to(public_key_of(key_of(kAcceptorKey)));
  to.add(*to_addr);

  Pool pool(2);
  auto ep = testing::bind_loopback(pool, static_cast<std::uint8_t>(100 + index), {text(kAlpn)},
                                   patient_config());
  std::vector<std::string> lines;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::future<std::string>> dials;
    for (int i = 0; i < at_once; ++i) {
      auto tag = "p" + std::to_string(index) + ".r" + std::to_string(r) + ".c" + std::to_string(i);
      dials.push_back(asio::co_spawn(pool.ex(), dial_and_close(ep, to, tag), asio::use_future));
    }
    for (auto& d : dials)
      lines.push_back(d.get());
  }
  // The closes linger until the acceptor has them; leaving earlier would let the acceptor's
  // connections time out instead of hearing the close.
  EXPECT_TRUE(qel::testing::eventually([&] { return ep.connection_count() == 0; }, 120s))
      << ep.connection_count() << " connections still closing";
  std::ofstream out(out_path);
  for (const auto& l : lines)
    out << l << '\n';
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << out_path;
}

// A running child of this binary, its output in `out`.
struct Child {
  pid_t pid = -1;
  std::filesystem::path out;
};

Child spawn_dialler(const std::filesystem::path& dir, const std::string& to, int index,
                    const Churn& shape) {
  Child child;
  child.out = dir / ("dialler-" + std::to_string(index) + ".txt");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("QEL_CHURN_"))
      env.emplace_back(*e);
  }
  env.push_back("QEL_CHURN_TO=" + to);
  env.push_back("QEL_CHURN_OUT=" + child.out.string());
  env.push_back("QEL_CHURN_INDEX=" + std::to_string(index));
  env.push_back("QEL_CHURN_ROUNDS=" + std::to_string(shape.rounds));
  env.push_back("QEL_CHURN_AT_ONCE=" + std::to_string(shape.at_once));
  std::vector<char*> envp;
  for (auto& s : env)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=AcceptChurn.DISABLED_Dialler";
  std::string also = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {exe.data(), filter.data(), also.data(), nullptr};
  auto err = (dir / ("dialler-" + std::to_string(index) + ".err")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (::posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the acceptor saw: each handed-over connection's close, keyed by the reason's text.
struct Seen {
  std::mutex mutex;
  std::map<std::string, CloseReason> closes;
  std::size_t handed_over = 0;
};

TEST(AcceptChurn, EveryCompletedHandshakeReachesTheAcceptorAndReportsItsClose) {
  const Churn shape = churn_shape();
  Pool pool(4);
  auto acceptor = testing::bind_loopback(pool, kAcceptorKey, {text(kAlpn)}, patient_config());
  auto seen = std::make_shared<Seen>();
  asio::co_spawn(pool.ex(),
                 testing::accept_each(acceptor,
                                      [seen](Connection c) -> asio::awaitable<void> {
                                        {
                                          std::lock_guard lock(seen->mutex);
                                          ++seen->handed_over;
                                        }
                                        auto why = co_await c.closed();
                                        std::lock_guard lock(seen->mutex);
                                        seen->closes.emplace(
                                            std::string(why.reason.begin(), why.reason.end()), why);
                                      }),
                 asio::detached);

  const auto dir =
      std::filesystem::temp_directory_path() / ("qel-accept-churn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto to = to_string(acceptor.local_addrs().at(0));
  std::vector<Child> children;
  for (int p = 0; p < shape.processes; ++p)
    children.push_back(spawn_dialler(dir, to, p, shape));

  std::set<std::string> dialled;
  std::map<std::string, int> failures;
  for (std::size_t p = 0; p < children.size(); ++p) {
    ASSERT_NE(children[p].pid, -1) << "cannot start dialler " << p;
    int status = 0;
    ::waitpid(children[p].pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "dialler " << p << ":\n"
        << read_all(dir / ("dialler-" + std::to_string(p) + ".err"));
    std::ifstream in(children[p].out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("ok "))
        dialled.insert(line.substr(3));
      else
        ++failures[line];
    }
  }
  std::filesystem::remove_all(dir);

  // A dial completes on the dialler's side before the acceptor has its Finished; when that packet
  // is lost and the close follows, the acceptor's handshake never completes and it gives the
  // attempt up (counted, and not its business). Every other completed dial must reach the
  // acceptor, which has its close once it took the connection from the queue and heard it.
  const auto accounted = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->closes.size() + detail::handshakes_given_up(acceptor) >= dialled.size();
  };
  const bool all_accounted = qel::testing::eventually(accounted, 120s, 5ms);
  const auto given_up = detail::handshakes_given_up(acceptor);
  std::lock_guard lock(seen->mutex);
  std::vector<std::string> missing;
  for (const auto& tag : dialled) {
    if (!seen->closes.contains(tag))
      missing.push_back(tag);
  }
  RecordProperty("completed_dials", static_cast<int>(dialled.size()));
  RecordProperty("acceptor_gave_up", static_cast<int>(given_up));
  RecordProperty("missing", static_cast<int>(missing.size()));
  std::string failure_text;
  for (const auto& [what, n] : failures)
    failure_text += "\n  " + std::to_string(n) + " x " + what;
  // When the acceptor lags far enough for the queue to fill, its bound holds new clients back
  // and some dials time out: that is the bound at work, not a loss. Most must still complete for
  // the count to mean anything.
  EXPECT_GE(dialled.size(), static_cast<std::size_t>(shape.total() / 2))
      << "of " << shape.total() << " dials, these failed:" << failure_text;
  EXPECT_TRUE(all_accounted) << seen->closes.size() << " closes heard and " << given_up
                             << " handshakes given up for " << dialled.size() << " dials, "
                             << seen->handed_over << " connections handed over";
  EXPECT_LE(missing.size(), given_up)
      << "completed dials the acceptor never had, e.g. " << (missing.empty() ? "" : missing.front())
      << "; of " << dialled.size();
  // Every connection handed over closed with the dialler's own code and reason.
  for (const auto& [tag, why] : seen->closes) {
    EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed) << tag << ": " << why.debug();
    EXPECT_EQ(why.code, kCloseCode) << tag << ": " << why.debug();
  }
  EXPECT_EQ(seen->closes.size(), seen->handed_over);
}

}  // namespace
}  // namespace qel::transport
