// A QUIC connection: its set-up, the state machine that reads packets, writes what is due, keeps
// the timer and ends the connection, and the operations behind the user's Connection handle.

#include "detail/quic_connection.hpp"
#include "detail/connection_memory.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <asio/post.hpp>

#include "detail/quic_endpoint.hpp"

namespace qel::transport::detail {

namespace {

// While the endpoint is under handshake pressure, an incoming handshake whose peer has been
// silent this long is given up: an honest peer answers or probes well within it.
constexpr ngtcp2_duration kHandshakeStall = 2 * NGTCP2_SECONDS;

// The peer's CONNECTION_CLOSE, in words.
CloseReason reason_from_close_error(const ngtcp2_connection_close_error& cc) {
  Bytes reason(cc.reason, cc.reason + cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return CloseReason{
          CloseReason::Kind::ApplicationClosed, cc.error_code, std::move(reason), {}};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return CloseReason{CloseReason::Kind::TimedOut, 0, {}, {}};
    default:
      break;
  }
  std::string text;
  if (cc.error_code == NGTCP2_CRYPTO_ERROR + kAlertNoApplicationProtocol) {
    text = "peer refused the ALPN id";
  } else if (cc.error_code == NGTCP2_CRYPTO_ERROR + kAlertBadCertificate ||
             cc.error_code == NGTCP2_CRYPTO_ERROR + kAlertUnsupportedCertificate ||
             cc.error_code == NGTCP2_CRYPTO_ERROR + kAlertCertificateRequired) {
    text = "peer refused our key";
  } else if (cc.error_code == NGTCP2_NO_ERROR) {
    text = "closed by peer";
  } else if (cc.error_code == NGTCP2_CONNECTION_REFUSED) {
    text = "peer refused the connection";
  } else {
    text = "peer error " + std::to_string(cc.error_code);
  }
  if (!reason.empty())
    text += " (" + std::string(reason.begin(), reason.end()) + ")";
  return CloseReason{CloseReason::Kind::TransportError, cc.error_code, std::move(reason), text};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up and tear-down

QuicConnection::QuicConnection(std::shared_ptr<EndpointImpl> endpoint, bool is_server,
                               std::size_t socket_index, const asio::ip::udp::endpoint& remote)
    : endpoint_(std::move(endpoint)),
      server_(is_server),
      socket_index_(socket_index),
      remote_(remote),
      stable_id_(next_stable_id()) {}

void QuicConnection::returned_after_retry(const ngtcp2_cid& original_dcid, Bytes token) {
  retry_original_dcid_ = original_dcid;
  retry_token_ = std::move(token);
}

std::expected<void, std::string> QuicConnection::init(const ngtcp2_cid* client_dcid,
                                                      const ngtcp2_cid* peer_scid,
                                                      std::optional<EndpointId> expected_peer,
                                                      const std::vector<Bytes>& offered_alpns) {
  check_.expected = expected_peer;
  const bool loopback = is_loopback(remote_);
  set_path(loopback);
  auto settings = make_settings(loopback);
  auto params = make_transport_params();
  receive_window_.emplace(endpoint_->receive_pool(), first_receive_window(),
                          endpoint_->config().connection_receive_window, settings.initial_ts);
  ngtcp2_cid scid;
  endpoint_->new_connection_id(scid);
  if (auto made = create_conn(client_dcid, peer_scid, scid, settings, params); !made)
    return made;
  if (auto started = start_tls(offered_alpns); !started)
    return started;
  const auto& cfg = endpoint_->config();
  if (cfg.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, duration_of(cfg.keep_alive_interval));
  }
  register_connection_ids(scid, client_dcid);
  timer_.emplace(endpoint_->executor());
  return {};
}

void QuicConnection::set_path(bool loopback) {
  const auto& cfg = endpoint_->config();
  const auto& local = endpoint_->socket(socket_index_).local();
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                           static_cast<ngtcp2_socklen>(local.size()),
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote_.data()),
                           static_cast<ngtcp2_socklen>(remote_.size()), nullptr);
  if (cfg.max_udp_payload != 0) {
    payload_ =
        std::clamp<std::size_t>(cfg.max_udp_payload, NGTCP2_MAX_UDP_PAYLOAD_SIZE, kMaxDatagram);
  } else {
    payload_ = loopback ? kLoopbackPayload : kDefaultPayload;
  }
  // Towards loopback there is no link to spare from bursts, only timers to pay for.
  pacing_ = !loopback;
}

