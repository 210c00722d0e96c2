/*
 * Serves avahi-core's AvahiPoll main-loop interface from an asio executor. Each avahi watch is a
 * PollWatch around a non-owning stream_descriptor, and each timeout is a PollTimeout around a
 * steady_timer. AsioAvahiPoll keeps both alive in maps keyed by their own address, which is also
 * the opaque handle avahi gets back. Every asio completion re-enters through the shared Serial
 * function before it touches state or calls avahi. After close() no new waits start, and
 * run_due_timeouts lets the owner fire due timeouts by hand.
 */
#include "avahi_poll.hpp"

#include <poll.h>
#include <sys/time.h>

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

// asio's scheduler trips a false -Wnull-dereference once its work counting is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#pragma GCC diagnostic pop

namespace qel::transport::mdns_detail {

namespace {

// A socket avahi has just read from may still hold datagrams; asio's descriptor waits are
// edge-triggered, so the adapter drains by level (poll with no wait) and bounds each round.
constexpr int kMaxDispatchPerWake = 64;

// Returns revents from a zero-timeout poll. No readiness, a poll error and POLLNVAL all give 0,
// which ends dispatch; revents may also carry POLLERR or POLLHUP beyond `wanted`.
short ready_events(int fd, short wanted) {
  pollfd p{fd, wanted, 0};
  // A descriptor that is no longer open is never "ready": avahi could not read it anyway.
  if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLNVAL) != 0) {
    return 0;
  }
  return p.revents;
}

// Turns avahi's wall-clock deadline into a relative steady_clock wait, clamped at zero. For a
// deadline of 12.000000 s and now of 10.500000 s, 2 s minus 500000 µs gives 1.5 s; a deadline
// already passed gives zero.
std::chrono::steady_clock::duration until(const timeval& tv) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const auto delta = std::chrono::seconds(tv.tv_sec - now.tv_sec) +
                     std::chrono::microseconds(tv.tv_usec - now.tv_usec);
  if (delta.count() <= 0) {
    return std::chrono::steady_clock::duration::zero();
  }
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(delta);
}

bool due(const timeval& tv) {
  return until(tv) == std::chrono::steady_clock::duration::zero();
}

}  // namespace

struct PollWatch : std::enable_shared_from_this<PollWatch> {
  PollWatch(asio::any_io_executor ex, int fd_, AvahiWatchEvent wanted_, AvahiWatchCallback cb_,
            void* userdata_, std::shared_ptr<const Serial> serial_)
      : descriptor(std::move(ex), fd_),
        fd(fd_),
        wanted(wanted_),
        callback(cb_),
        userdata(userdata_),
        serial(std::move(serial_)) {}

  asio::posix::stream_descriptor descriptor;
  int fd;
  AvahiWatchEvent wanted;
  AvahiWatchCallback callback;
  void* userdata;
  std::shared_ptr<const Serial> serial;
  // Used inside avahi's calls and while not dead: the adapter marks every watch dead before it
  // goes.
  AsioAvahiPoll* owner = nullptr;
  // Events for the callback now running, read back through watch_get_events; it is cleared
  // afterwards, so calls outside a dispatch see none.
  AvahiWatchEvent happened{};
  // At most one read wait and one write wait are pending; arm skips a direction whose wait is
  // still in flight.
  bool in_waiting = false;
  bool out_waiting = false;
  bool dead = false;

  AvahiWatch* as_avahi() { return reinterpret_cast<AvahiWatch*>(this); }

  // Inside Serial: deliver what is ready now, then make sure a wait is armed for what is wanted.
  void dispatch_ready() {
    // Each round checks `dead`, because the callback may call watch_free. Reaching the bound with
    // data left is covered by the recheck after arm, which posts another round.
    for (int i = 0; i < kMaxDispatchPerWake && !dead; ++i) {
      // The masked avahi bits are handed straight to poll as its event mask.
      const short want = static_cast<short>(wanted & (AVAHI_WATCH_IN | AVAHI_WATCH_OUT));
      if (want == 0) {
        break;
      }
      const short got = ready_events(fd, want);
      if (got == 0) {
        break;
      }
      happened = static_cast<AvahiWatchEvent>(got);
      // The callback may change `wanted` through watch_update, so `want` is recomputed each round.
      callback(as_avahi(), fd, happened, userdata);
      happened = AvahiWatchEvent{};
    }
    if (!dead && !owner->closing_) {
      arm();
      // Whatever arrived before the wait was armed raised no edge for it; look once more.
      if ((wanted & (AVAHI_WATCH_IN | AVAHI_WATCH_OUT)) != 0 &&
          ready_events(fd, static_cast<short>(wanted & (AVAHI_WATCH_IN | AVAHI_WATCH_OUT))) != 0) {
        // Posting rather than looping lets other queued work run first; the lambda re-enters
        // through Serial and holds the watch alive.
        asio::post(descriptor.get_executor(), [self = shared_from_this()] {
          (*self->serial)([&] {
            if (!self->dead) {
              self->dispatch_ready();
            }
          });
        });
      }
    }
  }

