#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qel/runtime/detail/task.hpp"
#include "qel/runtime/task_error.hpp"

namespace qel::runtime {

using Duration = std::chrono::steady_clock::duration;

// Suspends the calling coroutine for `d` (at once for d <= 0, still a
// suspension point). Cancellation ends the sleep with operation_aborted.
asio::awaitable<void> sleep(Duration d);

namespace detail {

template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> op,
                               std::shared_ptr<std::optional<Stored<T>>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out->emplace();
  } else {
    out->emplace(co_await std::move(op));
  }
}

}  // namespace detail

// The one helper for time limits. Races `op` against a timer of `limit`:
// whichever finishes first cancels the other, and the loser has fully
// finished (its frame unwound) before with_timeout returns.
// - op finishes first: its value, or its exception rethrown;
// - the timer fires first: Elapsed (op was cancelled; an op that ignores the
//   cancellation is still waited for, and its late value is dropped);
// - the caller is cancelled: both are cancelled, and operation_aborted is
//   thrown unless op still delivered a value.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> with_timeout(Duration limit, asio::awaitable<T> op) {
  // A strand over the caller's executor keeps the two racers and the
  // cancellations they send each other serialised, whatever the caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto out = std::make_shared<std::optional<detail::Stored<T>>>();
  asio::steady_timer timer(strand, limit);
  auto [order, op_error, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          [&](auto token) {
            return asio::co_spawn(strand, detail::run_into<T>(std::move(op), out), token);
          },
          [&](auto token) { return timer.async_wait(token); })
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) {
      std::rethrow_exception(op_error);
    }
  } else if (!timer_ec) {
    co_return std::unexpected(Elapsed{});
  } else if (!*out) {
    // The timer was cancelled from outside: the caller itself is cancelled.
    throw std::system_error(asio::error::operation_aborted, "with_timeout cancelled");
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, Elapsed>{};
  } else {
    co_return std::move(**out);
  }
}

}  // namespace qel::runtime
