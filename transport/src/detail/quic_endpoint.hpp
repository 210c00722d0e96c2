#pragma once

// A QUIC endpoint: its sockets, the table that sends each datagram to its connection, the answers
// to packets of no connection (Retry, stateless reset, version negotiation), and the incoming
// attempts the user has not taken yet.
//
// Concurrency: every piece of ngtcp2, socket and stream state of one endpoint is guarded by the
// endpoint's mutex. Socket readiness and timers complete on any thread of the executor and take
// the mutex; user operations take it for short, non-suspending sections and wait on Waiters
// outside it. Nothing that may release a user handle runs under the mutex: such references are
// parked in a graveyard and dropped after unlocking.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "admission.hpp"
#include "qel/transport/endpoint.hpp"
#include "quic_common.hpp"
#include "receive_window.hpp"
#include "tls.hpp"
#include "udp_socket.hpp"
#include "waiter.hpp"

namespace qel::transport::detail {

class QuicConnection;

class EndpointImpl final : public ShutdownHook, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor executor, std::shared_ptr<TlsIdentity> identity,
               std::vector<Bytes> alpns, std::shared_ptr<const TransportConfig> config,
               RelayConfig relay, std::shared_ptr<AddressLookup> lookup);
  ~EndpointImpl() override;

  // Holds the mutex; whatever was parked in the graveyard is released after unlocking.
  class Lock {
   public:
    explicit Lock(EndpointImpl& e) : e_(e), l_(e.mutex_) {}
    ~Lock() {
      auto graves = std::move(e_.graveyard_);
      e_.graveyard_.clear();
      l_.unlock();
      graves.clear();
    }

   private:
    EndpointImpl& e_;
    std::unique_lock<std::mutex> l_;
  };

  // --- setting up (before the endpoint is shared) ---
  // The stateless-reset secret and the key of our connection ids follow from the endpoint's key.
  void derive_reset_secret(const SecretKey& secret);
  // Opens one socket per address, those with port 0 on one port number where the system allows
  // it; those opened before a failure stay open.
  std::expected<void, Error> open_sockets(const std::vector<asio::ip::udp::endpoint>& addrs);
  std::size_t socket_count() const { return sockets_.size(); }
  // Registers with the execution context and starts reading every socket.
  void start();
  // The user handles' token, shared by live connections.
  void set_user_token(const std::shared_ptr<EndpointImpl>& token) { user_token_ = token; }
  // The user token while some user handle lives; empty once the last went.
  std::shared_ptr<EndpointImpl> user_token() const { return user_token_.lock(); }

  // --- ShutdownHook ---
  void context_shutdown() override;

  // --- the user's operations (each takes the lock itself) ---
  // The last user handle went away, or close(): closes every connection and the sockets.
  void released();
  const TlsIdentity& identity() const { return *identity_; }
  const std::shared_ptr<AddressLookup>& lookup() const { return lookup_; }
  std::vector<asio::ip::udp::endpoint> local_addrs();
  bool is_closed();
  std::size_t connection_count();
  // Incoming handshakes forgotten before they completed, since the endpoint was bound.
  std::size_t handshakes_given_up();
  static asio::awaitable<std::expected<Connection, Error>> connect(
      std::shared_ptr<EndpointImpl> self, EndpointAddr peer, Bytes alpn);
  static asio::awaitable<std::optional<Incoming>> accept(std::shared_ptr<EndpointImpl> self);
  // Handles `datagram` as if it had arrived on the first socket; false when there is none.
  bool inject(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram);

  // --- for its connections, under the lock ---
  const TransportConfig& config() const { return *config_; }
  // What every connection's receive window may grow by, together.
  const std::shared_ptr<ReceivePool>& receive_pool() const { return receive_pool_; }
  const std::vector<Bytes>& alpns() const { return alpns_; }
  const asio::any_io_executor& executor() const { return executor_; }
  UdpSocket& socket(std::size_t index) { return *sockets_[index]; }
  // The execution context is gone: nothing may touch asio any more.
  bool dead() const { return dead_; }
  // Closed by the user (or dead); is_closed() for callers outside the lock.
  bool closed() const { return closed_; }
  void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
    ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(),
                                                 &cid);
  }
  // A fresh connection id of ours: random bytes, then a tag of them keyed by the endpoint's key.
  // A packet for an id we never issued is then told from one for an id we issued and have since
  // forgotten (the endpoint restarted, or gave the connection up), and only the latter is worth a
  // stateless reset.
  void new_connection_id(ngtcp2_cid& cid) const;
  bool issued_connection_id(const std::uint8_t* id, std::size_t len) const;
  void add_connection_id(const std::string& key, std::shared_ptr<QuicConnection> connection) {
    by_connection_id_[key] = std::move(connection);
  }
  // Forgets `key` if it still leads to `connection`.
  void remove_connection_id(const std::string& key, const QuicConnection* connection);
  // The peer of `connection` will answer with a stateless reset ending in `token` once it has
  // lost the connection; until remove_reset_token, such a datagram ends `connection`.
  void add_reset_token(const ResetToken& token, std::shared_ptr<QuicConnection> connection);
  void remove_reset_token(const ResetToken& token, const QuicConnection* connection);
  // Sends `len` bytes as packets of `segment` bytes (the last may be shorter). Returns false when
  // the socket is blocked and the batch was kept for later (or dropped, when too much is kept).
  bool send_batch(std::size_t index, const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                  std::size_t len, std::size_t segment);
  // As send_batch, for several batches to the same address at once.
  bool send_batches(std::size_t index, const asio::ip::udp::endpoint& to,
                    std::span<const UdpSocket::Batch> batches);
  void add_connection(const std::shared_ptr<QuicConnection>& connection);
  // Why a new client from `from` must be refused ("too many connections", ...); null when it
  // may come in.
  const char* over_connection_limit(const asio::ip::address& from) const;
  // Closes a new client's attempt at once, statelessly, with CONNECTION_REFUSED and `why`.
  void refuse_initial(std::size_t index, const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& hd,
                      const char* why);
  void remove_connection(const std::shared_ptr<QuicConnection>& connection);
  // Hands freed memory back to the system after a large release of connections.
  void trim_after_release();
  // Handles the datagrams already waiting on socket `index` (as many as one wake-up reads), the
  // caller's connection among them, without waiting for more.
  void read_waiting(std::size_t index);
  // An incoming handshake completed or was forgotten: it no longer counts as in progress.
  void handshake_over(QuicConnection& connection, bool completed);
  bool under_handshake_pressure() const { return admission_.under_pressure(); }
  // Released after the lock is let go.
  void bury(std::shared_ptr<void> grave) { graveyard_.push_back(std::move(grave)); }

 private:
  // One try of open_sockets on one shared port. False when a socket could not be opened: with
  // `failed` set when that is the address's own failure, unset when only the shared port was taken.
  bool open_on_one_port(const std::vector<asio::ip::udp::endpoint>& addrs,
                        std::optional<Error>& failed);
  // Whether to take on a new client Initial `hd` from `from`; answers with a Retry or drops it
  // when not, and makes room for it when a full endpoint gives it another's place. A taken one is
  // counted as in progress from then on.
  struct Admitted {
    std::optional<ngtcp2_cid> original_dcid;  // set when the peer came back with a Retry token
  };
  std::optional<Admitted> admit_initial(std::size_t index, const asio::ip::udp::endpoint& from,
                                        const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts);
  // Forgets the oldest handshake in progress from the source that holds the most, to make room.
  void give_up_heaviest_oldest();
  void start_reading(std::size_t index);
  void on_readable(std::size_t index);
  void wait_writable(std::size_t index);
  void on_writable(std::size_t index);
  void drain_error_queue(std::size_t index);
  void handle_datagram(std::size_t index, const asio::ip::udp::endpoint& from, std::uint8_t* data,
                       std::size_t len, std::vector<std::shared_ptr<QuicConnection>>& touched);
  // Writes out every connection a batch of datagrams reached.
  void write_out_touched(std::vector<std::shared_ptr<QuicConnection>>& touched);
  void send_stateless_reset(std::size_t index, const asio::ip::udp::endpoint& to,
                            const ngtcp2_version_cid& vc, std::size_t len);
  // The connection whose peer sent `data` as a stateless reset, if it is one.
  std::shared_ptr<QuicConnection> reset_connection(const std::uint8_t* data, std::size_t len);
  // Where a token is filed: keyed, so neither the lookup's time nor the table's layout tells a
  // sender anything about the tokens we hold.
  std::uint64_t token_slot(const ResetToken& token) const;
  void send_version_negotiation(std::size_t index, const asio::ip::udp::endpoint& to,
                                const ngtcp2_version_cid& vc);
  void close_all(bool send_close);
  std::optional<std::size_t> socket_for(const asio::ip::udp::endpoint& remote) const;
  // One connect's attempts at the peer's addresses.
  class Dial;

  std::mutex mutex_;
  std::vector<std::shared_ptr<void>> graveyard_;

  // Settings, fixed once bound.
  const asio::any_io_executor executor_;
  std::shared_ptr<HookRegistry> registry_;
  const std::shared_ptr<TlsIdentity> identity_;
  const std::vector<Bytes> alpns_;
  const std::shared_ptr<const TransportConfig> config_;
  const std::shared_ptr<ReceivePool> receive_pool_;
  const RelayConfig relay_;
  const std::shared_ptr<AddressLookup> lookup_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::array<std::uint8_t, 16> token_slot_key_{};
  std::array<std::uint8_t, 32> connection_id_key_{};

  // Sockets and dispatch.
  std::vector<std::unique_ptr<UdpSocket>> sockets_;
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>, ConnectionIdHash,
                     std::equal_to<>>
      by_connection_id_;
  std::set<std::shared_ptr<QuicConnection>> connections_;
  std::size_t held_peak_ = 0;  // the most connections held since memory was last handed back
  // Connections peers opened with us that we still hold, in all and by address.
  AddressCounts incoming_held_;
  std::unordered_multimap<std::uint64_t, std::shared_ptr<QuicConnection>> by_reset_token_;

  // Incoming handshakes.
  HandshakeAdmission admission_;
  // The ones admission counts as in progress, oldest first: where a full endpoint finds the
  // handshake that gives way to a newcomer.
  std::deque<std::shared_ptr<QuicConnection>> handshakes_;
  std::size_t handshakes_given_up_ = 0;
  RetryTokens retry_tokens_;
  std::deque<std::shared_ptr<QuicConnection>> incoming_;
  std::shared_ptr<Waiter> accept_waiter_ = std::make_shared<Waiter>();

  // Close state.
  std::weak_ptr<EndpointImpl> user_token_;
  bool closed_ = false;
  bool dead_ = false;
};

// An incoming attempt handed to the user: refused when its last handle goes before the user took
// its connection.
class IncomingImpl {
 public:
  explicit IncomingImpl(std::shared_ptr<QuicConnection> connection)
      : connection_(std::move(connection)) {}
  ~IncomingImpl();
  IncomingImpl(const IncomingImpl&) = delete;
  IncomingImpl& operator=(const IncomingImpl&) = delete;

  asio::ip::udp::endpoint remote() const;
  static asio::awaitable<std::expected<Connecting, Error>> accept(
      std::shared_ptr<IncomingImpl> self);
  static asio::awaitable<std::expected<Connection, Error>> handshake(
      std::shared_ptr<IncomingImpl> self);

 private:
  std::shared_ptr<QuicConnection> connection_;
  bool handed_ = false;  // the user has its Connection
};

}  // namespace qel::transport::detail
