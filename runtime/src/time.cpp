/*
 * Suspends the calling coroutine for a duration on a steady timer bound to its executor.
 */
#include "qel/runtime/time.hpp"

namespace qel::runtime {

asio::awaitable<void> sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qel::runtime
