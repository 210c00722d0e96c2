// A QUIC endpoint's dispatch: datagrams to their connections, new clients through admission, the
// answers to packets of no connection, the dial, and the incoming attempts.

// asio's epoll reactor, once inlined here, trips GCC's -Wnull-dereference on its thread-info
// pointer; the warning is about asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "detail/quic_endpoint.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <sodium.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "detail/dial.hpp"
#include "detail/quic_connection.hpp"

namespace qel::transport::detail {

namespace {

// Incoming connections the user has not taken yet: handshakes in progress, and completed ones,
// closed since or not. A completed one is never dropped from the queue, so the bound holds back
// new clients instead: beyond it their Initials are not answered, and they resend them until the
// acceptor has made room (or their handshake timeout ends the dial).
constexpr std::size_t kMaxIncoming = 256;

// How often a set of bind addresses is opened on a fresh shared port before each address takes
// a port of its own (see open_sockets).
constexpr int kSharedPortRounds = 8;

// Memory goes back to the system once this many connections, and at least half of those held at
// the peak since the last time, have been released.
constexpr std::size_t kTrimAfterReleased = 64;

std::string hex(const EndpointId& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

EndpointImpl::EndpointImpl(asio::any_io_executor executor, std::shared_ptr<TlsIdentity> identity,
                           std::vector<Bytes> alpns, std::shared_ptr<const TransportConfig> config,
                           RelayConfig relay, std::shared_ptr<AddressLookup> lookup)
    : executor_(std::move(executor)),
      identity_(std::move(identity)),
      alpns_(std::move(alpns)),
      config_(std::move(config)),
      receive_pool_(std::make_shared<ReceivePool>(config_->receive_window_pool)),
      relay_(std::move(relay)),
      lookup_(std::move(lookup)) {}

EndpointImpl::~EndpointImpl() {
  if (registry_)
    registry_->remove(this);
}

void EndpointImpl::derive_reset_secret(const SecretKey& secret) {
  // A restarted endpoint can still reset connections a peer holds from its previous run.
  static const char kLabel[] = "qel transport stateless reset";
  crypto_generichash(reset_secret_.data(), reset_secret_.size(),
                     reinterpret_cast<const unsigned char*>(kLabel), sizeof(kLabel) - 1,
                     secret.data(), secret.size());
  // The tokens peers gave us are filed under a key of this run alone.
  randombytes_buf(token_slot_key_.data(), token_slot_key_.size());
  static const char kIdLabel[] = "qel transport connection id";
  crypto_generichash(connection_id_key_.data(), connection_id_key_.size(),
                     reinterpret_cast<const unsigned char*>(kIdLabel), sizeof(kIdLabel) - 1,
                     secret.data(), secret.size());
}

namespace {

// Of our connection ids, the last bytes are the tag; the rest are random.
constexpr std::size_t kConnectionIdTag = 8;
static_assert(kConnectionIdLength > kConnectionIdTag + 4);

void connection_id_tag(const std::array<std::uint8_t, 32>& key, const std::uint8_t* random,
                       std::uint8_t* tag) {
  crypto_generichash(tag, kConnectionIdTag, random, kConnectionIdLength - kConnectionIdTag,
                     key.data(), key.size());
}

}  // namespace

void EndpointImpl::new_connection_id(ngtcp2_cid& cid) const {
  cid.datalen = kConnectionIdLength;
  randombytes_buf(cid.data, kConnectionIdLength - kConnectionIdTag);
  connection_id_tag(connection_id_key_, cid.data,
                    cid.data + kConnectionIdLength - kConnectionIdTag);
}

bool EndpointImpl::issued_connection_id(const std::uint8_t* id, std::size_t len) const {
  if (len != kConnectionIdLength)
    return false;
  std::uint8_t tag[kConnectionIdTag];
  connection_id_tag(connection_id_key_, id, tag);
  return sodium_memcmp(tag, id + kConnectionIdLength - kConnectionIdTag, kConnectionIdTag) == 0;
}

// The addresses that leave their port to the system (port 0) all answer on one port number: a
// default bind then has IPv4 and IPv6 on the same port, and the one SRV record a DNS-SD client
// resolves serves both families. The first of them takes the port the system gives; when that
// port is taken for a later one (by another program, or by an earlier address of the same set
// that covers it), the whole set is opened again, a few times, and after that each address takes
// the port the system gives it.
std::expected<void, Error> EndpointImpl::open_sockets(
    const std::vector<asio::ip::udp::endpoint>& addrs) {
  for (int round = 0; round < kSharedPortRounds; ++round) {
    std::optional<Error> failed;
    if (open_on_one_port(addrs, failed))
      return {};
    if (failed)
      return std::unexpected(std::move(*failed));
    sockets_.clear();
  }
  for (const auto& a : addrs) {
    auto socket = UdpSocket::open(executor_, a);
    if (!socket)
      return std::unexpected(socket.error());
    sockets_.push_back(std::move(*socket));
  }
  return {};
}

bool EndpointImpl::open_on_one_port(const std::vector<asio::ip::udp::endpoint>& addrs,
                                    std::optional<Error>& failed) {
  unsigned short shared = 0;
  for (auto a : addrs) {
    const bool system_port = a.port() == 0;
    if (system_port && shared != 0)
      a.port(shared);
    auto socket = UdpSocket::open(executor_, a);
    if (!socket) {
      if (!system_port || shared == 0) {
        failed = socket.error();
        return false;
      }
      // Only the port we chose may be at fault: if the address cannot be bound on any port, that
      // is its own failure, told as such.
      a.port(0);
      if (auto any_port = UdpSocket::open(executor_, a); !any_port)
        failed = any_port.error();
      return false;
    }
    if (system_port && shared == 0)
      shared = (*socket)->local().port();
    sockets_.push_back(std::move(*socket));
  }
  return true;
}

void EndpointImpl::start() {
  registry_ = registry_of_executor(executor_);
  registry_->add(this, shared_from_this());
  for (std::size_t i = 0; i < sockets_.size(); ++i)
    start_reading(i);
}

void EndpointImpl::context_shutdown() {
  Lock lock(*this);
  dead_ = true;
  closed_ = true;
  for (auto& c : connections_) {
    c->context_gone(graveyard_);
    graveyard_.push_back(c);
  }
  connections_.clear();
  by_connection_id_.clear();
  by_reset_token_.clear();
  for (auto& c : incoming_)
    graveyard_.push_back(c);
  incoming_.clear();
  for (auto& c : handshakes_)
    graveyard_.push_back(c);
  handshakes_.clear();
  for (auto& s : sockets_)
    s->abandon();
}

void EndpointImpl::close_all(bool send_close) {
  auto all = connections_;
  for (auto& c : all) {
    c->close_for_endpoint(send_close);
    remove_connection(c);
  }
  for (auto& c : incoming_)
    graveyard_.push_back(c);
  incoming_.clear();
}

void EndpointImpl::released() {
  Lock lock(*this);
  if (closed_ || dead_)
    return;
  closed_ = true;
  close_all(true);
  for (auto& s : sockets_)
    s->close();
  accept_waiter_->notify();
  if (lookup_)
    lookup_->stop();
}

void EndpointImpl::remove_connection_id(const std::string& key, const QuicConnection* connection) {
  auto it = by_connection_id_.find(key);
  if (it != by_connection_id_.end() && it->second.get() == connection)
    by_connection_id_.erase(it);
}

std::uint64_t EndpointImpl::token_slot(const ResetToken& token) const {
  static_assert(sizeof(token_slot_key_) == crypto_shorthash_KEYBYTES);
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), token.data(), token.size(), token_slot_key_.data());
  std::uint64_t slot = 0;
  std::memcpy(&slot, out.data(), sizeof(slot));
  return slot;
}

void EndpointImpl::add_reset_token(const ResetToken& token,
                                   std::shared_ptr<QuicConnection> connection) {
  by_reset_token_.emplace(token_slot(token), std::move(connection));
}

void EndpointImpl::remove_reset_token(const ResetToken& token, const QuicConnection* connection) {
  auto [first, last] = by_reset_token_.equal_range(token_slot(token));
  for (auto it = first; it != last; ++it) {
    if (it->second.get() == connection) {
      by_reset_token_.erase(it);
      return;
    }
  }
}

std::shared_ptr<QuicConnection> EndpointImpl::reset_connection(const std::uint8_t* data,
                                                               std::size_t len) {
  if (len < kShortestReset || by_reset_token_.empty())
    return nullptr;
  ResetToken token;
  std::memcpy(token.data(), data + len - token.size(), token.size());
  auto [first, last] = by_reset_token_.equal_range(token_slot(token));
  for (auto it = first; it != last; ++it) {
    if (it->second->has_peer_reset_token(token))
      return it->second;
  }
  return nullptr;
}

void EndpointImpl::add_connection(const std::shared_ptr<QuicConnection>& c) {
  connections_.insert(c);
  held_peak_ = std::max(held_peak_, connections_.size());
  if (c->is_server())
    incoming_held_.add(c->remote().address());
}

const char* EndpointImpl::over_connection_limit(const asio::ip::address& from) const {
  if (incoming_held_.total() >= config_->max_incoming_connections)
    return "too many connections";
  if (incoming_held_.of(from) >= config_->max_incoming_per_address)
    return "too many connections from this address";
  return nullptr;
}

void EndpointImpl::refuse_initial(std::size_t index, const asio::ip::udp::endpoint& to,
                                  const ngtcp2_pkt_hd& hd, const char* why) {
  std::uint8_t out[256];
  auto n = ngtcp2_crypto_write_connection_close(
      out, sizeof(out), hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED,
      reinterpret_cast<const std::uint8_t*>(why), std::strlen(why));
  if (n > 0)
    send_batch(index, to, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointImpl::trim_after_release() {
  // Connections that end together (peers that left at once, or timed out together) leave their
  // freed memory in the allocator's arenas as a burst of handshakes does: once many have gone,
  // hand it back, off the lock.
  const std::size_t held = connections_.size();
  if (held_peak_ - held < kTrimAfterReleased || held > held_peak_ / 2)
    return;
  held_peak_ = held;
  asio::post(executor_, [] { malloc_trim(0); });
}

void EndpointImpl::remove_connection(const std::shared_ptr<QuicConnection>& c) {
  for (auto& key : c->connection_ids())
    remove_connection_id(key, c.get());
  for (const auto& token : c->peer_reset_tokens())
    remove_reset_token(token, c.get());
  handshake_over(*c, false);
  // A completed handshake is the acceptor's connection whatever its peer did since: it stays
  // queued, and once taken its closed() reports the close. An attempt that never completed is
  // nobody's business and goes.
  if (!c->handshake_done())
    std::erase(incoming_, c);
  const bool held = connections_.erase(c) > 0;
  if (held && c->is_server())
    incoming_held_.remove(c->remote().address());
  if (held || c->has_library_state())
    graveyard_.push_back(c);
  c->removed(graveyard_);
  trim_after_release();
}

std::optional<std::size_t> EndpointImpl::socket_for(const asio::ip::udp::endpoint& remote) const {
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i]->is_open() &&
        sockets_[i]->local().address().is_v4() == remote.address().is_v4())
      return i;
  }
  return std::nullopt;
}