ngtcp2_settings QuicConnection::make_settings(bool loopback) const {
  const auto& cfg = endpoint_->config();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_timestamp();
  settings.rand_ctx.native_handle = nullptr;
  settings.max_tx_udp_payload_size = payload_;
  if (payload_ > kDefaultPayload) {
    // Big datagrams from the first packet on: there is nothing to probe for.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  if (loopback) {
    // Loopback hands over whole offloaded batches at once; an acknowledgement for every second
    // packet there only adds datagrams, each a system call on both sides.
    settings.ack_thresh = kLoopbackAckThreshold;
  }
  settings.max_stream_window = std::max<std::uint64_t>(cfg.stream_receive_window, 1);
  // The connection's window grows by our own rule (ReceiveWindow), out of the endpoint's pool;
  // ngtcp2's own growth would take no account of the other connections.
  settings.max_window = 0;
  auto handshake_limit = std::min(cfg.handshake_timeout, cfg.max_idle_timeout);
  if (handshake_limit.count() > 0)
    settings.handshake_timeout = duration_of(handshake_limit);
  return settings;
}

std::uint64_t QuicConnection::first_receive_window() const {
  const auto& cfg = endpoint_->config();
  return std::min(cfg.initial_connection_receive_window, cfg.connection_receive_window);
}

ngtcp2_transport_params QuicConnection::make_transport_params() const {
  const auto& cfg = endpoint_->config();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = first_receive_window();
  params.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = duration_of(cfg.max_idle_timeout);
  params.active_connection_id_limit = 4;
  params.max_udp_payload_size = kMaxDatagram;
  return params;
}

std::expected<void, std::string> QuicConnection::create_conn(const ngtcp2_cid* client_dcid,
                                                             const ngtcp2_cid* peer_scid,
                                                             const ngtcp2_cid& scid,
                                                             ngtcp2_settings& settings,
                                                             ngtcp2_transport_params& params) {
  auto callbacks = make_callbacks(server_);
  int rv;
  if (server_) {
    params.original_dcid = *client_dcid;
    if (retry_original_dcid_) {
      // The client's address is proven: ngtcp2 lifts the amplification limit for it.
      params.original_dcid = *retry_original_dcid_;
      params.retry_scid = *client_dcid;
      params.retry_scid_present = 1;
      settings.token = ngtcp2_vec{retry_token_.data(), retry_token_.size()};
    }
    params.stateless_reset_token_present = 1;
    endpoint_->reset_token(scid, params.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&conn_, peer_scid, &scid, &path_.path, NGTCP2_PROTO_VER_V1,
                                &callbacks, &settings, &params, connection_memory(), this);
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = kFirstDestinationIdLength;
    randombytes_buf(dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                &settings, &params, connection_memory(), this);
  }
  if (rv != 0) {
    conn_ = nullptr;
    return std::unexpected("cannot create connection: " + library_error_text(rv));
  }
  return {};
}

