#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "qel/runtime/detail/wait_queue.hpp"
#include "qel/runtime/task_error.hpp"

namespace qel::runtime::detail {

class Core;
struct TaskBase;

// Core operations, defined in runtime.cpp.
std::shared_ptr<Core> current_core() noexcept;
bool is_worker_of(const Core& core) noexcept;
asio::any_io_executor core_executor(const std::shared_ptr<Core>& core);
// Adds a task to the registry of live tasks and gives it an id and strand;
// false when the runtime is shutting down (the task must not start).
bool register_task(Core& core, const std::shared_ptr<TaskBase>& task);
void unregister_task(Core& core, std::uint64_t id) noexcept;
[[noreturn]] void misuse(const char* what) noexcept;
TaskError error_from(const std::exception_ptr& e, bool abort_requested);

// What a task shares with its handles, its set and the runtime's registry.
// The strand serialises the task's coroutine with every cancellation emitted
// into it: asio's cancellation signals are not thread-safe.
struct TaskBase : std::enable_shared_from_this<TaskBase> {
  explicit TaskBase(std::shared_ptr<Core> c) : core(std::move(c)) {}
  virtual ~TaskBase() = default;

  std::shared_ptr<Core> core;
  std::uint64_t id = 0;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::cancellation_signal signal;  // touched only on `strand`

  // Guarded by waiters.mutex().
  WaitQueue waiters;
  bool finished = false;
  bool abort_requested = false;
  std::exception_ptr exception;
  std::vector<std::function<void()>> on_finish;
  std::condition_variable finished_cv;

  void abort() {
    {
      std::lock_guard lock(waiters.mutex());
      if (finished || abort_requested) {
        return;
      }
      abort_requested = true;
    }
    if (strand) {
      asio::post(*strand, [self = shared_from_this()] {
        {
          std::lock_guard lock(self->waiters.mutex());
          if (self->finished) {
            return;
          }
        }
        self->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  bool is_finished() const {
    std::lock_guard lock(waiters.mutex());
    return finished;
  }

  // Runs `fn` once the task has finished (at once when it already has), on
  // whichever thread finishes it.
  void when_finished(std::function<void()> fn) {
    {
      std::lock_guard lock(waiters.mutex());
      if (!finished) {
        on_finish.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  void wait_blocking() {
    std::unique_lock lock(waiters.mutex());
    if (!finished && core && is_worker_of(*core)) {
      // The task may need this very thread to finish.
      misuse("blocking wait on a task from one of its runtime's own worker threads");
    }
    finished_cv.wait(lock, [this] { return finished; });
  }

 protected:
  // `store` writes the outcome under the lock; then everyone waiting hears.
  template <class Store>
  void finish_with(Store store) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(waiters.mutex());
      if (finished) {
        return;
      }
      store();
      finished = true;
      callbacks = std::move(on_finish);
      waiters.wake_all_locked();
      finished_cv.notify_all();
    }
    for (auto& fn : callbacks) {
      fn();
    }
    if (id != 0) {
      unregister_task(*core, id);
    }
  }
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskState final : TaskBase {
  using TaskBase::TaskBase;

  std::optional<Stored<T>> value;  // set by the coroutine, read at finish
  std::optional<std::expected<T, TaskError>> result;

  void finish_cancelled() {
    finish_with([this] { result.emplace(std::unexpected(TaskError::cancelled())); });
  }

  void finish_from(std::exception_ptr e) {
    finish_with([this, &e] {
      if (!e && value) {
        if constexpr (std::is_void_v<T>) {
          result.emplace();
        } else {
          result.emplace(std::move(*value));
        }
        value.reset();
      } else {
        exception = e;
        result.emplace(std::unexpected(error_from(e, abort_requested)));
      }
    });
  }

  // Moves the outcome out; a second take reports the task as cancelled.
  std::expected<T, TaskError> take_locked() {
    if (!result) {
      return std::unexpected(TaskError::cancelled());
    }
    auto out = std::move(*result);
    result.reset();
    result.emplace(std::unexpected(TaskError::cancelled()));
    return out;
  }
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, std::shared_ptr<TaskState<T>> st) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    st->value.emplace();
  } else {
    st->value.emplace(co_await std::move(body));
  }
}

// co_spawn's completion handler. When the io_context is torn down with the
// task still parked, the handler is destroyed without being called; the task
// then counts as cancelled.
template <class T>
struct TaskCompletion {
  std::shared_ptr<TaskState<T>> st;

  explicit TaskCompletion(std::shared_ptr<TaskState<T>> s) : st(std::move(s)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  TaskCompletion(const TaskCompletion&) = delete;
  ~TaskCompletion() {
    if (st) {
      st->finish_cancelled();
    }
  }
  void operator()(std::exception_ptr e) {
    auto s = std::move(st);
    s->finish_from(std::move(e));
  }
};

// Starts the task on its strand, so that installing its cancellation slot
// is serialised with an abort that races the start.
template <class T>
struct TaskStarter {
  std::shared_ptr<TaskState<T>> st;
  asio::awaitable<T> body;

  TaskStarter(std::shared_ptr<TaskState<T>> s, asio::awaitable<T> b)
      : st(std::move(s)), body(std::move(b)) {}
  TaskStarter(TaskStarter&&) noexcept = default;
  TaskStarter& operator=(TaskStarter&&) = delete;
  TaskStarter(const TaskStarter&) = delete;
  ~TaskStarter() {
    if (st) {
      st->finish_cancelled();
    }
  }
  void operator()() {
    auto s = std::move(st);
    bool aborted;
    {
      std::lock_guard lock(s->waiters.mutex());
      aborted = s->abort_requested;
    }
    if (aborted) {
      s->finish_cancelled();
      return;
    }
    auto& slot_owner = s->signal;
    auto strand = *s->strand;
    asio::co_spawn(strand, run_task<T>(std::move(body), s),
                   asio::bind_cancellation_slot(slot_owner.slot(), TaskCompletion<T>(s)));
  }
};

template <class T>
std::shared_ptr<TaskState<T>> spawn_on(const std::shared_ptr<Core>& core, asio::awaitable<T> body) {
  auto st = std::make_shared<TaskState<T>>(core);
  if (!core || !register_task(*core, st)) {
    st->finish_cancelled();
    return st;
  }
  asio::post(*st->strand, TaskStarter<T>(st, std::move(body)));
  return st;
}

}  // namespace qel::runtime::detail
