#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "qel/runtime/detail/task.hpp"
#include "qel/runtime/detail/wait_queue.hpp"
#include "qel/runtime/runtime.hpp"
#include "qel/runtime/task_error.hpp"

namespace qel::runtime {

// A set of tasks of one result type whose outcomes are taken in the order in
// which the tasks finish. Releasing the set aborts every task still in it
// (without waiting for them). Not for concurrent use by several owners: one
// coroutine owns the set.
template <class T>
class JoinSet {
 public:
  // Spawns on the runtime whose worker thread constructs the set.
  JoinSet() : JoinSet(Handle::current()) {}
  explicit JoinSet(Handle handle) : handle_(std::move(handle)), state_(std::make_shared<State>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      handle_ = std::move(other.handle_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  AbortHandle spawn(asio::awaitable<T> task) {
    JoinHandle<T> h = handle_.spawn(std::move(task));
    auto st = h.st_;
    std::uint64_t key;
    {
      std::lock_guard lock(state_->queue.mutex());
      key = state_->next_key++;
      state_->tasks.emplace(key, st);
    }
    st->when_finished([weak = std::weak_ptr<State>(state_), key] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->queue.mutex());
        if (s->tasks.contains(key)) {
          s->ready.push_back(key);
          s->queue.wake_one_locked();
        }
      }
    });
    return h.abort_handle();
  }

  // Tasks spawned and not yet taken by join_next, finished or not.
  std::size_t size() const {
    if (!state_) {
      return 0;
    }
    std::lock_guard lock(state_->queue.mutex());
    return state_->tasks.size();
  }
  bool empty() const { return size() == 0; }

  // The outcome of the next task to finish; nullopt when the set is empty.
  asio::awaitable<std::optional<std::expected<T, TaskError>>> join_next() {
    auto s = state_;
    for (;;) {
      co_await s->queue.wait_until([&s] { return !s->ready.empty() || s->tasks.empty(); });
      std::lock_guard lock(s->queue.mutex());
      if (!s->ready.empty()) {
        const std::uint64_t key = s->ready.front();
        s->ready.pop_front();
        auto it = s->tasks.find(key);
        auto st = std::move(it->second);
        s->tasks.erase(it);
        std::lock_guard task_lock(st->waiters.mutex());
        co_return st->take_locked();
      }
      if (s->tasks.empty()) {
        co_return std::nullopt;
      }
    }
  }

  // Aborts every task still in the set; their outcomes (mostly Cancelled)
  // can still be joined.
  void abort_all() {
    if (!state_) {
      return;
    }
    std::map<std::uint64_t, std::shared_ptr<detail::TaskState<T>>> tasks;
    {
      std::lock_guard lock(state_->queue.mutex());
      tasks = state_->tasks;
    }
    for (auto& [key, st] : tasks) {
      st->abort();
    }
  }

 private:
  struct State {
    detail::WaitQueue queue;  // its mutex guards the fields below
    std::uint64_t next_key = 1;
    std::map<std::uint64_t, std::shared_ptr<detail::TaskState<T>>> tasks;
    std::deque<std::uint64_t> ready;
  };

  Handle handle_;
  std::shared_ptr<State> state_;
};

}  // namespace qel::runtime