std::expected<void, std::string> QuicConnection::start_tls(
    const std::vector<Bytes>& offered_alpns) {
  conn_ref_.get_conn = &QuicConnection::get_conn;
  conn_ref_.user_data = this;
  auto session = make_session(endpoint_->identity(), server_, offered_alpns, &conn_ref_, &check_);
  if (!session)
    return std::unexpected(session.error());
  tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

void QuicConnection::register_connection_ids(const ngtcp2_cid& scid,
                                             const ngtcp2_cid* client_dcid) {
  auto key = connection_id_key(scid);
  endpoint_->add_connection_id(key, shared_from_this());
  connection_ids_.push_back(key);
  if (server_) {
    // The client keeps addressing us by the id it chose until it learns ours.
    auto initial = connection_id_key(*client_dcid);
    endpoint_->add_connection_id(initial, shared_from_this());
    connection_ids_.push_back(initial);
  }
}

void QuicConnection::destroy_ngtcp2() {
  if (conn_)
    ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  release_tls();
}

// Once the handshake is confirmed, QUIC has no use left for the TLS session: keys are updated from
// the secrets ngtcp2 keeps, and the only post-handshake message a peer may still send is a session
// ticket, which we never use. Dropping it early saves each idle connection several KiB.
void QuicConnection::release_tls() {
  if (!tls_)
    return;
  if (conn_)
    ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
}

void QuicConnection::removed(std::vector<std::shared_ptr<void>>& graveyard) {
  connection_ids_.clear();
  peer_reset_tokens_.clear();
  closing_ = false;
  timer_.reset();
  destroy_ngtcp2();
  if (!reason_)
    reason_ = CloseReason{CloseReason::Kind::EndpointClosed, 0, {}, {}};
  if (keepalive_)
    graveyard.push_back(std::move(keepalive_));
  keepalive_.reset();
  notify_all();
}

void QuicConnection::context_gone(std::vector<std::shared_ptr<void>>& graveyard) {
  if (!reason_)
    reason_ = CloseReason{CloseReason::Kind::EndpointClosed, 0, {}, {}};
  timer_.reset();
  if (keepalive_)
    graveyard.push_back(std::move(keepalive_));
}

// ---------------------------------------------------------------------------------------------
// Ending

void QuicConnection::notify_all() {
  handshake_waiter_->notify();
  accept_waiter_->notify();
  open_waiter_->notify();
  closed_waiter_->notify();
  for (auto& [id, s] : streams_) {
    s->readable()->notify();
    s->writable()->notify();
  }
  for (auto& s : incoming_streams_) {
    s->readable()->notify();
    s->writable()->notify();
  }
}

void QuicConnection::terminate(CloseReason why, const ngtcp2_connection_close_error* cc,
                               bool linger) {
  if (!reason_)
    reason_ = std::move(why);
  if (cc && conn_ && !closing_ && !endpoint_->dead()) {
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info pi;
    auto* buf = DatagramBuffers::of_this_thread().send_buffer();
    auto n = ngtcp2_conn_write_connection_close(conn_, &path.path, &pi, buf, kDefaultPayload, cc,
                                                now_timestamp());
    if (n > 0) {
      close_packet_.assign(buf, buf + n);
      endpoint_->send_batch(socket_index_, remote_, buf, static_cast<std::size_t>(n),
                            static_cast<std::size_t>(n));
    }
  }
  notify_all();
  // Streams keep what they received (readers may still drain it), but nothing more is sent.
  send_queue_.clear();
  if (linger && conn_ && !endpoint_->dead()) {
    // Stay known for three PTOs so the peer's late packets meet our CONNECTION_CLOSE again (or,
    // when draining, are absorbed silently).
    closing_ = true;
    auto self = shared_from_this();
    auto pto = ngtcp2_conn_get_pto(conn_);
    timer_at_ = now_timestamp() + 3 * pto;
    timer_armed_ = true;
    timer_->expires_at(time_of(timer_at_));
    timer_->async_wait([self](std::error_code ec) {
      if (ec)
        return;
      EndpointImpl::Lock lock(*self->endpoint_);
      if (self->closing_)
        self->endpoint_->remove_connection(self);
    });
    return;
  }
  endpoint_->remove_connection(shared_from_this());
}

bool QuicConnection::has_peer_reset_token(const ResetToken& token) const {
  bool found = false;
  for (const auto& t : peer_reset_tokens_)
    found |= sodium_memcmp(t.data(), token.data(), t.size()) == 0;
  return found;
}

void QuicConnection::reset_by_peer() {
  if (reason_ || closing_ || !conn_)
    return;
  // Draining: the peer is told nothing more, and what it still sends is absorbed for a while.
  terminate(CloseReason{CloseReason::Kind::Reset, 0, {}, {}}, nullptr, true);
}

void QuicConnection::close_for_endpoint(bool send_close) {
  if (reason_)
    return;
  if (send_close) {
    static const char kWhy[] = "endpoint closed";
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(
        &cc, 0, reinterpret_cast<const std::uint8_t*>(kWhy), sizeof(kWhy) - 1);
    terminate(CloseReason{CloseReason::Kind::EndpointClosed, 0, {}, {}},
              handshake_done_ ? &cc : nullptr, false);
  } else {
    terminate(CloseReason{CloseReason::Kind::EndpointClosed, 0, {}, {}}, nullptr, false);
  }
}

void QuicConnection::refused_by_host(const asio::ip::udp::endpoint& to) {
  // Only a dial still in its handshake gives up on an ICMP error: an established connection does
  // not let an unauthenticated packet end it.
  if (server_ || handshake_done_ || reason_ || remote_ != to)
    return;
  failure_ = "connection refused (" + to_string(to) + ")";
  unreachable_ = true;
  terminate(CloseReason{CloseReason::Kind::TransportError, 0, {}, failure_}, nullptr, false);
}

void QuicConnection::fail_on_error(int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    auto why = reason_from_close_error(cc);
    terminate(std::move(why), nullptr, true);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminate(CloseReason{CloseReason::Kind::TimedOut, 0, {}, {}}, nullptr, false);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    if (failure_.empty())
      failure_ = "handshake timed out";
    terminate(CloseReason{CloseReason::Kind::TimedOut, 0, {}, {}}, nullptr, false);
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    if (rv == NGTCP2_ERR_CALLBACK_FAILURE)
      alert = handshake_fault_ == HandshakeFault::NoCommonAlpn ? kAlertNoApplicationProtocol
                                                               : kAlertBadCertificate;
    if (alert == 0)
      alert = kAlertHandshakeFailure;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    if (failure_.empty())
      failure_ = check_.failure.empty() ? "TLS handshake failed" : check_.failure;
    text = failure_;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    text = library_error_text(rv);
    if (failure_.empty())
      failure_ = text;
  }
  terminate(CloseReason{CloseReason::Kind::TransportError, cc.error_code, {}, text}, &cc, true);
}

