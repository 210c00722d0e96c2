#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace qel::runtime::detail {

// Coroutines parked until another thread wakes them. The queue's mutex also
// guards whatever condition the owner waits on (a permit, a finished flag),
// so a check and a park happen atomically with respect to a wake.
//
// A parked coroutine is resumed on its own executor, never inline in the
// waker; a cancelled one is resumed with operation_aborted.
class WaitQueue {
 public:
  WaitQueue() : state_(std::make_shared<State>()) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  std::mutex& mutex() const noexcept { return state_->mu; }

  // Completes at once when `ready()` (run under the mutex) gives true;
  // otherwise parks until woken. Throws system_error(operation_aborted)
  // when the waiting coroutine is cancelled while parked.
  template <class Ready>
  asio::awaitable<void> wait_until(Ready ready) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
        [this, &ready](auto handler) { this->initiate(std::move(handler), ready); },
        asio::use_awaitable);
  }

  // Both require the caller to hold mutex(). Return whether anyone was woken.
  bool wake_one_locked() {
    auto it = state_->waiters.begin();
    if (it == state_->waiters.end()) {
      return false;
    }
    auto waiter = std::move(it->second);
    state_->waiters.erase(it);
    waiter->complete({});
    return true;
  }
  void wake_all_locked() {
    auto waiters = std::move(state_->waiters);
    state_->waiters.clear();
    for (auto& [id, waiter] : waiters) {
      waiter->complete({});
    }
  }

  bool has_waiters_locked() const noexcept { return !state_->waiters.empty(); }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void complete(std::error_code ec) override {
      asio::post(work, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    // Keeps the waiter's context from running out of work while it is parked.
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };

  struct State {
    std::mutex mu;
    std::uint64_t next_id = 1;
    // Ordered by arrival, so wake_one wakes the longest waiter first.
    std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters;
  };

  // Installed in the parked coroutine's cancellation slot. It names the
  // waiter by id, not by pointer: the waiter may already have been woken and
  // freed by the time the cancellation arrives.
  struct CancelWaiter {
    std::weak_ptr<State> state;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) const {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none) {
        return;
      }
      auto s = state.lock();
      if (!s) {
        return;
      }
      std::unique_ptr<Waiter> waiter;
      {
        std::lock_guard lock(s->mu);
        auto it = s->waiters.find(id);
        if (it == s->waiters.end()) {
          return;
        }
        waiter = std::move(it->second);
        s->waiters.erase(it);
      }
      waiter->complete(asio::error::operation_aborted);
    }
  };

  template <class Handler, class Ready>
  void initiate(Handler handler, Ready& ready) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state_->mu);
    if (ready()) {
      lock.unlock();
      WaiterFor<Handler>(std::move(handler)).complete({});
      return;
    }
    const std::uint64_t id = state_->next_id++;
    if (slot.is_connected()) {
      slot.template emplace<CancelWaiter>(CancelWaiter{state_, id});
    }
    state_->waiters.emplace(id, std::make_unique<WaiterFor<Handler>>(std::move(handler)));
  }

  std::shared_ptr<State> state_;
};

}  // namespace qel::runtime::detail
