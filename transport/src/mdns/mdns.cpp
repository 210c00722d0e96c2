#include "qel/transport/mdns.hpp"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include "avahi_poll.hpp"
#include "mdns_adverts.hpp"
#include "qel/platform/notice.hpp"

namespace qel::transport {

namespace {

Error lookup_error(Error::Kind kind, std::string text) {
  return Error{kind, "local-network lookup " + std::move(text)};
}

// One lock for every responder in the process: avahi-core makes no promise about calls into two
// servers from two threads at once, and the traffic is far too light for contention to matter.
std::mutex& avahi_mutex() {
  static std::mutex m;
  return m;
}

void quiet_avahi_log() {
  static std::once_flag once;
  // The daemon writes only its own notices to standard error.
  std::call_once(once, [] { avahi_set_log_function([](AvahiLogLevel, const char*) {}); });
}

}  // namespace

namespace detail {

struct MdnsPending {
  std::uint64_t key = 0;
  std::string name;
  AvahiSRecordBrowser* browser = nullptr;
  std::optional<asio::steady_timer> timer;
  std::vector<TransportAddr> addrs;
  std::size_t records = 0;
  bool cache_done = false;
  MdnsResolveHandler handler;
  class MdnsCore* core = nullptr;
};

class MdnsCore : public std::enable_shared_from_this<MdnsCore> {
 public:
  MdnsCore(asio::any_io_executor ex, MdnsSettings s)
      : executor_(std::move(ex)), settings_(std::move(s)), republish_(executor_) {}

  ~MdnsCore() { teardown_locked(); }

  std::optional<Error> start() {
    quiet_avahi_log();
    std::weak_ptr<MdnsCore> weak = weak_from_this();
    poll_ = std::make_unique<mdns_detail::AsioAvahiPoll>(executor_,
                                                         [weak](const std::function<void()>& fn) {
                                                           if (auto self = weak.lock()) {
                                                             self->serial(fn);
                                                           }
                                                         });
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv6 = settings_.use_ipv6 ? 1 : 0;
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.n_cache_entries_max = kMdnsCacheEntries;
    for (const auto& name : settings_.interfaces) {
      config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
    }
    int err = 0;
    std::unique_lock lock(avahi_mutex());
    server_ = avahi_server_new(poll_->api(), &config, nullptr, nullptr, &err);
    avahi_server_config_free(&config);
    if (server_ == nullptr) {
      poll_.reset();
      return lookup_error(Error::Kind::Bind,
                          std::string("could not start: ") + avahi_strerror(err));
    }
    return std::nullopt;
  }

  const asio::any_io_executor& executor() const { return executor_; }

  void publish(const EndpointAddr& self) {
    serial([&] {
      if (server_ == nullptr || (self_ && *self_ == self)) {
        return;
      }
      self_ = self;
      name_ = mdns_instance_name(self.id);
      commit_locked();
    });
  }