// ---------------------------------------------------------------------------------------------
// Packets in and out

void QuicConnection::receive(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
  if (!conn_)
    return;
  if (closing_) {
    // Answer at most once per PTO with our CONNECTION_CLOSE.
    if (!close_packet_.empty() && ts - last_close_sent_ > ngtcp2_conn_get_pto(conn_)) {
      last_close_sent_ = ts;
      endpoint_->send_batch(socket_index_, remote_, close_packet_.data(), close_packet_.size(),
                            close_packet_.size());
    }
    return;
  }
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, data, len, ts);
  // Only a packet that decrypted counts as word from the peer: anyone who saw a connection id
  // can send junk for it.
  if (rv == 0) {
    last_heard_ = ts;
    sent_since_heard_ = false;
  }
  if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) {
    resets_due_.clear();
    fail_on_error(rv);
    return;
  }
  // The acceptor's handshake is over with the dialler's Finished; the dialler's once confirmed.
  if (tls_ && (confirmed_ || (server_ && handshake_done_)))
    release_tls();
  auto due = std::move(resets_due_);
  resets_due_.clear();
  for (auto& s : due) {
    if (s->reset_deferred())
      reset_now(*s);
  }
}

std::uint64_t QuicConnection::send_buffer_limit() const {
  return std::max<std::uint64_t>(endpoint_->config().stream_receive_window, 65536);
}

void QuicConnection::consumed(const QuicStream& s, std::size_t n) {
  if (!conn_ || n == 0 || reason_)
    return;
  // A stream the peer reset or that ngtcp2 forgot takes no more data: only the connection's
  // credit comes back.
  if (!s.closed() && !s.peer_reset_code())
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id(), n);
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  ngtcp2_conn_extend_max_offset(conn_,
                                receive_window_->consumed(n, now_timestamp(), stat.smoothed_rtt));
}

