#pragma once

// The asynchronous runtime every networked part of qel runs on: a pool of
// named worker threads driving one asio::io_context, with tasks that can be
// spawned, joined and aborted.
//
// Cancellation and shutdown contract
// ----------------------------------
// * Every asynchronous operation in the system is an asio asynchronous
//   operation (async_initiate or co_spawn based) that honours its associated
//   cancellation slot: a terminal or partial cancellation completes it
//   promptly with asio::error::operation_aborted. An operation never keeps a
//   completion handler beyond the lifetime of the object that owns it: when
//   the owner (socket, endpoint, stream, ...) is closed or destroyed, its
//   pending operations complete with operation_aborted, or their handlers are
//   destroyed uncalled.
// * Each task runs on a strand of its own. AbortHandle::abort() /
//   JoinHandle::abort() emit a terminal cancellation into the task's
//   cancellation slot on that strand; the task stops at its current or next
//   suspension point and its JoinHandle reports TaskError::Cancelled. Aborting
//   a finished task does nothing; aborting is safe from any thread.
// * At a suspension point a cancelled coroutine sees
//   std::system_error(asio::error::operation_aborted) thrown by co_await.
//   Let it propagate. Catch it only to release what the coroutine holds, and
//   rethrow: a task that swallows it keeps running until it finishes on its
//   own, and a cancelled coroutine's further co_awaits throw again anyway.
// * Runtime::shutdown() (also run by ~Runtime):
//   1. refuses new tasks (a task spawned from now on finishes at once as
//      Cancelled without running) and aborts every live task;
//   2. keeps the workers running until every task has unwound, for at most
//      RuntimeConfig::shutdown_grace; past that it stops anyway and says so
//      once on standard error;
//   3. stops the io_context and joins every worker thread;
//   4. destroys every handler still queued or parked in the io_context
//      (a task destroyed this way reports Cancelled).
//   I/O objects created on the runtime's executor (timers, sockets, transport
//   endpoints and streams) may outlive the Runtime: the executor shares
//   ownership of the io_context, which is freed with the last of them.
//   Their later operations never run; start none after shutdown.
//   shutdown() must not be called from one of the runtime's own workers
//   (that is a programming error and terminates with a message); it never
//   hangs beyond the grace period.
// * block_on() from a plain thread runs the awaitable as a task and waits for
//   it; the awaitable's exception is rethrown to the caller, and a task
//   cancelled by a concurrent shutdown throws
//   std::system_error(asio::error::operation_aborted). Calling it from a
//   worker of the same runtime is a programming error (terminates with a
//   message).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "qel/runtime/detail/task.hpp"
#include "qel/runtime/task_error.hpp"

namespace qel::runtime {

struct RuntimeConfig {
  // 0 means one per hardware thread (at least one).
  std::size_t workers = 0;
  // Given to every worker thread; Linux keeps the first 15 bytes.
  std::string thread_name = "qel-runtime";
  // How long shutdown waits for aborted tasks to unwind before it stops the
  // workers regardless.
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(5);
};

// Aborts one task from any thread. Copyable; does not keep the task alive.
class AbortHandle {
 public:
  AbortHandle() = default;
  void abort() const {
    if (task_) {
      task_->abort();
    }
  }
  bool is_finished() const { return !task_ || task_->is_finished(); }

 private:
  template <class>
  friend class JoinHandle;
  explicit AbortHandle(std::shared_ptr<detail::TaskBase> t) : task_(std::move(t)) {}
  std::shared_ptr<detail::TaskBase> task_;
};

// The one owner of a task's outcome. Dropping it detaches the task (the task
// keeps running); it does not abort it.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  void abort() const {
    if (st_) {
      st_->abort();
    }
  }
  bool is_finished() const { return !st_ || st_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }

  // Waits for the task's outcome. Cancelling the joiner stops the wait (it
  // throws operation_aborted) and leaves the task running. The outcome can
  // be taken once; a second join reports Cancelled.
  asio::awaitable<std::expected<T, TaskError>> join() {
    auto st = st_;
    if (!st) {
      co_return std::unexpected(TaskError::cancelled());
    }
    co_await st->waiters.wait_until([&st] { return st->finished; });
    std::lock_guard lock(st->waiters.mutex());
    co_return st->take_locked();
  }

  // Blocks the calling plain thread until the task has finished. From a
  // worker of the task's own runtime it is a programming error (terminates
  // with a message) unless the task has already finished.
  std::expected<T, TaskError> join_blocking() {
    if (!st_) {
      return std::unexpected(TaskError::cancelled());
    }
    st_->wait_blocking();
    std::lock_guard lock(st_->waiters.mutex());
    return st_->take_locked();
  }

 private:
  friend class Handle;
  friend class Runtime;
  template <class>
  friend class JoinSet;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Spawns onto a runtime from any thread, inside or outside it. Copyable.
// After the runtime has shut down, spawned tasks finish at once as Cancelled.
class Handle {
 public:
  // The runtime whose worker thread calls this; terminates with a message on
  // any other thread. Code that spawns "on whichever runtime calls it" uses
  // this.
  static Handle current();
  static std::optional<Handle> try_current();

  asio::any_io_executor executor() const { return detail::core_executor(core_); }

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) const {
    return JoinHandle<T>(detail::spawn_on(core_, std::move(task)));
  }

 private:
  friend class Runtime;
  explicit Handle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

class Runtime {
 public:
  // Starts the worker threads; throws std::system_error when a thread
  // cannot start. build() reports the same as a value.
  explicit Runtime(RuntimeConfig config = {});
  static std::expected<Runtime, RuntimeError> build(RuntimeConfig config = {});
  ~Runtime();
  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Plain executor of the io_context, for I/O objects and co_spawn; tasks
  // spawned with spawn() get a strand over it.
  asio::any_io_executor executor() const { return detail::core_executor(core_); }
  Handle handle() const { return Handle(core_); }
  std::size_t worker_count() const noexcept;
  // Tasks spawned and not yet finished (read-only).
  std::size_t live_task_count() const;

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) const {
    return handle().spawn(std::move(task));
  }

  template <class T>
  T block_on(asio::awaitable<T> task) const {
    if (core_ && detail::is_worker_of(*core_)) {
      detail::misuse("Runtime::block_on called from one of the runtime's own worker threads");
    }
    auto st = detail::spawn_on(core_, std::move(task));
    st->wait_blocking();
    std::lock_guard lock(st->waiters.mutex());
    if (st->exception) {
      std::rethrow_exception(st->exception);
    }
    auto out = st->take_locked();
    if (!out) {
      throw std::system_error(asio::error::operation_aborted, "task cancelled by shutdown");
    }
    if constexpr (!std::is_void_v<T>) {
      return std::move(*out);
    }
  }

  // See the contract above. Idempotent.
  void shutdown();

 private:
  std::shared_ptr<detail::Core> core_;
};

// Spawns on the runtime whose worker thread calls it (see Handle::current).
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  return Handle::current().spawn(std::move(task));
}

}  // namespace qel::runtime