  void resolve(const EndpointId& id, asio::cancellation_slot slot, MdnsResolveHandler handler) {
    serial([&] {
      if (server_ == nullptr) {
        complete_later(std::move(handler), {},
                       std::unexpected(lookup_error(Error::Kind::Closed, "stopped")));
        return;
      }
      auto p = std::make_shared<MdnsPending>();
      p->key = ++next_key_;
      p->name = mdns_instance_name(id);
      p->handler = std::move(handler);
      p->core = this;
      pending_.emplace(p->key, p);
      if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), key = p->key](asio::cancellation_type type) {
          if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                       asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
          }
          if (auto self = weak.lock()) {
            self->serial([&] { self->finish_locked(key, asio::error::operation_aborted, {}); });
          }
        });
      }
      p->timer.emplace(executor_, settings_.resolve_timeout);
      p->timer->async_wait([weak = weak_from_this(), key = p->key](std::error_code ec) {
        if (ec == asio::error::operation_aborted) {
          return;
        }
        if (auto self = weak.lock()) {
          self->serial([&] { self->time_out_locked(key); });
        }
      });
      AvahiKey* k = avahi_key_new(p->name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT);
      AvahiSRecordBrowser* browser = nullptr;
      if (k != nullptr) {
        browser =
            avahi_s_record_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, k,
                                       AVAHI_LOOKUP_USE_MULTICAST, &MdnsCore::on_record, p.get());
        avahi_key_unref(k);
      }
      if (browser == nullptr) {
        finish_locked(p->key, {},
                      std::unexpected(lookup_error(
                          Error::Kind::Connect,
                          std::string("failed: ") + avahi_strerror(avahi_server_errno(server_)))));
        return;
      }
      if (pending_.contains(p->key)) {
        p->browser = browser;
      } else {
        avahi_s_record_browser_free(browser);
      }
    });
  }

  void stop() {
    serial([&] { teardown_locked(); });
  }

  std::string advertised_name() {
    std::string out;
    serial([&] { out = name_; });
    return out;
  }

  // Runs `fn` under the lock, then the completions it queued, outside it.
  void serial(const std::function<void()>& fn) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(avahi_mutex());
      fn();
      ready.swap(deferred_);
    }
    for (auto& f : ready) {
      f();
    }
  }

 private:
  using Result = MdnsResolveResult;

  void complete_later(MdnsResolveHandler handler, std::error_code ec, Result result) {
    auto shared = std::make_shared<MdnsResolveHandler>(std::move(handler));
    deferred_.push_back(
        [shared, ec, r = std::move(result)]() mutable { (*shared)(ec, std::move(r)); });
  }

  void finish_locked(std::uint64_t key, std::error_code ec, Result result) {
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      return;
    }
    auto p = it->second;
    pending_.erase(it);
    if (p->browser != nullptr) {
      // Safe inside the browser's own callback: avahi frees it later.
      avahi_s_record_browser_free(p->browser);
      p->browser = nullptr;
    }
    if (p->timer) {
      p->timer->cancel();
    }
    complete_later(std::move(p->handler), ec, std::move(result));
  }

  void time_out_locked(std::uint64_t key) {
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      return;
    }
    finish_locked(
        key, {},
        std::unexpected(lookup_error(
            Error::Kind::Connect, "found no address for " + it->second->name + " within " +
                                      std::to_string(settings_.resolve_timeout.count()) + " ms")));
  }

  static void on_record(AvahiSRecordBrowser*, AvahiIfIndex interface, AvahiProtocol,
                        AvahiBrowserEvent event, AvahiRecord* record, AvahiLookupResultFlags,
                        void* userdata) {
    auto* p = static_cast<MdnsPending*>(userdata);
    MdnsCore& core = *p->core;
    if (!core.pending_.contains(p->key)) {
      return;
    }
    if (event == AVAHI_BROWSER_FAILURE) {
      core.finish_locked(
          p->key, {},
          std::unexpected(lookup_error(
              Error::Kind::Connect,
              std::string("failed: ") + avahi_strerror(avahi_server_errno(core.server_)))));
      return;
    }
    if (event == AVAHI_BROWSER_CACHE_EXHAUSTED) {
      // Everything the cache held for the name has been merged: old and new addresses alike
      // while a move is being flushed, which the dialler tries in turn.
      p->cache_done = true;
      if (!p->addrs.empty()) {
        core.finish_locked(p->key, {}, std::move(p->addrs));
      } else {
        ask_now(p->name, core.settings_);
      }
      return;
    }
    if (event != AVAHI_BROWSER_NEW || record == nullptr ||
        record->key->type != AVAHI_DNS_TYPE_TXT || p->records >= kMdnsMaxRecordsPerLookup) {
      return;
    }
    ++p->records;
    std::vector<std::string> strings;
    std::size_t total = 0;
    for (AvahiStringList* l = record->data.txt.string_list; l != nullptr; l = l->next) {
      total += l->size + 1;
      if (total > kMdnsMaxTxtBytes) {
        return;
      }
      if (strings.size() < kMdnsMaxStringsPerRecord) {
        strings.emplace_back(reinterpret_cast<const char*>(l->text), l->size);
      }
    }
    // avahi keeps TXT strings in reverse wire order.
    std::reverse(strings.begin(), strings.end());
    const unsigned scope = interface > 0 ? static_cast<unsigned>(interface) : 0;
    // Only a record heard on the loopback interface surely comes from this machine: loopback
    // addresses from any other link name some other machine's loopback.
    const bool local = scope != 0 && is_loopback_interface(scope);
    decode_addr_txt(strings, scope, p->addrs, local);
    if (p->cache_done && !p->addrs.empty()) {
      core.finish_locked(p->key, {}, std::move(p->addrs));
    }
  }

  static void on_group(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                       void* userdata) {
    auto* core = static_cast<MdnsCore*>(userdata);
    if (group != core->group_) {
      return;
    }
    if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      core->report_locked(AVAHI_IF_UNSPEC, "the records of " + core->name_,
                          avahi_server_errno(core->server_));
      return;
    }
    if (state != AVAHI_ENTRY_GROUP_COLLISION) {
      return;
    }
    // Another responder claims our name with other data. The name is our public key, so that is a
    // stale cache or a forger; keep advertising and let the dialled id's TLS check decide.
    core->republish_.expires_after(std::chrono::seconds(1));
    core->republish_.async_wait([weak = core->weak_from_this()](std::error_code ec) {
      if (ec) {
        return;
      }
      if (auto self = weak.lock()) {
        self->serial([&] {
          if (self->server_ != nullptr && self->self_) {
            self->commit_locked();
          }
        });
      }
    });
  }

  // Our own records are unique (cache-flush set) but not probed: every name is derived from our
  // public key, and probing would delay a fresh meeting-point endpoint by most of a second. One
  // family's addresses on one link share their host name, so those records allow several.
  static constexpr auto kUnique =
      static_cast<AvahiPublishFlags>(AVAHI_PUBLISH_UNIQUE | AVAHI_PUBLISH_NO_PROBE);
  static constexpr auto kAddress = static_cast<AvahiPublishFlags>(
      AVAHI_PUBLISH_UNIQUE | AVAHI_PUBLISH_NO_PROBE | AVAHI_PUBLISH_ALLOW_MULTIPLE);
  static constexpr auto kShared = static_cast<AvahiPublishFlags>(0);

  AvahiRecord* new_record(const std::string& owner, std::uint16_t type) const {
    return avahi_record_new_full(owner.c_str(), AVAHI_DNS_CLASS_IN, type, settings_.ttl_seconds);
  }

  // Tells the operator, once the lock is let go, that `what` could not be advertised on
  // `interface` and why; what else was advertised still goes out.
  void report_locked(AvahiIfIndex interface, const std::string& what, int error) {
    std::string link = "every link";
    char name[IF_NAMESIZE] = {};
    if (interface > 0 && ::if_indextoname(static_cast<unsigned>(interface), name) != nullptr) {
      link = name;
    }
    deferred_.push_back([text = "MDNS_ADVERT_FAIL: could not advertise " + what + " on " + link +
                                ": " + avahi_strerror(error) +
                                "\n"] { platform::write_notice(text); });
  }

  // Adds `record` to the group (taking it); one that cannot be added is reported as `what`.
  bool add_locked(AvahiIfIndex interface, AvahiRecord* record, AvahiPublishFlags flags,
                  const std::string& what) {
    if (record == nullptr) {
      report_locked(interface, what, AVAHI_ERR_NO_MEMORY);
      return false;
    }
    const int err = avahi_server_add(server_, group_, interface, AVAHI_PROTO_UNSPEC, flags, record);
    avahi_record_unref(record);
    if (err != AVAHI_OK) {
      report_locked(interface, what, err);
      return false;
    }
    return true;
  }

  void add_shared_ptr_locked(const std::string& owner, const std::string& target) {
    AvahiRecord* ptr = new_record(owner, AVAHI_DNS_TYPE_PTR);
    if (ptr != nullptr) {
      ptr->data.ptr.name = avahi_strdup(target.c_str());
    }
    (void)add_locked(AVAHI_IF_UNSPEC, ptr, kShared, "the PTR record " + owner + " -> " + target);
  }

  // The TXT record the lookup reads; false when the advert has nothing for it or it was refused.
  bool add_txt_locked(const Advert& advert) {
    const auto strings = encode_addr_txt(advert.addrs);
    if (strings.empty()) {
      return false;
    }
    AvahiRecord* txt = new_record(name_, AVAHI_DNS_TYPE_TXT);
    if (txt != nullptr) {
      AvahiStringList* list = nullptr;
      for (auto it = strings.rbegin(); it != strings.rend(); ++it) {
        list = avahi_string_list_add(list, it->c_str());
      }
      txt->data.txt.string_list = list;
    }
    return add_locked(advert.interface, txt, kUnique, "the TXT record " + name_);
  }

  // For standard DNS-SD resolvers: the one SRV record of the advert, pointing at a host name of
  // its own whose A/AAAA records are the addresses bound to its port (plan_srv).
  void add_srv_locked(const Advert& advert) {
    const auto plan = plan_srv(advert);
    if (!plan) {
      return;
    }
    const std::string host = srv_host_name(zbase32_encode(self_->id), plan->port);
    AvahiRecord* srv = new_record(name_, AVAHI_DNS_TYPE_SRV);
    if (srv != nullptr) {
      srv->data.srv.priority = 0;
      srv->data.srv.weight = 0;
      srv->data.srv.port = plan->port;
      srv->data.srv.name = avahi_strdup(host.c_str());
    }
    if (!add_locked(advert.interface, srv, kUnique,
                    "the SRV record " + name_ + " (port " + std::to_string(plan->port) + ")")) {
      return;
    }
    for (const auto& ip : plan->ips) {
      const bool v4 = ip.is_v4();
      AvahiRecord* rec = new_record(host, v4 ? AVAHI_DNS_TYPE_A : AVAHI_DNS_TYPE_AAAA);
      if (rec != nullptr && v4) {
        const auto bytes = ip.to_v4().to_bytes();
        std::memcpy(&rec->data.a.address.address, bytes.data(), bytes.size());
      } else if (rec != nullptr) {
        const auto bytes = ip.to_v6().to_bytes();
        std::memcpy(rec->data.aaaa.address.address, bytes.data(), bytes.size());
      }
      (void)add_locked(advert.interface, rec, kAddress,
                       std::string(v4 ? "the A record " : "the AAAA record ") + host + " (" +
                           ip.to_string() + ")");
    }
  }

  // Per interface the TXT record and the SRV record with its addresses, then the PTR records that
  // let browsers list the instance.
  void commit_locked() {
    if (group_ == nullptr) {
      group_ = avahi_s_entry_group_new(server_, &MdnsCore::on_group, this);
      if (group_ == nullptr) {
        report_locked(AVAHI_IF_UNSPEC, "the records of " + name_, avahi_server_errno(server_));
        return;
      }
    } else {
      avahi_s_entry_group_reset(group_);
    }
    bool any = false;
    for (const auto& advert : plan_adverts(*self_, settings_)) {
      if (add_txt_locked(advert)) {
        any = true;
        add_srv_locked(advert);
      }
    }
    if (!any) {
      return;
    }
    const std::string type(kMdnsServiceType);
    add_shared_ptr_locked(type, name_);
    // Lets browsers that enumerate service types find ours.
    add_shared_ptr_locked("_services._dns-sd._udp.local", type);
    if (const int err = avahi_s_entry_group_commit(group_); err != AVAHI_OK) {
      report_locked(AVAHI_IF_UNSPEC, "the records of " + name_, err);
    }
  }

  // Also run from the destructor, where no callback can be running any more.
  void teardown_locked() {
    if (server_ == nullptr) {
      return;
    }
    poll_->close();
    republish_.cancel();
    while (!pending_.empty()) {
      finish_locked(pending_.begin()->first, {},
                    std::unexpected(lookup_error(Error::Kind::Closed, "stopped")));
    }
    if (group_ != nullptr) {
      // Queues the goodbyes (TTL 0) for sending at once; flushed before the sockets close.
      avahi_s_entry_group_free(group_);
      group_ = nullptr;
      poll_->run_due_timeouts();
    }
    avahi_server_free(server_);
    server_ = nullptr;
    poll_.reset();
  }

  asio::any_io_executor executor_;
  MdnsSettings settings_;
  std::unique_ptr<mdns_detail::AsioAvahiPoll> poll_;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  asio::steady_timer republish_;
  std::optional<EndpointAddr> self_;
  std::string name_;
  std::uint64_t next_key_ = 0;
  std::map<std::uint64_t, std::shared_ptr<MdnsPending>> pending_;
  std::vector<std::function<void()>> deferred_;
};