void QuicConnection::delivered(std::size_t n) {
  if (!conn_ || n == 0 || reason_)
    return;
  if (const std::uint64_t growth = receive_window_->delivered(n); growth != 0)
    ngtcp2_conn_extend_max_offset(conn_, growth);
}

void QuicConnection::reset_now(QuicStream& s) {
  s.drop_unsent();
  if (conn_ && !s.closed())
    ngtcp2_conn_shutdown_stream_write(conn_, s.id(), *s.reset_code());
  s.writable()->notify();
}

void QuicConnection::shutdown_read(const QuicStream& s, std::uint64_t code) {
  if (conn_ && !reason_ && !s.closed() && !s.fin_received())
    ngtcp2_conn_shutdown_stream_read(conn_, s.id(), code);
}

namespace {

// The packets of one write_out call, written one after another into the thread's send buffer and
// grouped into GSO batches (equal segments, the last one may be shorter); the batches go to the
// socket `quanta` at a time, in one system call.
class PacketBatches {
 public:
  // What adding a packet led to.
  enum class Added {
    More,        // room for more packets
    QuantaDone,  // this call's quanta are written: let other work run first
    Blocked,     // the socket is blocked
  };

  PacketBatches(EndpointImpl& endpoint, std::size_t socket_index,
                const asio::ip::udp::endpoint& remote, std::size_t payload, std::size_t quantum,
                std::size_t quanta)
      : endpoint_(endpoint),
        socket_index_(socket_index),
        remote_(remote),
        buffer_(DatagramBuffers::of_this_thread().send_buffer()),
        payload_(payload),
        quantum_(quantum),
        quanta_(quanta) {}

  // Where the next packet is written.
  std::uint8_t* next_packet() const { return buffer_ + base_ + offset_; }

  // Takes the packet of `length` bytes just written at next_packet().
  Added add(std::size_t length) {
    total_ += length;
    if (count_ == 0) {
      start_batch(length);
    } else if (length > segment_) {
      if (!start_bigger_batch(length))
        return Added::Blocked;
    } else {
      offset_ += length;
      ++count_;
    }
    const bool last_short = count_ > 1 && length < segment_;
    if (last_short || count_ >= kMaxGsoSegments || offset_ + payload_ > quantum_ ||
        !endpoint_.socket(socket_index_).gso()) {
      if (!end_batch())
        return Added::Blocked;
      if (total_ >= quantum_ * quanta_)
        return Added::QuantaDone;
    }
    return Added::More;
  }

  // Hands every written packet to the socket; false when it is blocked.
  bool flush() {
    const bool ended = end_batch();
    return send_ready() && ended;
  }

 private:
  void start_batch(std::size_t length) {
    segment_ = length;
    offset_ = length;
    count_ = 1;
  }

  // A bigger packet cannot follow smaller segments in one GSO batch: the batch ends before it,
  // and it starts the next one where it already is. False when the socket is blocked.
  bool start_bigger_batch(std::size_t length) {
    ready_[ready_count_++] = UdpSocket::Batch{buffer_ + base_, offset_, segment_};
    const std::size_t at = base_ + offset_;
    base_ = at;
    bool sent = true;
    if (ready_count_ == quanta_) {
      // No room for another batch: the written ones go first, then this packet moves to the
      // front (what the socket keeps, it has copied).
      sent = send_ready();
      std::memmove(buffer_, buffer_ + at, length);
    }
    start_batch(length);
    return sent;
  }

  // Ends the current batch; sends what is written once there is room for no further batch.
  bool end_batch() {
    if (offset_ > 0) {
      ready_[ready_count_++] = UdpSocket::Batch{buffer_ + base_, offset_, segment_};
      base_ += offset_;
    }
    offset_ = 0;
    segment_ = 0;
    count_ = 0;
    if (ready_count_ == quanta_)
      return send_ready();
    return true;
  }

