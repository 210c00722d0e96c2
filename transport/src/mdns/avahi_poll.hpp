#pragma once

// avahi-core's main-loop interface (AvahiPoll) served by an asio executor.
//
// avahi-core is single-threaded; every call into it, and every callback it gets from here, happens
// inside `Serial`, which the owner implements by taking its lock (and which does nothing once the
// owner is gone). The adapter's own objects are only touched inside it as well.

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>

#include <asio/any_io_executor.hpp>

#include <avahi-common/watch.h>

namespace qel::transport::mdns_detail {

// Runs the given function with the owner's lock held, or not at all when the owner is gone.
using Serial = std::function<void(const std::function<void()>&)>;

struct PollWatch;
struct PollTimeout;

class AsioAvahiPoll {
 public:
  AsioAvahiPoll(asio::any_io_executor executor, Serial serial);
  ~AsioAvahiPoll();
  AsioAvahiPoll(const AsioAvahiPoll&) = delete;
  AsioAvahiPoll& operator=(const AsioAvahiPoll&) = delete;

  const AvahiPoll* api() const { return &api_; }

  // Fires every timeout that is due now, as the loop would; lets the owner flush what avahi has
  // scheduled "immediately" (goodbyes) before it frees the server. Call inside Serial.
  void run_due_timeouts();

  // From here on nothing new is waited for: the owner is about to free the server, whose last
  // calls may come after the executor has shut down, and a wait started then would never end.
  // Timeouts still keep their deadlines, so run_due_timeouts can flush what is due.
  void close() { closing_ = true; }

  // Watches and timeouts that avahi has not freed yet.
  std::size_t live_objects() const { return watches_.size() + timeouts_.size(); }

 private:
  friend struct PollWatch;
  friend struct PollTimeout;
  static AvahiWatch* watch_new(const AvahiPoll* api, int fd, AvahiWatchEvent event,
                               AvahiWatchCallback callback, void* userdata);
  static void watch_update(AvahiWatch* w, AvahiWatchEvent event);
  static AvahiWatchEvent watch_get_events(AvahiWatch* w);
  static void watch_free(AvahiWatch* w);
  static AvahiTimeout* timeout_new(const AvahiPoll* api, const struct timeval* tv,
                                   AvahiTimeoutCallback callback, void* userdata);
  static void timeout_update(AvahiTimeout* t, const struct timeval* tv);
  static void timeout_free(AvahiTimeout* t);

  asio::any_io_executor executor_;
  std::shared_ptr<const Serial> serial_;
  AvahiPoll api_{};
  std::unordered_map<const void*, std::shared_ptr<PollWatch>> watches_;
  std::unordered_map<const void*, std::shared_ptr<PollTimeout>> timeouts_;
  bool closing_ = false;
};

}  // namespace qel::transport::mdns_detail