  // A direction dropped from `wanted` keeps its pending wait; when it completes, dispatch_ready
  // reads `wanted` afresh and delivers nothing for it.
  void arm() {
    if (owner->closing_) {
      return;
    }
    if ((wanted & AVAHI_WATCH_IN) != 0 && !in_waiting) {
      in_waiting = true;
      descriptor.async_wait(
          asio::posix::stream_descriptor::wait_read,
          [self = shared_from_this()](std::error_code ec) { self->on_wait(ec, true); });
    }
    if ((wanted & AVAHI_WATCH_OUT) != 0 && !out_waiting) {
      out_waiting = true;
      descriptor.async_wait(
          asio::posix::stream_descriptor::wait_write,
          [self = shared_from_this()](std::error_code ec) { self->on_wait(ec, false); });
    }
  }

  // The flag is cleared before dispatch so that arm can wait in that direction again. Aborted
  // waits, from release or cancel, do nothing.
  void on_wait(std::error_code ec, bool in) {
    (*serial)([&] {
      (in ? in_waiting : out_waiting) = false;
      if (dead || ec == asio::error::operation_aborted) {
        return;
      }
      dispatch_ready();
    });
  }

  // cancel ends the pending waits with operation_aborted; release detaches the fd so the
  // descriptor's destructor does not close it.
  void release() {
    dead = true;
    std::error_code ignored;
    descriptor.cancel(ignored);
    // avahi owns the descriptor and closes it itself.
    (void)descriptor.release();
  }
};

struct PollTimeout : std::enable_shared_from_this<PollTimeout> {
  PollTimeout(asio::any_io_executor ex, AvahiTimeoutCallback cb_, void* userdata_,
              std::shared_ptr<const Serial> serial_)
      : timer(std::move(ex)), callback(cb_), userdata(userdata_), serial(std::move(serial_)) {}

  asio::steady_timer timer;
  AvahiTimeoutCallback callback;
  void* userdata;
  std::shared_ptr<const Serial> serial;
  AsioAvahiPoll* owner = nullptr;  // only used inside avahi's calls, while the adapter lives
  timeval deadline{};
  bool armed = false;
  bool dead = false;
  // Bumped by every set and fire. A timer completion fires only if its captured generation still
  // matches, so a success that was already queued before a cancel is ignored.
  std::uint64_t generation = 0;

  AvahiTimeout* as_avahi() { return reinterpret_cast<AvahiTimeout*>(this); }

  // A null `tv` disarms. While closing, the deadline is still stored but no timer starts, so only
  // run_due_timeouts can fire it.
  void set(const timeval* tv) {
    ++generation;
    timer.cancel();
    armed = tv != nullptr;
    if (!armed) {
      return;
    }
    deadline = *tv;
    if (owner->closing_) {
      return;
    }
    timer.expires_after(until(deadline));
    timer.async_wait([self = shared_from_this(), gen = generation](std::error_code ec) {
      if (ec == asio::error::operation_aborted) {
        return;
      }
      (*self->serial)([&] {
        if (!self->dead && self->armed && self->generation == gen) {
          self->fire();
        }
      });
    });
  }

  // Disarms and bumps the generation before the callback, so a timeout_update made inside the
  // callback to re-arm is not undone afterwards.
  void fire() {
    armed = false;
    ++generation;
    callback(as_avahi(), userdata);
  }
};