  // Hands every ended batch to the socket; false when it is blocked.
  bool send_ready() {
    bool sent = true;
    if (ready_count_ > 0) {
      sent = endpoint_.send_batches(socket_index_, remote_,
                                    std::span<const UdpSocket::Batch>(ready_.data(), ready_count_));
    }
    ready_count_ = 0;
    base_ = 0;
    return sent;
  }

  // Where the packets go.
  EndpointImpl& endpoint_;
  const std::size_t socket_index_;
  const asio::ip::udp::endpoint& remote_;

  // Limits of this call.
  std::uint8_t* const buffer_;
  const std::size_t payload_;
  const std::size_t quantum_;  // the most bytes of one batch
  const std::size_t quanta_;   // batches per system call, and per call of write_out
  std::size_t total_ = 0;      // bytes written this call

  // Batches ended and not yet handed to the socket.
  std::array<UdpSocket::Batch, DatagramBuffers::kSendBatches> ready_;
  std::size_t ready_count_ = 0;

  // The current batch.
  std::size_t base_ = 0;     // where it starts in the buffer
  std::size_t offset_ = 0;   // its bytes
  std::size_t segment_ = 0;  // the size of its packets
  std::size_t count_ = 0;    // its packets
};

}  // namespace

void QuicConnection::write_out() {
  if (!conn_ || closing_ || reason_ || endpoint_->dead())
    return;
  const auto ts = now_timestamp();
  const std::size_t quantum =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_), payload_, kMaxGsoBytes);
  // Unpaced and with big packets (towards loopback), several quanta go out per call, all in one
  // system call: the receiver then wakes once for them, and acknowledges them together. With
  // packets of a real network's size the per-packet work dominates, and such bursts measured
  // slower.
  const std::size_t quanta =
      pacing_ || payload_ <= kDefaultPayload ? 1 : DatagramBuffers::kSendBatches;
  PacketBatches batches(*endpoint_, socket_index_, remote_, payload_, quantum, quanta);
  bool more = false;  // stopped after the quanta; ngtcp2 may have more
  for (;;) {
    const auto n = write_packet(batches.next_packet(), ts);
    if (n < 0) {
      batches.flush();
      fail_on_error(static_cast<int>(n));
      return;
    }
    if (n == 0)
      break;
    const auto added = batches.add(static_cast<std::size_t>(n));
    if (added == PacketBatches::Added::Blocked)
      break;
    if (added == PacketBatches::Added::QuantaDone) {
      more = true;
      break;
    }
  }
  batches.flush();
  // The quanta went out: let the endpoint's other work run, then go on at once instead of waiting
  // for the next acknowledgement or timer.
  if (more)
    resume_writing();
  pace(ts);
  arm_timer();
}

