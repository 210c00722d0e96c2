#pragma once

// The streams of one connection that have something to send, and whose turn it is.
//
// A packet takes stream bytes from the stream at the front, which then goes to the back: streams
// that send at the same time share the connection packet by packet. A stream that kept the front
// until it ran dry or out of credit would send a whole flow-control window in one run, far more
// than the peer's reader has room for at once: the peer would hold it in buffers of its own while
// the other streams waited.

#include <memory>

#include "quic_common.hpp"
#include "quic_stream.hpp"

namespace qel::transport::detail {

class SendQueue {
 public:
  // `s` has something to send: it joins at the back, unless it waits in the queue already.
  void add(const std::shared_ptr<QuicStream>& s);
  // The stream whose turn it is, or null; streams found with nothing left to send leave on the way.
  std::shared_ptr<QuicStream> next();
  // `s`, at the front, put its bytes or its FIN into a packet: the next stream's turn. It goes to
  // the back while it has more to send.
  void took_turn(const std::shared_ptr<QuicStream>& s);
  // `s`, at the front, cannot send until the peer gives it credit: it leaves the queue until it is
  // added again.
  void set_aside(const std::shared_ptr<QuicStream>& s);
  // Nothing more is sent: the connection ended.
  void clear() { streams_.clear(); }

 private:
  // Takes the front stream out; it stays out for good unless `to_back`.
  void pop_front(bool to_back);

  Fifo<std::shared_ptr<QuicStream>> streams_;
};

}  // namespace qel::transport::detail
