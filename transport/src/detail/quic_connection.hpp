#pragma once

// One QUIC connection: its ngtcp2 connection and TLS session, its streams, its timer, and the
// state machine that turns packets, timer expiries and user operations into packets to send.
// Everything here runs under the endpoint's lock; the user's handles reach it through ConnImpl.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "backend.hpp"
#include "quic_common.hpp"
#include "quic_stream.hpp"
#include "receive_window.hpp"
#include "send_queue.hpp"
#include "tls.hpp"
#include "waiter.hpp"

namespace qel::transport::detail {

class EndpointImpl;

class QuicConnection final : public ConnImpl, public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(std::shared_ptr<EndpointImpl> endpoint, bool is_server, std::size_t socket_index,
                 const asio::ip::udp::endpoint& remote);
  ~QuicConnection() override { destroy_ngtcp2(); }
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // An incoming client that came back after our Retry: its first destination id and the token it
  // returned. Set before init.
  void returned_after_retry(const ngtcp2_cid& original_dcid, Bytes token);
  // A dial's attempts all wake the one dialler: `waiter` replaces the handshake's own.
  void wake_on_handshake(std::shared_ptr<Waiter> waiter) { handshake_waiter_ = std::move(waiter); }
  // Creates the ngtcp2 connection and its TLS session and registers its ids with the endpoint.
  // A server passes the client's first ids; a client passes the id it expects the peer to prove.
  std::expected<void, std::string> init(const ngtcp2_cid* client_dcid, const ngtcp2_cid* peer_scid,
                                        std::optional<EndpointId> expected_peer,
                                        const std::vector<Bytes>& offered_alpns);
  void destroy_ngtcp2();
  void release_tls();
  // Starts a key update from our side (for the transport's own tests); false when the connection
  // is closing or an update is still in progress.
  bool start_key_update();
  // The handshake is over on this side for good (its TLS session released) and no packet
  // awaits the peer's acknowledgement (for the transport's own tests).
  bool settled() const;
  // The connection-level receive window the peer is given now (for the transport's own tests).
  std::uint64_t receive_window() const;

  // --- ConnImpl ---
  EndpointId remote_id() const override { return remote_key_; }
  Bytes alpn() const override { return negotiated_alpn_; }
  std::vector<PathInfo> paths() const override;
  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> open_bi() override;
  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> accept_bi() override;
  void close(std::uint64_t app_code, std::span<const std::uint8_t> reason) override;
  asio::awaitable<CloseReason> closed() override;
  std::optional<CloseReason> close_reason() const override;
  std::uint64_t stable_id() const override { return stable_id_; }
  void released() override;

  // --- under the endpoint lock ---
  EndpointImpl& endpoint() const { return *endpoint_; }
  bool is_server() const { return server_; }
  std::size_t socket_index() const { return socket_index_; }
  const asio::ip::udp::endpoint& remote() const { return remote_; }
  bool has_library_state() const { return conn_ != nullptr; }
  bool handshake_done() const { return handshake_done_; }
  const std::shared_ptr<Waiter>& handshake_waiter() const { return handshake_waiter_; }
  // Why the connection ended, once it has.
  const std::optional<CloseReason>& end_reason() const { return reason_; }
  // Why the handshake failed, in our words; empty when nothing more telling than end_reason.
  const std::string& failure() const { return failure_; }
  // The peer's host said nobody listens at the address.
  bool unreachable() const { return unreachable_; }
  std::optional<Error> connection_error() const {
    if (reason_)
      return connection_lost(*reason_);
    return std::nullopt;
  }
  // The ids the endpoint knows this connection by.
  const std::vector<std::string>& connection_ids() const { return connection_ids_; }
  // The stateless-reset tokens of the connection ids we send to now (ngtcp2 tells us as it starts
  // and stops using each).
  const std::vector<ResetToken>& peer_reset_tokens() const { return peer_reset_tokens_; }
  // Whether `token` is one of them; takes the same time wherever the tokens differ.
  bool has_peer_reset_token(const ResetToken& token) const;
  // The peer answered with a stateless reset: it no longer knows the connection. Ends it without
  // another packet to the peer.
  void reset_by_peer();