std::vector<asio::ip::udp::endpoint> EndpointImpl::local_addrs() {
  Lock lock(*this);
  std::vector<asio::ip::udp::endpoint> out;
  for (auto& s : sockets_)
    out.push_back(s->local());
  return out;
}

bool EndpointImpl::is_closed() {
  Lock lock(*this);
  return closed_;
}

std::size_t EndpointImpl::connection_count() {
  Lock lock(*this);
  return connections_.size();
}

std::size_t EndpointImpl::handshakes_given_up() {
  Lock lock(*this);
  return handshakes_given_up_;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void EndpointImpl::start_reading(std::size_t index) {
  auto& s = *sockets_[index];
  if (!s.is_open() || closed_)
    return;
  s.wait_readable([self = shared_from_this(), index](std::error_code ec) {
    if (!ec)
      self->on_readable(index);
  });
}

void EndpointImpl::drain_error_queue(std::size_t index) {
  for (const auto& to : sockets_[index]->drain_error_queue()) {
    auto all = connections_;
    for (auto& c : all)
      c->refused_by_host(to);
  }
}

void EndpointImpl::on_readable(std::size_t index) {
  Lock lock(*this);
  if (closed_ || dead_ || !sockets_[index]->is_open())
    return;
  read_waiting(index);
  start_reading(index);
}

void EndpointImpl::read_waiting(std::size_t index) {
  if (closed_ || dead_ || !sockets_[index]->is_open())
    return;
  auto& s = *sockets_[index];
  drain_error_queue(index);
  std::vector<std::shared_ptr<QuicConnection>> touched;
  std::array<UdpSocket::Received, UdpSocket::kReceiveBatch> batch;
  for (int round = 0; round < 8; ++round) {
    bool refused = false;
    auto n = s.receive(batch, refused);
    if (refused) {
      drain_error_queue(index);
      continue;
    }
    for (std::size_t i = 0; i < n && !closed_ && !dead_; ++i) {
      const auto& got = batch[i];
      // Coalesced datagrams are handled one by one, as they were sent.
      for (std::size_t off = 0; off < got.size && !closed_ && !dead_; off += got.segment) {
        handle_datagram(index, got.from, got.data + off, std::min(got.segment, got.size - off),
                        touched);
      }
    }
    if (closed_ || dead_ || n < UdpSocket::kReceiveBatch)
      break;
  }
  write_out_touched(touched);
}

void EndpointImpl::write_out_touched(std::vector<std::shared_ptr<QuicConnection>>& touched) {
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (auto& c : touched) {
    c->write_out();
    graveyard_.push_back(c);
  }
  touched.clear();
}

void EndpointImpl::handle_datagram(std::size_t index, const asio::ip::udp::endpoint& from,
                                   std::uint8_t* data, std::size_t len,
                                   std::vector<std::shared_ptr<QuicConnection>>& touched) {
  // Shorter than a short header carrying our connection id: no QUIC packet, and ngtcp2's decoder
  // must never see an empty one.
  if (len < 1 + kConnectionIdLength)
    return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kConnectionIdLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(index, from, vc);
    return;
  }
  if (rv != 0)
    return;
  auto ts = now_timestamp();
  auto it = by_connection_id_.find(connection_id_view(vc.dcid, vc.dcidlen));
  if (it != by_connection_id_.end()) {
    auto c = it->second;
    c->receive(data, len, ts);
    touched.push_back(std::move(c));
    return;
  }
  if (!(data[0] & 0x80)) {
    // No connection of ours: perhaps the peer of one of our connections saying, by a stateless
    // reset, that it has lost that connection. Otherwise, if the id is one we issued, we say so
    // ourselves. Our peers grease the fixed bit, so its value tells nothing here; a datagram for
    // an id we never issued (zeros, noise) is no packet of ours and gets no answer.
    if (auto c = reset_connection(data, len)) {
      c->reset_by_peer();
      return;
    }
    if (issued_connection_id(vc.dcid, vc.dcidlen))
      send_stateless_reset(index, from, vc, len);
    return;
  }
  // A client's first packets carry the fixed bit (greasing it needs the endpoint's transport
  // parameters, which a new client has not seen yet): one without it starts nothing.
  if (!(data[0] & 0x40))
    return;
  if (closed_ || incoming_.size() >= kMaxIncoming)
    return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0)
    return;
  // Only a client's first Initial says who it is; a close for it is shorter than the Initial, so
  // a forged sender address gains nothing from it.
  if (const char* why = over_connection_limit(from.address())) {
    refuse_initial(index, from, hd, why);
    return;
  }
  auto admitted = admit_initial(index, from, hd, ts);
  if (!admitted)
    return;
  auto c = std::make_shared<QuicConnection>(shared_from_this(), true, index, from);
  if (admitted->original_dcid) {
    c->returned_after_retry(*admitted->original_dcid,
                            Bytes(hd.token.base, hd.token.base + hd.token.len));
  }
  auto ok = c->init(&hd.dcid, &hd.scid, std::nullopt, alpns_);
  if (!ok) {
    c->destroy_ngtcp2();
    for (auto& key : c->connection_ids())
      by_connection_id_.erase(key);
    graveyard_.push_back(c);
    return;
  }
  c->count_as_admitted();
  admission_.started(from.address());
  handshakes_.push_back(c);
  add_connection(c);
  incoming_.push_back(c);
  accept_waiter_->notify();
  c->receive(data, len, ts);
  touched.push_back(std::move(c));
}