ngtcp2_ssize QuicConnection::write_packet(std::uint8_t* at, ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  for (;;) {
    const auto s = send_queue_.next();
    std::int64_t sid = -1;
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id();
      bool with_finish = false;
      nvec = s->unsent(vec, 16, with_finish);
      // FIN rides with the last bytes when they all fit in this call's vectors.
      if (with_finish)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    // Until the handshake is confirmed a datagram may carry an Initial, which ngtcp2 pads to all
    // the room it is given: the handshake keeps to the size a real network allows, which also
    // keeps the peer's decryption buffer small for an idle connection's whole life.
    const std::size_t room = confirmed_ ? payload_ : std::min(payload_, kDefaultPayload);
    const auto n = ngtcp2_conn_writev_stream(conn_, &path_.path, &pi, at, room, &datalen, flags,
                                             sid, nvec ? vec : nullptr, nvec, ts);
    if (datalen >= 0 && s) {
      const bool fin = (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0;
      s->sent(static_cast<std::uint64_t>(datalen), fin);
      if ((datalen > 0 || fin) && !sent_since_heard_) {
        sent_since_heard_ = true;
        active_since_ = ts;
      }
      // Its bytes went into the packet, whether or not they filled it: the next stream's turn.
      send_queue_.took_turn(s);
    }
    if (n == NGTCP2_ERR_WRITE_MORE)
      continue;  // the packet has room for more
    if (n == NGTCP2_ERR_STREAM_SHUT_WR && s && s->may_still_send()) {
      // Only the peer's STOP_SENDING shuts a stream we did not reset (ngtcp2 then resets it).
      s->shut_by_peer();
      s->writable()->notify();
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // Waits for MAX_STREAM_DATA (extend_max_stream_data queues it again).
      if (s)
        send_queue_.set_aside(s);
      continue;
    }
    return n;
  }
}

void QuicConnection::pace(ngtcp2_tstamp ts) {
  // ngtcp2 0.12 spaces packets by the smoothed RTT, which before the first RTT sample is the
  // initial RTT (333 ms): the wait it would set after our very first flight holds the next flight
  // (the client's Certificate/Finished) for tens of milliseconds although the peer's answer has
  // long arrived. Until a sample exists we leave the pacer unset: the first flight is one
  // congestion-window-limited burst, which loss recovery allows, and the timers that decide
  // retransmissions keep the standard initial RTT. The bytes of that unpaced flight are not
  // charged afterwards: the first update after the sample starts the pacer from a time already
  // past (ngtcp2 would otherwise hold the first packets after the handshake, the ceremony's
  // opening frames, for the whole flight's pacing interval, about 10 ms at a 50 ms RTT).
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  if (pacing_ && cstat.first_rtt_sample_ts != UINT64_MAX) {
    ngtcp2_conn_update_pkt_tx_time(conn_, pacer_started_ ? ts : 0);
    pacer_started_ = true;
  }
}

void QuicConnection::resume_writing() {
  if (resume_posted_)
    return;
  resume_posted_ = true;
  asio::post(endpoint_->executor(), [self = shared_from_this()] {
    EndpointImpl::Lock lock(self->endpoint());
    self->resume_posted_ = false;
    self->write_out();
  });
}

ngtcp2_tstamp QuicConnection::idle_limit() const {
  return std::max<ngtcp2_tstamp>(duration_of(endpoint_->config().max_idle_timeout),
                                 3 * ngtcp2_conn_get_pto(conn_));
}

ngtcp2_tstamp QuicConnection::silent_until() const {
  return handshake_done_ ? std::max(last_heard_, active_since_) + idle_limit() : UINT64_MAX;
}

void QuicConnection::arm_timer() {
  if (!conn_ || closing_ || !timer_)
    return;
  auto expiry = std::min(ngtcp2_conn_get_expiry(conn_), silent_until());
  if (expiry == UINT64_MAX)
    return;
  // A wait already pending for an earlier moment re-checks then; only an earlier expiry needs a
  // new wait.
  if (timer_armed_ && timer_at_ <= expiry)
    return;
  timer_at_ = expiry;
  timer_armed_ = true;
  timer_->expires_at(time_of(expiry));
  timer_->async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec == asio::error::operation_aborted)
      return;
    EndpointImpl::Lock lock(*self->endpoint_);
    self->timer_armed_ = false;
    self->on_timer();
  });
}

void QuicConnection::on_timer() {
  if (!conn_ || closing_ || reason_ || endpoint_->dead())
    return;
  int rv = expire(now_timestamp());
  if (rv != 0) {
    // A timer handled late, after this thread was held up, can find the idle period over while
    // the peer's packets of meanwhile still wait unread on the socket: they, not the clock, say
    // whether the peer is gone. Hear them out before giving up.
    const auto heard = last_heard_;
    endpoint_->read_waiting(socket_index_);
    if (!conn_ || closing_ || reason_ || endpoint_->dead())
      return;
    if (last_heard_ != heard)
      rv = expire(now_timestamp());
  }
  if (rv == kStalledHandshake) {
    failure_ = "handshake timed out";
    terminate(CloseReason{CloseReason::Kind::TimedOut, 0, {}, {}}, nullptr, false);
    return;
  }
  if (rv != 0) {
    fail_on_error(rv);
    return;
  }
  write_out();
  arm_timer();
}

