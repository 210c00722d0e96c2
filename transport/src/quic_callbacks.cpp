// ngtcp2's callbacks into a QUIC connection: stream data, acknowledgements, stream and
// connection-id life cycles, and the end of the handshake. They run inside ngtcp2 calls, under the
// endpoint lock.

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "detail/quic_connection.hpp"
#include "detail/quic_endpoint.hpp"

namespace qel::transport::detail {

namespace {

QuicConnection* self_of(void* user_data) {
  return static_cast<QuicConnection*>(user_data);
}

int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void*) {
  return 0;
}

}  // namespace

int QuicConnection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                        std::uint64_t, const std::uint8_t* data, std::size_t len,
                                        void* user_data, void*) {
  auto* c = self_of(user_data);
  auto s = c->stream(stream_id);
  if (!s)
    return 0;
  c->delivered(len);
  // Nobody will read what a stopped stream receives: give the credit back at once.
  if (len > 0 && !s->take_received(data, len))
    c->consumed(*s, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
    s->finish_received();
  s->readable()->notify();
  return 0;
}

int QuicConnection::on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto* c = self_of(user_data);
  // Only bidirectional streams opened by the peer reach the application; we advertise no
  // unidirectional streams.
  if (!c->opened_by_peer(stream_id) || (stream_id & 0x2) != 0)
    return 0;
  auto s = std::make_shared<QuicStream>(stream_id);
  c->streams_.emplace(stream_id, s);
  c->incoming_streams_.push_back(s);
  c->accept_waiter_->notify();
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                                    std::uint64_t app_code, void* user_data, void*) {
  auto* c = self_of(user_data);
  auto it = c->streams_.find(stream_id);
  if (it == c->streams_.end())
    return 0;
  auto s = it->second;
  s->forgotten((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                   ? std::optional<std::uint64_t>(app_code)
                   : std::nullopt);
  if (c->opened_by_peer(stream_id) && (stream_id & 0x2) == 0)
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  c->streams_.erase(it);
  s->readable()->notify();
  s->writable()->notify();
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                    std::uint64_t app_code, void* user_data, void*) {
  auto* c = self_of(user_data);
  if (auto s = c->stream(stream_id)) {
    // ngtcp2 gives back the credit of the bytes the peer never sent; what it delivered and the
    // reader never took is ours to give back.
    const std::size_t dropped = s->unread_bytes();
    s->reset_by_peer(app_code);
    c->consumed(*s, dropped);
    s->readable()->notify();
  }
  return 0;
}

int QuicConnection::on_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                             std::uint64_t len, void* user_data, void*) {
  auto* c = self_of(user_data);
  auto s = c->stream(stream_id);
  if (!s)
    return 0;
  bool freed = s->acknowledged_up_to(offset + len);
  // The peer knows the stream now: a reset held back for that can go.
  if (s->reset_deferred())
    c->resets_due_.push_back(s);
  // A writer waiting for room wakes once half of it is free and refills it in one go: waking it
  // for every acknowledged chunk costs a write_out each, which many streams at once pay many times
  // over.
  if (freed && s->buffered_bytes() <= c->send_buffer_limit() / 2)
    s->writable()->notify();
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                              void* user_data, void*) {
  auto* c = self_of(user_data);
  if (auto s = c->stream(stream_id))
    c->queue_send(s);
  return 0;
}

int QuicConnection::on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  self_of(user_data)->open_waiter_->notify();
  return 0;
}

int QuicConnection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                             std::size_t cidlen, void* user_data) {
  auto* c = self_of(user_data);
  if (cidlen != kConnectionIdLength)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->endpoint_->new_connection_id(*cid);
  c->endpoint_->reset_token(*cid, token);
  auto key = connection_id_key(*cid);
  c->endpoint_->add_connection_id(key, c->shared_from_this());
  c->connection_ids_.push_back(key);
  return 0;
}

int QuicConnection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = self_of(user_data);
  auto key = connection_id_key(*cid);
  c->endpoint_->remove_connection_id(key, c);
  std::erase(c->connection_ids_, key);
  return 0;
}

int QuicConnection::on_dcid_status(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*,
                                   const std::uint8_t* token, void* user_data) {
  if (token == nullptr)
    return 0;
  auto* c = self_of(user_data);
  ResetToken t;
  std::memcpy(t.data(), token, t.size());
  const bool known = c->has_peer_reset_token(t);
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE && !known) {
    c->peer_reset_tokens_.push_back(t);
    c->endpoint_->add_reset_token(t, c->shared_from_this());
  } else if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_DEACTIVATE && known) {
    std::erase(c->peer_reset_tokens_, t);
    c->endpoint_->remove_reset_token(t, c);
  }
  return 0;
}

// Both sides end up here once the handshake is confirmed. Only the fact is kept: the peer's key
// and the ALPN id were checked when the handshake completed (on_handshake_completed), and a
// refusal the acceptor decides on later (after checking our key) arrives as the connection's
// close.
int QuicConnection::on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  self_of(user_data)->confirmed_ = true;
  return 0;
}

// After the TLS session is released, CRYPTO data can only be a post-handshake message (a session
// ticket; QUIC forbids the others), which is of no use to us and is dropped.
int QuicConnection::on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level,
                                        std::uint64_t offset, const std::uint8_t* data,
                                        std::size_t datalen, void* user_data) {
  if (!self_of(user_data)->tls_)
    return 0;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, datalen, user_data);
}

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* c = self_of(user_data);
  if (!c->check_.seen) {
    c->failure_ = c->check_.failure.empty() ? "peer did not prove a key" : c->check_.failure;
    c->handshake_fault_ = HandshakeFault::PeerKey;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->remote_key_ = *c->check_.seen;
  c->negotiated_alpn_ = selected_alpn(c->tls_);
  const auto& allowed = c->endpoint_->alpns();
  bool ok = !c->negotiated_alpn_.empty();
  if (ok && c->server_) {
    ok = std::find(allowed.begin(), allowed.end(), c->negotiated_alpn_) != allowed.end();
  }
  if (!ok) {
    c->failure_ = "no common ALPN id";
    c->handshake_fault_ = HandshakeFault::NoCommonAlpn;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->handshake_done_ = true;
  c->endpoint_->handshake_over(*c, true);
  c->handshake_waiter_->notify();
  return 0;
}

ngtcp2_callbacks QuicConnection::make_callbacks(bool server) {
  ngtcp2_callbacks cb = crypto_callbacks(server);
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.dcid_status = on_dcid_status;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.recv_crypto_data = on_recv_crypto_data;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_local_bidi;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.recv_stateless_reset = on_stateless_reset;
  return cb;
}

}  // namespace qel::transport::detail