  void receive(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
  void write_out();
  // Ends the connection with `why`; when `cc` is given, a CONNECTION_CLOSE is sent first. A
  // lingering connection stays known for a while to answer the peer's late packets.
  void terminate(CloseReason why, const ngtcp2_connection_close_error* cc, bool linger);
  // The endpoint closes: a connection past its handshake says so to the peer when `send_close`.
  void close_for_endpoint(bool send_close);
  // An ICMP error from `to` refused our packets: a dial still in its handshake gives up.
  void refused_by_host(const asio::ip::udp::endpoint& to);
  // The user has a Connection now; `keepalive` is the endpoint's user token, held meanwhile.
  void hand_out(std::shared_ptr<EndpointImpl> keepalive) { keepalive_ = std::move(keepalive); }
  // An incoming handshake counted by the endpoint's admission until it completes or is removed.
  void count_as_admitted() { admitted_ = true; }
  // Stops counting it; true when it was counted.
  bool end_admission() { return std::exchange(admitted_, false); }
  // The endpoint forgot the connection: it frees its ngtcp2 state and wakes every waiter. What
  // must not be released under the lock goes to `graveyard`.
  void removed(std::vector<std::shared_ptr<void>>& graveyard);
  // The execution context is gone: no timer or socket may be touched again.
  void context_gone(std::vector<std::shared_ptr<void>>& graveyard);

  // --- for the streams ---
  void queue_send(const std::shared_ptr<QuicStream>& s) { send_queue_.add(s); }
  // The most that one stream holds of written bytes the peer has not acknowledged: a stream
  // window's worth (peers take the same settings), at least 64 KiB. A writer with more waits
  // until half of it is acknowledged.
  std::uint64_t send_buffer_limit() const;
  // The application took `n` bytes of `s` (or they were dropped unread): give the peer that much
  // more credit, and more on the connection when its window grows.
  void consumed(const QuicStream& s, std::size_t n);
  // `n` bytes arrived in order: the connection's window may grow for the ones waiting unread.
  void delivered(std::size_t n);
  // Sends RESET_STREAM for `s` (its reset code is set) and drops what it still had to send.
  void reset_now(QuicStream& s);
  // Tells the peer to stop sending on `s`, unless the stream already ended.
  void shutdown_read(const QuicStream& s, std::uint64_t code);

 private:
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->conn_;
  }
  static ngtcp2_callbacks make_callbacks(bool server);
  // The steps of init. The path to the peer, and the datagram size and pacing it calls for.
  void set_path(bool loopback);
  // ngtcp2's settings and our transport parameters, flow control windows among them.
  ngtcp2_settings make_settings(bool loopback) const;
  ngtcp2_transport_params make_transport_params() const;
  // The connection-level window the peer is given first.
  std::uint64_t first_receive_window() const;
  // The ngtcp2 connection itself, with `scid` our first id; a server also answers for the client's
  // Retry, when it came back after one.
  std::expected<void, std::string> create_conn(const ngtcp2_cid* client_dcid,
                                               const ngtcp2_cid* peer_scid, const ngtcp2_cid& scid,
                                               ngtcp2_settings& settings,
                                               ngtcp2_transport_params& params);
  std::expected<void, std::string> start_tls(const std::vector<Bytes>& offered_alpns);
  // Files the connection under its ids with the endpoint.
  void register_connection_ids(const ngtcp2_cid& scid, const ngtcp2_cid* client_dcid);

