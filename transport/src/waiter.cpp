/*
 * Ties waiting operations to an asio execution context's life. Each context gets one shared
 * HookRegistry through a service whose shutdown calls context_shutdown on every hook still alive
 * and marks the registry dead, so later adds fail. A Waiter holds pending operations: notify
 * completes them all or, if none wait, leaves a permit; cancel aborts one by id; context_shutdown
 * destroys them without running and drops the registry; the destructor removes the Waiter from its
 * registry by its own address.
 */
#include "detail/waiter.hpp"

namespace qel::transport::detail {

// A weak_ptr, so the registry never keeps a hook alive; adding an existing key replaces its entry.
// False after shutdown, when no context_shutdown call would come.
bool HookRegistry::add(const void* key, std::weak_ptr<ShutdownHook> hook) {
  std::lock_guard lock(m_);
  if (dead_)
    return false;
  hooks_[key] = std::move(hook);
  return true;
}

void HookRegistry::remove(const void* key) {
  std::lock_guard lock(m_);
  hooks_.erase(key);
}

bool HookRegistry::dead() const {
  std::lock_guard lock(m_);
  return dead_;
}

void HookRegistry::shutdown_all() {
  std::vector<std::shared_ptr<ShutdownHook>> live;
  {
    std::lock_guard lock(m_);
    dead_ = true;
    // Hooks already destroyed are skipped; the map is emptied either way.
    for (auto& [key, weak] : hooks_) {
      if (auto h = weak.lock())
        live.push_back(std::move(h));
    }
    hooks_.clear();
  }
  // Hooks run outside the lock: dropping handlers destroys coroutine frames, whose destructors may
  // release other registered state.
  for (auto& h : live)
    h->context_shutdown();
  live.clear();
}

namespace {

class HookService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit HookService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry(std::make_shared<HookRegistry>()) {}
  void shutdown() override { registry->shutdown_all(); }
  std::shared_ptr<HookRegistry> registry;
};

asio::execution_context::id HookService::id;

}  // namespace

std::shared_ptr<HookRegistry> registry_of(asio::execution_context& ctx) {
  return asio::use_service<HookService>(ctx).registry;
}

Waiter::~Waiter() {
  if (registry_)
    registry_->remove(this);
}

void Waiter::notify() {
  // permit_ remembers a notify that came while nothing waited. Handlers run after the lock is
  // released, so they may call back into this Waiter.
  std::vector<std::pair<std::uint64_t, std::unique_ptr<Op>>> ops;
  {
    std::lock_guard lock(m_);
    if (ops_.empty()) {
      permit_ = true;
      return;
    }
    ops.swap(ops_);
  }
  for (auto& [id, op] : ops)
    op->complete({});
}

void Waiter::cancel(std::uint64_t op_id) {
  // An unknown or already completed id does nothing.
  std::unique_ptr<Op> op;
  {
    std::lock_guard lock(m_);
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if (it->first == op_id) {
        op = std::move(it->second);
        ops_.erase(it);
        break;
      }
    }
  }
  if (op)
    op->complete(asio::error::operation_aborted);
}

void Waiter::context_shutdown() {
  std::vector<std::pair<std::uint64_t, std::unique_ptr<Op>>> ops;
  {
    std::lock_guard lock(m_);
    ops.swap(ops_);
    registry_.reset();
  }
  // Destroyed without running: the context that would run them is going away.
  ops.clear();
}

}  // namespace qel::transport::detail
