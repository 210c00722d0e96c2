#include "qel/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "qel/runtime/detail/keep_alive_executor.hpp"

namespace qel::runtime {
namespace detail {

namespace {

// io_context::shutdown() is protected; the runtime needs it to destroy the
// queued handlers (and with them parked coroutine frames) while I/O objects
// made on the context may still be alive.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void destroy_handlers() { shutdown(); }
};

thread_local Core* t_current = nullptr;

}  // namespace

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(RuntimeConfig cfg) : config(std::move(cfg)), work(ctx.get_executor()) {}

  ~Core() {
    // Only reached after shutdown() (the Runtime always runs it) or when
    // start() failed part-way; either way no worker is left.
    stop_and_join();
  }

  // Returns once every worker has taken its name, so that the runtime's
  // threads are recognisable as soon as it exists.
  void start(std::size_t n) {
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([this] { worker_main(); });
    }
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return named == n; });
  }

  void worker_main() {
    const std::string name = config.thread_name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    t_current = this;
    {
      std::lock_guard lock(mu);
      ++named;
    }
    idle.notify_all();
    for (;;) {
      try {
        ctx.run();
        break;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "RUNTIME_HANDLER_THREW: %s: %s\n", config.thread_name.c_str(),
                     e.what());
      } catch (...) {
        std::fprintf(stderr, "RUNTIME_HANDLER_THREW: %s: unknown exception\n",
                     config.thread_name.c_str());
      }
    }
    t_current = nullptr;
  }

  void stop_and_join() {
    work.reset();
    ctx.stop();
    for (auto& t : threads) {
      if (t.joinable()) {
        t.join();
      }
    }
    threads.clear();
  }

  void shutdown() {
    if (t_current == this) {
      misuse("Runtime shut down from one of its own worker threads");
    }
    std::vector<std::shared_ptr<TaskBase>> alive;
    {
      std::lock_guard lock(mu);
      if (closing) {
        return;
      }
      closing = true;
      for (auto& [id, weak] : live) {
        if (auto t = weak.lock()) {
          alive.push_back(std::move(t));
        }
      }
    }
    for (auto& t : alive) {
      t->abort();
    }
    alive.clear();
    {
      std::unique_lock lock(mu);
      if (!idle.wait_for(lock, config.shutdown_grace, [this] { return live.empty(); })) {
        std::fprintf(stderr,
                     "RUNTIME_SHUTDOWN_STUCK: %s: %zu task(s) still running after the grace "
                     "period; stopping anyway\n",
                     config.thread_name.c_str(), live.size());
      }
    }
    stop_and_join();
    ctx.destroy_handlers();
  }

  RuntimeConfig config;
  Context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  std::mutex mu;
  std::condition_variable idle;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskBase>> live;
  std::uint64_t next_id = 1;
  std::size_t named = 0;
  bool closing = false;
};

std::shared_ptr<Core> current_core() noexcept {
  return t_current ? t_current->shared_from_this() : nullptr;
}

bool is_worker_of(const Core& core) noexcept {
  return t_current == &core;
}

asio::any_io_executor core_executor(const std::shared_ptr<Core>& core) {
  if (!core) {
    return {};
  }
  return KeepAliveExecutor<asio::io_context::executor_type>(core->ctx.get_executor(), core);
}

bool register_task(Core& core, const std::shared_ptr<TaskBase>& task) {
  // Under the lock, so that a shutdown sees either none of this or all of it:
  // the strand exists before the task is visible in `live` (a shutdown that
  // walks `live` aborts the task through it from another thread), and making
  // a strand, which may add a service to the context, never overlaps the
  // shutdown's teardown of those services.
  std::lock_guard lock(core.mu);
  if (core.closing) {
    return false;
  }
  task->strand.emplace(asio::make_strand(core_executor(core.shared_from_this())));
  task->id = core.next_id++;
  core.live.emplace(task->id, task);
  return true;
}

void unregister_task(Core& core, std::uint64_t id) noexcept {
  std::lock_guard lock(core.mu);
  core.live.erase(id);
  if (core.live.empty()) {
    core.idle.notify_all();
  }
}

void misuse(const char* what) noexcept {
  std::fprintf(stderr, "qel runtime misuse: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

TaskError error_from(const std::exception_ptr& e, bool abort_requested) {
  if (!e) {
    return TaskError::cancelled();
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (abort_requested && err.code() == asio::error::operation_aborted) {
      return TaskError::cancelled();
    }
    return TaskError::panicked(err.what());
  } catch (const std::exception& err) {
    return TaskError::panicked(err.what());
  } catch (...) {
    return TaskError::panicked("unknown exception");
  }
}

}  // namespace detail

Runtime::Runtime(RuntimeConfig config) {
  std::size_t n = config.workers;
  if (n == 0) {
    n = std::max(1u, std::thread::hardware_concurrency());
  }
  auto core = std::make_shared<detail::Core>(std::move(config));
  core->start(n);  // on failure ~Core joins the threads already started
  core_ = std::move(core);
}

std::expected<Runtime, RuntimeError> Runtime::build(RuntimeConfig config) {
  try {
    return Runtime(std::move(config));
  } catch (const std::system_error& e) {
    return std::unexpected(RuntimeError{e.what()});
  }
}

Runtime::~Runtime() {
  shutdown();
}

Runtime::Runtime(Runtime&&) noexcept = default;

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}

std::size_t Runtime::worker_count() const noexcept {
  return core_ ? core_->threads.size() : 0;
}

std::size_t Runtime::live_task_count() const {
  if (!core_) {
    return 0;
  }
  std::lock_guard lock(core_->mu);
  return core_->live.size();
}

void Runtime::shutdown() {
  if (core_) {
    core_->shutdown();
  }
}

Handle Handle::current() {
  auto core = detail::current_core();
  if (!core) {
    detail::misuse("Handle::current called outside a runtime worker thread");
  }
  return Handle(std::move(core));
}

std::optional<Handle> Handle::try_current() {
  auto core = detail::current_core();
  if (!core) {
    return std::nullopt;
  }
  return Handle(std::move(core));
}

}  // namespace qel::runtime
