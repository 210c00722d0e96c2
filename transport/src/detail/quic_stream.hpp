#pragma once

// One stream of a QUIC connection: what it received and not yet handed to its reader, what it was
// given to send and the peer has not acknowledged, and how each side ended. The connection's
// ngtcp2 callbacks and the stream's two user halves move it along, all under the endpoint lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <ngtcp2/ngtcp2.h>

#include "qel/transport/stream.hpp"
#include "receive_buffer.hpp"
#include "waiter.hpp"

namespace qel::transport::detail {

class QuicConnection;

class QuicStream {
 public:
  explicit QuicStream(std::int64_t id) : id_(id) {}
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  std::int64_t id() const { return id_; }
  // Whether this side opened the stream (`server` says which side this is).
  bool opened_here(bool server) const { return ((id_ & 1) != 0) == server; }
  const std::shared_ptr<Waiter>& readable() const { return readable_; }
  const std::shared_ptr<Waiter>& writable() const { return writable_; }

  // --- receive side ---
  // Bytes ngtcp2 delivered in order: straight into a waiting reader's lent buffer, or kept. False
  // when reading was stopped: nobody will read them, so the caller gives their credit back at once.
  bool take_received(const std::uint8_t* data, std::size_t len);
  void finish_received() { fin_received_ = true; }
  // The peer's RESET_STREAM: what was buffered is dropped.
  void reset_by_peer(std::uint64_t code);
  // Some bytes are buffered and may be read.
  bool has_readable_bytes() const {
    return received_.size() > 0 && !peer_reset_code_ && !reading_stopped_;
  }
  // Moves buffered bytes into `out`; returns how many.
  std::size_t read_into(std::span<std::uint8_t> out) { return received_.take(out); }
  // What is buffered, at most `max` bytes (some must be readable).
  Bytes read_chunk(std::size_t max) { return received_.take_bytes(max); }
  // A reader that found nothing buffered waits with `out`: bytes that arrive meanwhile go straight
  // into it. False when another reader's buffer is lent already (that reader gets them).
  bool lend(std::span<std::uint8_t> out) {
    if (received_.lent())
      return false;
    received_.lend(out);
    return true;
  }
  // The lending reader's wait is over: how many bytes went into its buffer.
  std::size_t reclaim() { return received_.reclaim(); }
  // Stops reading: drops what is buffered and returns how many bytes that was.
  std::size_t stop_reading();
  bool reading_stopped() const { return reading_stopped_; }
  bool fin_received() const { return fin_received_; }
  std::size_t unread_bytes() const { return received_.size(); }
  const std::optional<std::uint64_t>& peer_reset_code() const { return peer_reset_code_; }

  // --- send side ---
  // Something is waiting to go out: bytes not sent yet, or a FIN.
  bool has_pending_send() const {
    return may_still_send() && !closed_ &&
           (sent_offset_ < written_offset_ || (finish_requested_ && !finish_sent_));
  }
  // No reset was asked for, or the one asked for still waits until the peer knows the stream.
  bool may_still_send() const { return !reset_code_ || reset_deferred_; }
  // Written and not yet acknowledged.
  std::uint64_t buffered_bytes() const { return written_offset_ - acknowledged_offset_; }
  bool has_written() const { return written_offset_ > 0; }
  // Takes a copy of `data`.
  void append(std::span<const std::uint8_t> data);
  // Takes `size` bytes of `buffer` from `offset` on, without copying them.
  void append_shared(std::shared_ptr<const Bytes> buffer, std::size_t offset, std::size_t size);
  // The peer acknowledged the bytes up to `offset`; true when that freed buffered bytes.
  bool acknowledged_up_to(std::uint64_t offset);
  bool peer_has_bytes() const { return peer_has_bytes_; }
  // Fills `vec` (room for `max`) with what was not sent yet. `with_finish` says whether the FIN may
  // ride with them: they are all the stream still has to send.
  std::size_t unsent(ngtcp2_vec* vec, std::size_t max, bool& with_finish) const;
  // ngtcp2 took `n` of the unsent bytes (and the FIN, when `with_finish` and nothing is left).
  void sent(std::uint64_t n, bool with_finish);
  // Nothing more goes out: what was not yet sent is dropped, a deferred reset is given up. The
  // sent bytes stay until acknowledged or the stream is closed (ngtcp2 may read them again).
  void drop_unsent();
  void request_finish() { finish_requested_ = true; }
  bool finish_requested() const { return finish_requested_; }
  bool finish_sent() const { return finish_sent_; }
  void set_reset_code(std::uint64_t code) { reset_code_ = code; }
  const std::optional<std::uint64_t>& reset_code() const { return reset_code_; }
  // A RESET_STREAM for a stream the peer has never seen is dropped there without a trace: keeps
  // what was already sent (or the first byte) going until it is acknowledged, drops the rest, and
  // holds the reset back until then.
  void defer_reset();
  bool reset_deferred() const { return reset_deferred_; }
  // ngtcp2 shut our sending side because the peer sent STOP_SENDING (and reset the stream itself).
  void shut_by_peer();
  bool stopped_by_peer() const { return stopped_by_peer_; }
  const std::optional<std::uint64_t>& peer_stop_code() const { return peer_stop_code_; }

  // --- close state ---
  // ngtcp2 forgot the stream. A sending side that we neither finished nor reset can only have
  // been ended by the peer; `app_code` is its STOP_SENDING code when ngtcp2 reports one.
  void forgotten(std::optional<std::uint64_t> app_code);
  bool closed() const { return closed_; }
  // Whether the stream is in its connection's send queue.
  bool queued() const { return queued_; }
  void set_queued(bool queued) { queued_ = queued; }

 private:
  // Drops every buffered byte from `keep` on.
  void keep_only(std::uint64_t keep);

  const std::int64_t id_;

  // Receive state: bytes ngtcp2 delivered in order, not yet read.
  ReceiveBuffer received_;
  bool fin_received_ = false;
  std::optional<std::uint64_t> peer_reset_code_;
  bool reading_stopped_ = false;

  // Send state: the buffered chunks start at acknowledged_offset_ and are kept until acknowledged;
  // bytes below sent_offset_ went out, written_offset_ is the end of what the writer gave us.
  struct Chunk {
    std::shared_ptr<const Bytes> buffer;
    std::size_t offset = 0;
    std::size_t size = 0;
    const std::uint8_t* data() const { return buffer->data() + offset; }
  };
  std::deque<Chunk> unacknowledged_;
  std::uint64_t acknowledged_offset_ = 0;
  std::uint64_t sent_offset_ = 0;
  std::uint64_t written_offset_ = 0;
  bool finish_requested_ = false;
  bool finish_sent_ = false;
  std::optional<std::uint64_t> reset_code_;
  bool reset_deferred_ = false;
  bool peer_has_bytes_ = false;  // the peer acknowledged some byte of the stream
  // The peer sent STOP_SENDING; ngtcp2 tells us the code only once the stream closes.
  bool stopped_by_peer_ = false;
  std::optional<std::uint64_t> peer_stop_code_;

  // Close state.
  bool closed_ = false;
  bool queued_ = false;

  std::shared_ptr<Waiter> readable_ = std::make_shared<Waiter>();
  std::shared_ptr<Waiter> writable_ = std::make_shared<Waiter>();
};

// The user's two halves of `stream`.
std::pair<SendStream, RecvStream> make_stream_handles(
    const std::shared_ptr<QuicConnection>& connection, const std::shared_ptr<QuicStream>& stream);

}  // namespace qel::transport::detail
