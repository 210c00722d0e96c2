#pragma once

// A thread-safe wake-up primitive for coroutines, and the per-execution-context registry that lets
// transport state outlive its io_context safely.
//
// Transport state (pipes, QUIC connections) is touched from any thread under its own mutex and
// completes waiting coroutines by posting to their executors. Pending operations are kept outside
// asio's own queues, so when the execution context shuts down (runtime teardown) nobody but us
// knows about them: every Waiter and every endpoint registers with the context's HookRegistry,
// whose service's shutdown() drops pending handlers and closes sockets before the context's
// scheduler goes away. After that, releasing handles never touches asio again.

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace qel::transport::detail {

// Something that must let go of asio objects when its execution context shuts down.
class ShutdownHook {
 public:
  virtual ~ShutdownHook() = default;
  virtual void context_shutdown() = 0;
};

// Shared between the context's service and every registered hook; outlives both.
class HookRegistry {
 public:
  // Registers `hook` (by weak reference). Returns false if the context already shut down.
  bool add(const void* key, std::weak_ptr<ShutdownHook> hook);
  void remove(const void* key);
  bool dead() const;
  // Called once by the service: marks the registry dead and runs every live hook.
  void shutdown_all();

 private:
  mutable std::mutex m_;
  bool dead_ = false;
  std::unordered_map<const void*, std::weak_ptr<ShutdownHook>> hooks_;
};

// The registry of an execution context (created on first use).
std::shared_ptr<HookRegistry> registry_of(asio::execution_context& ctx);

template <class Executor>
std::shared_ptr<HookRegistry> registry_of_executor(const Executor& ex) {
  return registry_of(asio::query(ex, asio::execution::context));
}

// Waiters of one piece of state. async_wait completes with no error when notify() is called (or was
// called since the last wait: one pending wake-up is kept), or with operation_aborted when the
// operation's cancellation slot fires. Several coroutines may wait at once; notify wakes all.
// Callers re-check their condition after every wake-up.
class Waiter : public ShutdownHook, public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  ~Waiter() override;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void notify();
  void context_shutdown() override;

  template <class Token = const asio::use_awaitable_t<>&>
  auto async_wait(Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [self = shared_from_this()](auto handler) { self->arm(std::move(handler)); }, token);
  }

 private:
  struct Op {
    virtual ~Op() = default;
    virtual void complete(std::error_code ec) = 0;
  };
  template <class Handler>
  struct OpImpl final : Op {
    explicit OpImpl(Handler&& h) : handler(std::move(h)) {}
    void complete(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    }
    Handler handler;
  };
  struct CancelFn {
    std::weak_ptr<Waiter> waiter;
    std::uint64_t op_id;
    void operator()(asio::cancellation_type) const {
      if (auto w = waiter.lock())
        w->cancel(op_id);
    }
  };

  template <class Handler>
  void arm(Handler handler) {
    auto registry = registry_of_executor(asio::get_associated_executor(handler));
    std::unique_ptr<Op> immediate;
    std::unique_ptr<Op> dropped;
    {
      std::lock_guard lock(m_);
      if (registry != registry_) {
        if (registry_)
          registry_->remove(this);
        registry_ = registry;
        if (!registry_->add(this, weak_from_this()))
          registry_.reset();
      }
      if (!registry_) {
        // The context is shutting down: nobody will ever run this handler.
        dropped = std::make_unique<OpImpl<Handler>>(std::move(handler));
      } else if (permit_) {
        permit_ = false;
        immediate = std::make_unique<OpImpl<Handler>>(std::move(handler));
      } else {
        auto id = ++next_id_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.template emplace<CancelFn>(CancelFn{weak_from_this(), id});
        ops_.emplace_back(id, std::make_unique<OpImpl<Handler>>(std::move(handler)));
      }
    }
    if (immediate)
      immediate->complete({});
  }
  void cancel(std::uint64_t op_id);

  std::mutex m_;
  bool permit_ = false;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<Op>>> ops_;
  std::shared_ptr<HookRegistry> registry_;
};

// Waits on `w`. A cancelled caller sees std::system_error(operation_aborted) thrown here, the
// way every asio operation awaited with use_awaitable reports it.
inline asio::awaitable<void> wait_on(std::shared_ptr<Waiter> w) {
  co_await w->async_wait(asio::use_awaitable);
}

}  // namespace qel::transport::detail
