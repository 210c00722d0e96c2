#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

namespace qel::runtime::detail {

// An executor that also shares ownership of the runtime's core. I/O objects
// (sockets, timers) keep a copy of their executor, so an object created on the
// runtime keeps the io_context's services alive until the object itself is
// gone, even when it outlives the Runtime value that made it.
template <class Inner>
class KeepAliveExecutor {
 public:
  KeepAliveExecutor(Inner inner, std::shared_ptr<void> keep) noexcept
      : inner_(std::move(inner)), keep_(std::move(keep)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<void>& keep() const noexcept { return keep_; }

  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, std::forward<F>(f));
  }

  template <class Property>
  requires asio::can_query<const Inner&, Property>::value auto query(const Property& p) const
      noexcept(asio::is_nothrow_query<const Inner&, Property>::value)
          -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  requires asio::can_require<const Inner&, Property>::value auto require(const Property& p) const {
    using Next = std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>;
    return KeepAliveExecutor<Next>(asio::require(inner_, p), keep_);
  }

  template <class Property>
  requires asio::can_prefer<const Inner&, Property>::value auto prefer(const Property& p) const {
    using Next = std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>;
    return KeepAliveExecutor<Next>(asio::prefer(inner_, p), keep_);
  }

  friend bool operator==(const KeepAliveExecutor& a, const KeepAliveExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const KeepAliveExecutor& a, const KeepAliveExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<void> keep_;
};

}  // namespace qel::runtime::detail
