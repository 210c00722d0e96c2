// The turns of a connection's sending streams.

#include "detail/send_queue.hpp"

namespace qel::transport::detail {

void SendQueue::add(const std::shared_ptr<QuicStream>& s) {
  // queued() keeps a stream from being listed twice, and a stream with nothing to send is not
  // listed.
  if (!s->queued() && s->has_pending_send()) {
    s->set_queued(true);
    streams_.push_back(s);
  }
}

std::shared_ptr<QuicStream> SendQueue::next() {
  // Front streams with nothing left are dropped and marked unqueued, so the stream returned always
  // has data pending.
  while (!streams_.empty()) {
    if (streams_.front()->has_pending_send())
      return streams_.front();
    pop_front(false);
  }
  return nullptr;
}

void SendQueue::took_turn(const std::shared_ptr<QuicStream>& s) {
  // Round robin: a stream still pending after its turn goes to the back, otherwise it leaves;
  // nothing happens unless s is at the front.
  if (!streams_.empty() && streams_.front() == s)
    pop_front(s->has_pending_send());
}

void SendQueue::set_aside(const std::shared_ptr<QuicStream>& s) {
  if (!streams_.empty() && streams_.front() == s)
    pop_front(false);
}

void SendQueue::pop_front(bool to_back) {
  auto s = std::move(streams_.front());
  streams_.pop_front();
  if (to_back)
    streams_.push_back(std::move(s));
  else
    s->set_queued(false);
}

}  // namespace qel::transport::detail