std::optional<EndpointImpl::Admitted> EndpointImpl::admit_initial(
    std::size_t index, const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd,
    ngtcp2_tstamp ts) {
  Admitted out;
  if (RetryTokens::carries_retry_token(hd)) {
    out.original_dcid = retry_tokens_.verify(hd, from, ts);
    // A forged, stale or foreign token: the client cannot be who it claims to be.
    if (!out.original_dcid)
      return std::nullopt;
  }
  switch (admission_.decide(from.address(), out.original_dcid.has_value())) {
    case HandshakeAdmission::Verdict::Admit:
      return out;
    case HandshakeAdmission::Verdict::Displace:
      give_up_heaviest_oldest();
      return out;
    case HandshakeAdmission::Verdict::Retry: {
      auto retry = retry_tokens_.retry_packet(hd, from, kConnectionIdLength, ts);
      if (!retry.empty())
        send_batch(index, from, retry.data(), retry.size(), retry.size());
      return std::nullopt;
    }
    case HandshakeAdmission::Verdict::Drop:
      break;
  }
  return std::nullopt;
}

void EndpointImpl::give_up_heaviest_oldest() {
  const auto heaviest = admission_.heaviest_source();
  if (!heaviest)
    return;
  auto it = std::find_if(handshakes_.begin(), handshakes_.end(), [&](const auto& c) {
    return source_of(c->remote().address()) == *heaviest;
  });
  if (it == handshakes_.end())
    return;
  // Forgotten without a word, as a stalled handshake is: its peer, if it is still there, sends
  // its Initial again and meets admission anew.
  static const char kWhy[] = "handshake given up for another peer's";
  auto c = *it;
  c->terminate(
      CloseReason{CloseReason::Kind::LocallyClosed, 0, Bytes(kWhy, kWhy + sizeof(kWhy) - 1), {}},
      nullptr, false);
  graveyard_.push_back(std::move(c));
}