void mdns_start_resolve(const std::shared_ptr<MdnsCore>& core, const EndpointId& id,
                        asio::cancellation_slot slot, MdnsResolveHandler handler) {
  core->resolve(id, slot, std::move(handler));
}

asio::any_io_executor mdns_executor(const MdnsCore& core) {
  return core.executor();
}

}  // namespace detail

std::expected<std::shared_ptr<MdnsLookup>, Error> MdnsLookup::start(asio::any_io_executor executor,
                                                                    MdnsSettings settings) {
  auto core = std::make_shared<detail::MdnsCore>(std::move(executor), std::move(settings));
  if (auto err = core->start()) {
    return std::unexpected(std::move(*err));
  }
  return std::shared_ptr<MdnsLookup>(new MdnsLookup(std::move(core)));
}

MdnsLookup::MdnsLookup(std::shared_ptr<detail::MdnsCore> core) : core_(std::move(core)) {}

MdnsLookup::~MdnsLookup() {
  stop();
}

void MdnsLookup::publish(const EndpointAddr& self) {
  core_->publish(self);
}

asio::awaitable<std::expected<std::vector<TransportAddr>, Error>> MdnsLookup::resolve(
    const EndpointId& id) {
  auto [ec, result] = co_await async_resolve(id, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(lookup_error(Error::Kind::Closed, "cancelled"));
  }
  co_return std::move(result);
}

void MdnsLookup::stop() {
  core_->stop();
}

std::string MdnsLookup::advertised_name() const {
  return core_->advertised_name();
}

}  // namespace qel::transport
