#include "qel/runtime/notify.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

namespace qel::runtime {

void Notify::notify_one() {
  std::lock_guard lock(queue_.mutex());
  if (!queue_.wake_one_locked()) {
    permit_ = true;
  }
}

asio::awaitable<void> Notify::notified() {
  co_await queue_.wait_until([this] { return std::exchange(permit_, false); });
  // Woken and cancelled at about the same time: hand the wake-up on rather
  // than swallow it in a coroutine that is about to unwind.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    notify_one();
    throw std::system_error(asio::error::operation_aborted, "notified");
  }
}

}  // namespace qel::runtime