  // ngtcp2's callbacks; they run inside ngtcp2 calls, under the endpoint lock.
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                 std::uint64_t, const std::uint8_t* data, std::size_t len,
                                 void* user_data, void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data);
  static int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                             std::uint64_t app_code, void* user_data, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                             std::uint64_t app_code, void* user_data, void*);
  static int on_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len,
                      void* user_data, void*);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                       void* user_data, void*);
  static int on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* user_data);
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                      std::size_t cidlen, void* user_data);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);
  static int on_dcid_status(ngtcp2_conn*, int type, std::uint64_t seq, const ngtcp2_cid* cid,
                            const std::uint8_t* token, void* user_data);
  static int on_handshake_completed(ngtcp2_conn*, void* user_data);
  static int on_handshake_confirmed(ngtcp2_conn*, void* user_data);
  static int on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t datalen, void* user_data);

  std::shared_ptr<QuicStream> stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  bool opened_by_peer(std::int64_t stream_id) const { return ((stream_id & 0x1) != 0) != server_; }
  // Writes one packet at `at`, its frames taken from the streams in turn: its length, 0 when
  // nothing is due, or ngtcp2's error.
  ngtcp2_ssize write_packet(std::uint8_t* at, ngtcp2_tstamp ts);
  // Spaces the next packets after a write at `ts`, once the first RTT sample exists.
  void pace(ngtcp2_tstamp ts);
  void arm_timer();
  void on_timer();
  // What the timer finds due at `ts`: 0 while the connection goes on, kStalledHandshake, or the
  // ngtcp2 error that ends it.
  static constexpr int kStalledHandshake = 1;
  // How long the peer may stay silent once the handshake is done: our idle timeout, or three
  // PTOs when those are longer; and the moment that ends, counted from the later of the last
  // packet heard and the first stream data sent since.
  ngtcp2_tstamp idle_limit() const;
  ngtcp2_tstamp silent_until() const;
  int expire(ngtcp2_tstamp ts);
  // Runs write_out again soon, once, from the executor.
  void resume_writing();
  void fail_on_error(int rv);
  void notify_all();

  // Identity and path.
  const std::shared_ptr<EndpointImpl> endpoint_;
  const bool server_;
  const std::size_t socket_index_;
  const asio::ip::udp::endpoint remote_;
  const std::uint64_t stable_id_;
  std::vector<std::string> connection_ids_;
  std::vector<ResetToken> peer_reset_tokens_;
  std::shared_ptr<EndpointImpl> keepalive_;  // the endpoint's user token while a user handle lives

  // ngtcp2 and TLS.
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};
  std::size_t payload_ = kDefaultPayload;
  bool pacing_ = true;
  bool pacer_started_ = false;  // the pacer has had its first update after the first RTT sample
  std::optional<asio::steady_timer> timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;
  bool timer_armed_ = false;
  bool resume_posted_ = false;

  // Handshake state.
  PeerCheck check_;
  bool handshake_done_ = false;
  bool confirmed_ = false;  // the handshake is confirmed: no more Initial packets
  bool admitted_ = false;
  ngtcp2_tstamp last_heard_ = 0;  // the last packet from the peer that decrypted
  // When we first sent stream data after last_heard_; whether we have since.
  ngtcp2_tstamp active_since_ = 0;
  bool sent_since_heard_ = false;
  std::optional<ngtcp2_cid> retry_original_dcid_;
  Bytes retry_token_;
  Bytes negotiated_alpn_;
  EndpointId remote_key_{};
  std::shared_ptr<Waiter> handshake_waiter_ = std::make_shared<Waiter>();

  // Streams.
  // Lives as long as this object, which every stream handle holds: the bytes the streams still
  // buffer are covered by the window's growth until the last handle goes.
  std::optional<ReceiveWindow> receive_window_;
  std::map<std::int64_t, std::shared_ptr<QuicStream>> streams_;
  Fifo<std::shared_ptr<QuicStream>> incoming_streams_;
  SendQueue send_queue_;
  std::vector<std::shared_ptr<QuicStream>> resets_due_;  // deferred resets whose stream is known
  std::shared_ptr<Waiter> accept_waiter_ = std::make_shared<Waiter>();
  std::shared_ptr<Waiter> open_waiter_ = std::make_shared<Waiter>();

  // Close state.
  std::optional<CloseReason> reason_;
  std::string failure_;
  // What our side found wrong when it ended the handshake from a callback; it picks the TLS
  // alert the peer is sent, and `failure_` says it in words.
  enum class HandshakeFault {
    PeerKey,       // the peer proved no key we take: bad_certificate
    NoCommonAlpn,  // no ALPN id both sides accept: no_application_protocol
  };
  HandshakeFault handshake_fault_ = HandshakeFault::PeerKey;
  bool unreachable_ = false;
  bool closing_ = false;  // we sent CONNECTION_CLOSE or are draining; kept until removal
  Bytes close_packet_;
  ngtcp2_tstamp last_close_sent_ = 0;
  std::shared_ptr<Waiter> closed_waiter_ = std::make_shared<Waiter>();
};

}  // namespace qel::transport::detail