int QuicConnection::expire(ngtcp2_tstamp ts) {
  // Its retransmission timer brought us here; under pressure, a peer that went quiet gives its
  // slot back.
  if (admitted_ && endpoint_->under_handshake_pressure() && ts - last_heard_ > kHandshakeStall)
    return kStalledHandshake;
  // The idle limit counts from the last packet the peer sent, or from the first stream data we
  // sent after it: new activity deserves a whole idle period for its answer. ngtcp2 also restarts
  // its idle timer at our keep-alive, so a keep-alive to a peer that has gone would hold the
  // connection for another idle period; this limit does not count it.
  if (ts >= silent_until())
    return NGTCP2_ERR_IDLE_CLOSE;
  if (ngtcp2_conn_get_expiry(conn_) > ts)
    return 0;
  return ngtcp2_conn_handle_expiry(conn_, ts);
}

// ---------------------------------------------------------------------------------------------
// The user's operations

std::vector<PathInfo> QuicConnection::paths() const {
  EndpointImpl::Lock lock(*endpoint_);
  return {PathInfo{remote_, !reason_.has_value()}};
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> QuicConnection::open_bi() {
  auto self = shared_from_this();
  for (;;) {
    {
      EndpointImpl::Lock lock(*endpoint_);
      if (auto e = connection_error())
        co_return std::unexpected(*e);
      if (!conn_)
        co_return std::unexpected(Error{Error::Kind::Closed, "connection closed"});
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<QuicStream>(id);
        streams_.emplace(id, s);
        co_return make_stream_handles(self, s);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return std::unexpected(Error{Error::Kind::ConnectionLost, library_error_text(rv)});
      }
    }
    co_await wait_on(open_waiter_);
  }
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>>
QuicConnection::accept_bi() {
  auto self = shared_from_this();
  for (;;) {
    {
      EndpointImpl::Lock lock(*endpoint_);
      if (!incoming_streams_.empty()) {
        auto s = incoming_streams_.front();
        incoming_streams_.pop_front();
        co_return make_stream_handles(self, s);
      }
      if (auto e = connection_error())
        co_return std::unexpected(*e);
    }
    co_await wait_on(accept_waiter_);
  }
}

void QuicConnection::close(std::uint64_t app_code, std::span<const std::uint8_t> why) {
  EndpointImpl::Lock lock(*endpoint_);
  if (reason_)
    return;
  Bytes r(why.begin(), why.end());
  if (r.size() > 1000)
    r.resize(1000);  // must fit one packet
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, app_code, r.data(), r.size());
  terminate(CloseReason{CloseReason::Kind::LocallyClosed, app_code, r, {}}, &cc, true);
}

bool QuicConnection::start_key_update() {
  EndpointImpl::Lock lock(*endpoint_);
  if (!conn_ || reason_ || closing_)
    return false;
  if (ngtcp2_conn_initiate_key_update(conn_, now_timestamp()) != 0)
    return false;
  resume_writing();
  return true;
}

std::uint64_t QuicConnection::receive_window() const {
  EndpointImpl::Lock lock(*endpoint_);
  return receive_window_ ? receive_window_->window() : 0;
}

bool QuicConnection::settled() const {
  EndpointImpl::Lock lock(*endpoint_);
  // The TLS session goes once the handshake is over for good (see receive).
  if (!conn_ || reason_ || !handshake_done_ || tls_)
    return false;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.bytes_in_flight == 0;
}

asio::awaitable<CloseReason> QuicConnection::closed() {
  auto self = shared_from_this();
  for (;;) {
    {
      EndpointImpl::Lock lock(*endpoint_);
      if (reason_)
        co_return *reason_;
    }
    co_await wait_on(closed_waiter_);
  }
}

std::optional<CloseReason> QuicConnection::close_reason() const {
  EndpointImpl::Lock lock(*endpoint_);
  return reason_;
}

void QuicConnection::released() {
  EndpointImpl::Lock lock(*endpoint_);
  if (!reason_) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    terminate(CloseReason{CloseReason::Kind::LocallyClosed, 0, {}, {}}, &cc, true);
  }
  if (keepalive_)
    endpoint_->bury(std::move(keepalive_));
  keepalive_.reset();
}

}  // namespace qel::transport::detail