void EndpointImpl::handshake_over(QuicConnection& c, bool completed) {
  if (!c.end_admission())
    return;
  if (!completed)
    ++handshakes_given_up_;
  auto it = std::find_if(handshakes_.begin(), handshakes_.end(),
                         [&](const auto& h) { return h.get() == &c; });
  if (it != handshakes_.end()) {
    graveyard_.push_back(std::move(*it));
    handshakes_.erase(it);
  }
  if (admission_.ended(c.remote().address())) {
    // A burst of handshakes leaves its freed memory in the allocator's arenas; hand it back once
    // the burst is over, off the lock.
    asio::post(executor_, [] { malloc_trim(0); });
  }
}

bool EndpointImpl::inject(const asio::ip::udp::endpoint& from,
                          std::span<const std::uint8_t> datagram) {
  Lock lock(*this);
  if (closed_ || dead_ || sockets_.empty() || !sockets_[0]->is_open())
    return false;
  // The receive path works on the socket's own buffer; so does this copy.
  Bytes buf(datagram.begin(), datagram.end());
  std::vector<std::shared_ptr<QuicConnection>> touched;
  handle_datagram(0, from, buf.data(), buf.size(), touched);
  for (auto& c : touched) {
    c->write_out();
    graveyard_.push_back(c);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Answers to packets of no connection

void EndpointImpl::send_stateless_reset(std::size_t index, const asio::ip::udp::endpoint& to,
                                        const ngtcp2_version_cid& vc, std::size_t len) {
  // A reset must be shorter than what triggered it, so two endpoints cannot loop on each other;
  // one as short as a keep-alive still gets its answer.
  constexpr std::size_t kShortestWritten =
      1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (len <= kShortestWritten || vc.dcidlen != kConnectionIdLength)
    return;
  ngtcp2_cid cid;
  cid.datalen = vc.dcidlen;
  std::memcpy(cid.data, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  reset_token(cid, token);
  std::uint8_t rnd[64];
  std::size_t randlen =
      std::min<std::size_t>(len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN, sizeof(rnd));
  randlen = std::min(randlen, len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  randombytes_buf(rnd, randlen);
  std::uint8_t out[128];
  auto n = ngtcp2_pkt_write_stateless_reset(out, sizeof(out), token, rnd, randlen);
  if (n > 0)
    send_batch(index, to, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void EndpointImpl::send_version_negotiation(std::size_t index, const asio::ip::udp::endpoint& to,
                                            const ngtcp2_version_cid& vc) {
  if (closed_)
    return;
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t out[256];
  std::uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof(out), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0)
    send_batch(index, to, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------------------------
// Sending

bool EndpointImpl::send_batch(std::size_t index, const asio::ip::udp::endpoint& to,
                              const std::uint8_t* data, std::size_t len, std::size_t segment) {
  const UdpSocket::Batch batch{data, len, segment};
  return send_batches(index, to, std::span<const UdpSocket::Batch>(&batch, 1));
}

bool EndpointImpl::send_batches(std::size_t index, const asio::ip::udp::endpoint& to,
                                std::span<const UdpSocket::Batch> batches) {
  if (dead_)
    return true;
  auto sent = sockets_[index]->send_all(to, batches);
  if (sent == UdpSocket::Sent::Blocked)
    wait_writable(index);
  return sent == UdpSocket::Sent::All;
}

void EndpointImpl::wait_writable(std::size_t index) {
  sockets_[index]->wait_writable([self = shared_from_this(), index](std::error_code ec) {
    if (!ec)
      self->on_writable(index);
  });
}

void EndpointImpl::on_writable(std::size_t index) {
  Lock lock(*this);
  auto& s = *sockets_[index];
  if (!s.is_open() || dead_)
    return;
  auto sent = s.send_kept();
  if (sent == UdpSocket::Sent::Blocked)
    wait_writable(index);
  if (sent != UdpSocket::Sent::All)
    return;
  auto all = connections_;
  for (auto& c : all) {
    if (c->socket_index() == index)
      c->write_out();
    if (s.write_blocked())
      break;
  }
  for (auto& c : all)
    graveyard_.push_back(c);
}

// ---------------------------------------------------------------------------------------------
// The user's dial and accept

namespace {

// Where to dial `peer`: the addresses it came with, else what the lookup knows for its id.
asio::awaitable<std::vector<asio::ip::udp::endpoint>> addresses_of(const EndpointAddr& peer,
                                                                   AddressLookup* lookup) {
  auto addrs = peer.ip_addrs();
  if (addrs.empty() && lookup) {
    auto found = co_await lookup->resolve(peer.id);
    if (found) {
      for (auto& a : *found) {
        if (auto* ep = std::get_if<asio::ip::udp::endpoint>(&a))
          addrs.push_back(*ep);
      }
    }
  }
  co_return addrs;
}

}  // namespace

// Every address is tried, the next one starting while earlier ones still run (at once when they
// all failed), so a dead address costs a stagger and not a timeout; the first handshake to
// complete wins and the other attempts are closed. All attempts wake the one waiter.
class EndpointImpl::Dial {
 public:
  Dial(std::shared_ptr<EndpointImpl> endpoint, const EndpointId& peer, Bytes alpn,
       const std::vector<asio::ip::udp::endpoint>& addrs, const asio::any_io_executor& executor)
      : endpoint_(std::move(endpoint)),
        peer_(peer),
        alpn_(std::move(alpn)),
        order_(dial_order(addrs)),
        stagger_(executor) {}

  // --- under the endpoint lock ---
  // The first attempt whose handshake completed, the others closed; null while there is none.
  // The attempts that ended meanwhile are ranked by their failure.
  std::shared_ptr<QuicConnection> review_attempts() {
    for (auto& a : attempts_) {
      if (a.over)
        continue;
      auto& c = *a.connection;
      if (c.handshake_done() && !c.end_reason()) {
        close_attempts(&c);
        return a.connection;
      }
      if (!c.end_reason())
        continue;
      a.over = true;
      keep_most_telling(best_, failure_of(c));
    }
    return nullptr;
  }

  // Starts the next address's attempt once it is due: at once when none runs, else when the
  // stagger since the last start is over. An address that cannot be tried gives way to the next.
  void start_due() {
    const bool idle = running() == 0;
    while (next_ < order_.size() && (idle || std::chrono::steady_clock::now() >= next_start_)) {
      if (start_attempt(order_[next_++]))
        return;
    }
  }

  // No attempt runs and none is left to start.
  bool exhausted() const { return next_ == order_.size() && running() == 0; }

  // Why the dial failed, once exhausted.
  Error failure() const {
    if (!best_)
      return Error{Error::Kind::Connect, "no usable address"};
    return Error{Error::Kind::Connect, best_->text, best_->peer_close};
  }

  // Ends the attempts still running but `keep`: a dial given up half-way leaves nothing behind at
  // either end.
  void close_attempts(const QuicConnection* keep) {
    for (auto& a : attempts_) {
      if (a.over || a.connection.get() == keep)
        continue;
      a.over = true;
      if (!a.connection->end_reason()) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        a.connection->terminate(CloseReason{CloseReason::Kind::LocallyClosed, 0, {}, "cancelled"},
                                &cc, false);
      }
    }
  }

  // --- outside the lock ---
  // Waits until an attempt moves on or the next one is due. A cancelled dial closes its
  // attempts and goes on being cancelled.
  asio::awaitable<void> wait() {
    if (next_ < order_.size()) {
      stagger_.expires_at(next_start_);
      stagger_.async_wait([woken = woken_](std::error_code ec) {
        if (!ec)
          woken->notify();
      });
    }
    bool cancelled = false;
    try {
      co_await wait_on(woken_);
    } catch (const std::system_error& e) {
      // Cancellation is what ends the wait early; any other failure goes up as it is.
      if (e.code() != asio::error::operation_aborted)
        throw;
      cancelled = true;
    }
    stagger_.cancel();
    if (cancelled) {
      {
        Lock lock(*endpoint_);
        close_attempts(nullptr);
      }
      throw std::system_error(asio::error::operation_aborted, "connect cancelled");
    }
  }

 private:
  struct Attempt {
    std::shared_ptr<QuicConnection> connection;
    bool over = false;
  };

  std::size_t running() const {
    return static_cast<std::size_t>(std::count_if(attempts_.begin(), attempts_.end(),
                                                  [](const Attempt& a) { return !a.over; }));
  }

  // Starts the attempt at `to`; false, with its failure ranked, when it could not start.
  bool start_attempt(const asio::ip::udp::endpoint& to) {
    auto& endpoint = *endpoint_;
    auto index = endpoint.socket_for(to);
    if (!index) {
      keep_most_telling(best_, {DialFailure::Kind::Local,
                                "no socket for the address family of " + to_string(to)});
      return false;
    }
    auto c = std::make_shared<QuicConnection>(endpoint_, false, *index, to);
    c->wake_on_handshake(woken_);
    auto ok = c->init(nullptr, nullptr, peer_, {alpn_});
    if (!ok) {
      for (auto& key : c->connection_ids())
        endpoint.by_connection_id_.erase(key);
      endpoint.graveyard_.push_back(c);
      keep_most_telling(best_, {DialFailure::Kind::Local, ok.error()});
      return false;
    }
    endpoint.add_connection(c);
    c->write_out();
    attempts_.push_back(Attempt{std::move(c)});
    next_start_ = std::chrono::steady_clock::now() + kDialStagger;
    return true;
  }

  // How an attempt that ended failed.
  static DialFailure failure_of(const QuicConnection& c) {
    DialFailure f{DialFailure::Kind::Answered,
                  c.failure().empty() ? c.end_reason()->display() : c.failure(),
                  peer_close_of(*c.end_reason())};
    if (c.end_reason()->kind == CloseReason::Kind::TimedOut) {
      f.kind = DialFailure::Kind::TimedOut;
      if (c.failure().empty())
        f.text = "handshake timed out";
    } else if (c.unreachable()) {
      f.kind = DialFailure::Kind::Unreachable;
    }
    return f;
  }

  // Whom to dial.
  const std::shared_ptr<EndpointImpl> endpoint_;
  const EndpointId peer_;
  const Bytes alpn_;

  // The attempts.
  const std::vector<asio::ip::udp::endpoint> order_;
  std::size_t next_ = 0;  // the next address of order_ to try
  std::chrono::steady_clock::time_point next_start_ = std::chrono::steady_clock::now();
  std::vector<Attempt> attempts_;
  std::optional<DialFailure> best_;  // the most telling failure so far

  // What wakes the dialler: an attempt's handshake moving on, or the stagger.
  const std::shared_ptr<Waiter> woken_ = std::make_shared<Waiter>();
  asio::steady_timer stagger_;
};

asio::awaitable<std::expected<Connection, Error>> EndpointImpl::connect(
    std::shared_ptr<EndpointImpl> self, EndpointAddr peer, Bytes alpn) {
  auto fail = [](std::string text) {
    return std::unexpected(Error{Error::Kind::Connect, std::move(text)});
  };
  if (!self)
    co_return fail("no endpoint");
  if (alpn.empty())
    co_return fail("no ALPN id given");
  auto addrs = co_await addresses_of(peer, self->lookup_.get());
  if (addrs.empty()) {
    if (!peer.relay_urls().empty())
      co_return fail("relay addresses are not supported");
    co_return fail("no addresses for " + hex(peer.id));
  }
  Dial dial(self, peer.id, std::move(alpn), addrs, co_await asio::this_coro::executor);
  for (;;) {
    {
      Lock lock(*self);
      if (self->closed_) {
        dial.close_attempts(nullptr);
        co_return fail("endpoint closed");
      }
      if (auto c = dial.review_attempts()) {
        c->hand_out(self->user_token_.lock());
        co_return Connection(std::move(c));
      }
      dial.start_due();
      if (dial.exhausted())
        co_return std::unexpected(dial.failure());
    }
    co_await dial.wait();
  }
}

asio::awaitable<std::optional<Incoming>> EndpointImpl::accept(std::shared_ptr<EndpointImpl> self) {
  if (!self)
    co_return std::nullopt;
  for (;;) {
    {
      Lock lock(*self);
      if (!self->incoming_.empty()) {
        auto c = self->incoming_.front();
        self->incoming_.pop_front();
        co_return Incoming(std::make_shared<IncomingImpl>(c));
      }
      if (self->closed_)
        co_return std::nullopt;
    }
    co_await wait_on(self->accept_waiter_);
  }
}

// ---------------------------------------------------------------------------------------------
// Incoming attempts

IncomingImpl::~IncomingImpl() {
  if (handed_)
    return;
  EndpointImpl::Lock lock(connection_->endpoint());
  if (connection_->end_reason())
    return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  connection_->terminate(CloseReason{CloseReason::Kind::LocallyClosed, 0, {}, "refused"}, &cc,
                         true);
}

asio::ip::udp::endpoint IncomingImpl::remote() const {
  return connection_->remote();
}

asio::awaitable<std::expected<Connecting, Error>> IncomingImpl::accept(
    std::shared_ptr<IncomingImpl> self) {
  if (!self)
    co_return std::unexpected(Error{Error::Kind::Connect, "no incoming attempt"});
  {
    auto& c = *self->connection_;
    EndpointImpl::Lock lock(c.endpoint());
    if (c.endpoint().closed() && !c.handshake_done()) {
      co_return std::unexpected(Error{Error::Kind::Connect, "endpoint closed"});
    }
  }
  co_return Connecting(self);
}

asio::awaitable<std::expected<Connection, Error>> IncomingImpl::handshake(
    std::shared_ptr<IncomingImpl> self) {
  if (!self)
    co_return std::unexpected(Error{Error::Kind::Connect, "no connection attempt"});
  auto c = self->connection_;
  for (;;) {
    {
      EndpointImpl::Lock lock(c->endpoint());
      if (self->handed_) {
        co_return std::unexpected(Error{Error::Kind::Connect, "handshake already taken"});
      }
      // A completed handshake is a connection even when the peer has closed it since: the caller
      // learns of the close through closed().
      if (c->handshake_done()) {
        self->handed_ = true;
        c->hand_out(c->endpoint().user_token());
        co_return Connection(c);
      }
      if (c->end_reason()) {
        co_return std::unexpected(Error{Error::Kind::Connect, c->failure().empty()
                                                                  ? c->end_reason()->display()
                                                                  : c->failure()});
      }
    }
    co_await wait_on(c->handshake_waiter());
  }
}

}  // namespace qel::transport::detail