AsioAvahiPoll::AsioAvahiPoll(asio::any_io_executor executor, Serial serial)
    : executor_(std::move(executor)), serial_(std::make_shared<const Serial>(std::move(serial))) {
  // The static callbacks recover the adapter from this userdata.
  api_.userdata = this;
  api_.watch_new = &AsioAvahiPoll::watch_new;
  api_.watch_update = &AsioAvahiPoll::watch_update;
  api_.watch_get_events = &AsioAvahiPoll::watch_get_events;
  api_.watch_free = &AsioAvahiPoll::watch_free;
  api_.timeout_new = &AsioAvahiPoll::timeout_new;
  api_.timeout_update = &AsioAvahiPoll::timeout_update;
  api_.timeout_free = &AsioAvahiPoll::timeout_free;
}

// Pending asio handlers hold their own shared_ptr, so marking these objects dead matters more than
// erasing them.
AsioAvahiPoll::~AsioAvahiPoll() {
  // Normally empty: avahi frees its watches and timeouts with the server.
  for (auto& [key, w] : watches_) {
    w->release();
  }
  for (auto& [key, t] : timeouts_) {
    t->dead = true;
    t->timer.cancel();
  }
}

void AsioAvahiPoll::run_due_timeouts() {
  // Fired callbacks may schedule new immediate timeouts or free others, so the scan repeats, up to
  // kMaxDispatchPerWake rounds.
  for (int round = 0; round < kMaxDispatchPerWake; ++round) {
    // A snapshot is needed, since callbacks may erase from timeouts_ during the scan.
    std::vector<std::shared_ptr<PollTimeout>> ready;
    for (auto& [key, t] : timeouts_) {
      if (t->armed && !t->dead && due(t->deadline)) {
        ready.push_back(t);
      }
    }
    if (ready.empty()) {
      return;
    }
    for (auto& t : ready) {
      // An earlier callback in the same batch may have updated or freed this timeout.
      if (t->armed && !t->dead) {
        t->timer.cancel();
        t->fire();
      }
    }
  }
}

AvahiWatch* AsioAvahiPoll::watch_new(const AvahiPoll* api, int fd, AvahiWatchEvent event,
                                     AvahiWatchCallback callback, void* userdata) {
  auto* self = static_cast<AsioAvahiPoll*>(api->userdata);
  auto w =
      std::make_shared<PollWatch>(self->executor_, fd, event, callback, userdata, self->serial_);
  w->owner = self;
  // The map holds the owning reference; avahi only gets the raw address.
  self->watches_.emplace(w.get(), w);
  w->arm();
  return w->as_avahi();
}

void AsioAvahiPoll::watch_update(AvahiWatch* aw, AvahiWatchEvent event) {
  auto* w = reinterpret_cast<PollWatch*>(aw);
  // Only adds waits; nothing is dispatched until one completes.
  w->wanted = event;
  w->arm();
}

AvahiWatchEvent AsioAvahiPoll::watch_get_events(AvahiWatch* aw) {
  return reinterpret_cast<PollWatch*>(aw)->happened;
}

void AsioAvahiPoll::watch_free(AvahiWatch* aw) {
  auto* w = reinterpret_cast<PollWatch*>(aw);
  // Erasing may drop the last reference, so `w` is not used after this.
  w->release();
  // May drop the last reference; pending waits keep their own until they complete.
  w->owner->watches_.erase(w);
}

AvahiTimeout* AsioAvahiPoll::timeout_new(const AvahiPoll* api, const struct timeval* tv,
                                         AvahiTimeoutCallback callback, void* userdata) {
  auto* self = static_cast<AsioAvahiPoll*>(api->userdata);
  auto t = std::make_shared<PollTimeout>(self->executor_, callback, userdata, self->serial_);
  t->owner = self;
  self->timeouts_.emplace(t.get(), t);
  t->set(tv);
  return t->as_avahi();
}

void AsioAvahiPoll::timeout_update(AvahiTimeout* at, const struct timeval* tv) {
  reinterpret_cast<PollTimeout*>(at)->set(tv);
}

void AsioAvahiPoll::timeout_free(AvahiTimeout* at) {
  auto* t = reinterpret_cast<PollTimeout*>(at);
  // Setting `dead` and clearing `armed` stops a completion that is already queued from firing
  // after the free.
  t->dead = true;
  t->armed = false;
  t->timer.cancel();
  t->owner->timeouts_.erase(t);
}

}  // namespace qel::transport::mdns_detail
