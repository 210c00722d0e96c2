// The QUIC backend: UDP sockets, ngtcp2 connections and their streams.
//
// Concurrency: every piece of ngtcp2, socket and stream state of one endpoint is guarded by the
// endpoint's mutex. Socket readiness and timers complete on any thread of the executor and take
// the mutex; user operations take it for short, non-suspending sections and wait on Waiters
// outside it. Nothing that may release a user handle runs under the mutex: such references are
// parked in a graveyard and dropped after unlocking.

// asio's epoll reactor, once inlined here, trips GCC's -Wnull-dereference on its thread-info
// pointer; the warning is about asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "detail/admission.hpp"
#include "detail/backend.hpp"
#include "detail/dial.hpp"
#include "detail/tls.hpp"
#include "detail/udp_socket.hpp"
#include "detail/waiter.hpp"
#include "qel/transport/detail/inject.hpp"
#include "qel/transport/endpoint.hpp"

#ifndef UDP_SEGMENT
// Fallback for system headers that lack the UDP generic segmentation option; send_batch uses it as
// the control-message type that tells the kernel to split one buffer into equal-sized datagrams.
#define UDP_SEGMENT 103
#endif

namespace qel::transport {

namespace detail {

namespace {

// Length of every connection id this endpoint issues. handle_datagram decodes short headers
// assuming this length, and send_stateless_reset only answers destination ids of exactly this
// length, so changing it affects routing and resets together.
constexpr std::size_t kCidLen = 16;
// Datagrams read per recvmmsg call; each socket keeps this many receive buffers of kRecvBufSize
// bytes in UdpSock::rbufs.
constexpr std::size_t kRecvBatch = 16;
constexpr std::size_t kRecvBufSize = 65536;
// Upper bound on one segmented send and on the send quantum write_out works with; the shared
// scratch buffer is sized from it plus kRecvBufSize.
constexpr std::size_t kMaxGsoBytes = 65000;
// Packets per segmented batch before write_out flushes it.
constexpr std::size_t kMaxGsoSegments = 64;
// Once this many server-side attempts wait in EndpointImpl::incoming without being taken by
// accept, new client Initials are ignored without an answer.
constexpr std::size_t kMaxIncoming = 256;
// While the endpoint is under handshake pressure, an incoming handshake whose peer has been
// silent this long is given up: an honest peer answers or probes well within it.
constexpr ngtcp2_duration kHandshakeStall = 2 * NGTCP2_SECONDS;
// Datagram payload on loopback, where the path MTU is 64 KiB: fewer, larger packets make bulk
// transfers cheaper. Elsewhere ngtcp2's default size and its path MTU discovery apply.
constexpr std::size_t kLoopbackPayload = 16384;
// UDP payload used away from loopback, and also the size limit for the CONNECTION_CLOSE packet
// terminate writes.
constexpr std::size_t kDefaultPayload = 1452;

// Nanoseconds on the steady clock. ts_to_time converts back on the same clock, so an expiry ngtcp2
// reports can be handed straight to an asio steady_timer.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point ts_to_time(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ts)));
}

// Milliseconds to ngtcp2's nanosecond durations, e.g. 30000 ms becomes 30000 *
// NGTCP2_MILLISECONDS.
ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

// The raw id bytes as a string, used as the key of EndpointImpl::by_cid.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string cid_key(const ngtcp2_cid& cid) {
  return cid_key(cid.data, cid.datalen);
}

// ngtcp2's randomness comes from libsodium; the context is unused.
void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

// Lowercase hex, high nibble first for each byte: a byte 0x3a becomes "3a". Only used for error
// text.
std::string hex(const EndpointId& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Copies a kernel socket address into an asio endpoint; any family other than IPv4 or IPv6 yields
// a default-constructed endpoint.
asio::ip::udp::endpoint from_sockaddr(const sockaddr* sa) {
  asio::ip::udp::endpoint ep;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in6));
  }
  return ep;
}

bool is_loopback(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4())
    return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  return v6.is_loopback() ||
         (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

std::string liberr_text(int rv) {
  return ngtcp2_strerror(rv);
}

// The peer's CONNECTION_CLOSE, in words.
CloseReason reason_from_ccerr(const ngtcp2_connection_close_error& cc) {
  CloseReason r;
  Bytes reason(cc.reason, cc.reason + cc.reasonlen);
  // An application close keeps the peer's code and reason bytes; an idle close becomes TimedOut.
  // Every other close falls through and is reported as a transport error with text.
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
  // Codes above NGTCP2_CRYPTO_ERROR carry a TLS alert number on top of that base; the three cases
  // here are the same alerts fail_on_error sends for an ALPN mismatch and for a rejected key, so
  // both ends describe the failure the same way.
  if (cc.error_code == NGTCP2_CRYPTO_ERROR + 120) {
    text = "peer refused the ALPN id";
  } else if (cc.error_code == NGTCP2_CRYPTO_ERROR + 42 ||
             cc.error_code == NGTCP2_CRYPTO_ERROR + 43 ||
             cc.error_code == NGTCP2_CRYPTO_ERROR + 116) {
    text = "peer refused our key";
  } else if (cc.error_code == NGTCP2_NO_ERROR) {
    text = "closed by peer";
  } else if (cc.error_code == NGTCP2_CONNECTION_REFUSED) {
    text = "peer refused the connection";
  } else {
    text = "peer error " + std::to_string(cc.error_code);
  }
  // The peer's reason phrase, when present, is appended in parentheses to the text and also kept
  // as raw bytes.
  if (!reason.empty())
    text += " (" + std::string(reason.begin(), reason.end()) + ")";
  return CloseReason{CloseReason::Kind::TransportError, cc.error_code, std::move(reason), text};
}

}  // namespace

class QuicConn;
class EndpointImpl;

// One bidirectional stream's state, shared by its QSend and QRecv handles and by the ngtcp2
// callbacks; it is only touched under the endpoint mutex. The shared_ptr outlives the connection's
// streams map, so handles still work after ngtcp2 forgets the stream.
struct QStream {
  explicit QStream(std::int64_t stream_id) : id(stream_id) {}
  const std::int64_t id;
  // Receive side: bytes ngtcp2 delivered in order, not yet read.
  std::deque<Bytes> rbuf;
  // rhead is the read offset inside rbuf.front(); rbytes counts all unread bytes, so it equals the
  // sum of chunk sizes minus rhead. read_some, read_chunk and stop_locked must keep both in step.
  std::size_t rhead = 0;
  std::size_t rbytes = 0;
  bool rfin = false;
  // rreset holds the code of the peer's RESET_STREAM; rstopped means we stopped reading, after
  // which arriving data is credited back at once instead of buffered.
  std::optional<std::uint64_t> rreset;
  bool rstopped = false;
  // Send side: bytes from s_base on are kept until acknowledged.
  std::deque<Bytes> sbuf;
  // Send offsets keep s_base <= s_sent <= s_end: sbuf holds bytes [s_base, s_end), s_sent marks
  // what ngtcp2 has taken. Example: 300 bytes written, 200 handed to ngtcp2, 100 acknowledged
  // gives 100, 200, 300.
  std::uint64_t s_base = 0;
  std::uint64_t s_sent = 0;
  std::uint64_t s_end = 0;
  // fin_requested is set by finish or by dropping the send handle; fin_sent once the FIN has gone
  // into a packet with the last byte.
  bool fin_requested = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> sreset;
  // A RESET_STREAM for a stream the peer has never seen is dropped there without a trace, so a
  // reset of a stream we opened waits until the peer acknowledged its first bytes.
  bool reset_deferred = false;
  bool peer_knows = false;
  // The peer sent STOP_SENDING; ngtcp2 tells us the code only once the stream closes.
  bool peer_stopped = false;
  std::optional<std::uint64_t> peer_stop_code;
  // Set in on_stream_close; after it no ngtcp2 call is made for this stream id.
  bool closed = false;  // ngtcp2 forgot the stream
  bool queued = false;  // in the connection's send queue
  // Set when make_stream_handles created user handles for the stream.
  bool handed_out = false;
  // Waiters woken by callbacks and by notify_all; readers and writers wait on them outside the
  // lock and then re-check the state.
  std::shared_ptr<Waiter> readable = std::make_shared<Waiter>();
  std::shared_ptr<Waiter> writable = std::make_shared<Waiter>();

  // True when ngtcp2 still has bytes or a FIN to take. A reset stream only counts while its reset
  // is deferred, because then its kept first byte must still go out. Example: s_sent 100, s_end
  // 300 gives true; s_sent == s_end with FIN already sent gives false.
  bool has_pending_send() const {
    return (!sreset || reset_deferred) && !closed &&
           (s_sent < s_end || (fin_requested && !fin_sent));
  }
};

// One bound UDP socket. Its index in EndpointImpl::socks is what connections store in
// QuicConn::sock and what callbacks capture.
struct UdpSock {
  std::optional<asio::ip::udp::socket> sock;
  asio::ip::udp::endpoint local;
  int fd = -1;
  // Cleared for good once the kernel rejects a segmented send; from then on send_batch sends one
  // datagram per call.
  bool gso = true;
  // Set on EAGAIN; while set, send_batch queues everything in pending and on_writable drains it.
  bool write_blocked = false;
  // Batches the kernel refused with EAGAIN, sent once the socket is writable.
  PendingSends pending;
  // Receive buffers reused by every recvmmsg round on this socket.
  std::vector<Bytes> rbufs;
};

// Owns the sockets, the map from connection id to connection, and all connections of one endpoint.
// It also acts as the executor's shutdown hook, so context_shutdown can drop everything when the
// execution context goes away.
class EndpointImpl final : public ShutdownHook, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor executor, std::shared_ptr<TlsIdentity> identity,
               std::vector<Bytes> alpn_ids, std::shared_ptr<const TransportConfig> cfg,
               RelayConfig relay_config, std::shared_ptr<AddressLookup> address_lookup)
      : ex(std::move(executor)),
        tls(std::move(identity)),
        alpns(std::move(alpn_ids)),
        config(std::move(cfg)),
        relay(std::move(relay_config)),
        lookup(std::move(address_lookup)) {}
  ~EndpointImpl() override;

  // Holds the mutex; whatever was parked in the graveyard is released after unlocking.
  class Lock {
   public:
    // Locks m for the scope; every method that touches connection, stream or socket state holds
    // one of these.
    explicit Lock(EndpointImpl& e) : e_(e), l_(e.m) {}
    // The graveyard is moved out while still locked and destroyed after unlocking, because
    // dropping a parked reference can run a destructor that takes this same mutex (IncomingImpl's
    // destructor locks it, for one) or releases a user handle.
    ~Lock() {
      auto graves = std::move(e_.graveyard);
      e_.graveyard.clear();
      l_.unlock();
      graves.clear();
    }

   private:
    EndpointImpl& e_;
    std::unique_lock<std::mutex> l_;
  };

  void context_shutdown() override;
  void released();

  std::expected<void, Error> open_sockets(const std::vector<asio::ip::udp::endpoint>& addrs);
  void start_reading(std::size_t idx);
  void on_readable(std::size_t idx);
  void on_writable(std::size_t idx);
  void drain_errqueue(std::size_t idx);
  void handle_datagram(std::size_t idx, const asio::ip::udp::endpoint& from, std::uint8_t* data,
                       std::size_t len, std::vector<std::shared_ptr<QuicConn>>& touched);
  void send_stateless_reset(std::size_t idx, const asio::ip::udp::endpoint& to,
                            const ngtcp2_version_cid& vc, std::size_t len);
  void send_version_negotiation(std::size_t idx, const asio::ip::udp::endpoint& to,
                                const ngtcp2_version_cid& vc);
  // Sends `count` packets of `seg` bytes (the last may be shorter). Returns false when the
  // socket is blocked and the batch was kept for later.
  bool send_batch(std::size_t idx, const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                  std::size_t len, std::size_t seg);
  void remove_conn(const std::shared_ptr<QuicConn>& c);
  void close_all(bool send_close);
  std::optional<std::size_t> socket_for(const asio::ip::udp::endpoint& remote) const;
  // Derived only from reset_secret and the id, so the token sent with an id when it is issued and
  // the token in a later stateless reset for that id always match.
  void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
    ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(),
                                                 &cid);
  }
  // Whether to take on a new client Initial `hd` from `from`; answers with a Retry or drops it
  // when not. A taken one is counted as in progress from then on.
  struct Admitted {
    // Present only for an Initial that carried a valid Retry token; QuicConn::init then puts it in
    // the transport parameters as the original destination id.
    std::optional<ngtcp2_cid> original_dcid;  // set when the peer came back with a Retry token
  };
  std::optional<Admitted> admit_initial(std::size_t idx, const asio::ip::udp::endpoint& from,
                                        const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts);
  // An incoming handshake completed or was forgotten: it no longer counts as in progress.
  void handshake_over(QuicConn& c);

  // Guards every field below and all state of this endpoint's connections and streams.
  std::mutex m;
  asio::any_io_executor ex;
  std::shared_ptr<HookRegistry> registry;
  std::shared_ptr<TlsIdentity> tls;
  std::vector<Bytes> alpns;
  std::shared_ptr<const TransportConfig> config;
  RelayConfig relay;
  std::shared_ptr<AddressLookup> lookup;
  // Filled by bind_now from the secret key; reset_token hashes ids with it.
  std::array<std::uint8_t, 32> reset_secret{};
  HandshakeAdmission admission;
  RetryTokens retry_tokens;
  // Indices stay valid for the endpoint's lifetime: sockets are only appended, and closing one
  // resets its optional asio socket instead of removing it.
  std::vector<std::unique_ptr<UdpSock>> socks;
  // Each connection id a connection answers to, mapped to that connection. A key is removed only
  // when it still maps to the removing connection, so an id a newer connection now holds is left
  // alone.
  std::unordered_map<std::string, std::shared_ptr<QuicConn>> by_cid;
  // Every live connection, server and client; this set keeps them alive while user handles come
  // and go.
  std::set<std::shared_ptr<QuicConn>> conns;
  // Server attempts in arrival order, waiting for accept_on to take them; they also stay in conns.
  std::deque<std::shared_ptr<QuicConn>> incoming;
  std::shared_ptr<Waiter> accept_w = std::make_shared<Waiter>();
  // References to drop once the lock is released; see Lock.
  std::vector<std::shared_ptr<void>> graveyard;
  // Locked into QuicConn::keepalive when a connection is handed to the user, so the user's
  // endpoint token stays alive as long as any user connection does.
  std::weak_ptr<EndpointImpl> user_ref;  // the user handles' token, shared by live connections
  // closed: the user closed the endpoint and new work is refused; dead: the execution context is
  // gone and nothing more may be sent or scheduled.
  bool closed = false;
  bool dead = false;  // the execution context is gone
  // Shared packet buffer for write_out and terminate; it is safe to reuse only because both run
  // under the lock.
  Bytes scratch = Bytes(kMaxGsoBytes + kRecvBufSize);
};

// One QUIC connection, server or client side, wrapping an ngtcp2 connection and a GnuTLS session.
// Datagrams arrive through recv, packets leave through write_out, and the timer drives ngtcp2's
// expiries; user operations wait on the Waiters below.
class QuicConn final : public ConnImpl, public std::enable_shared_from_this<QuicConn> {
 public:
  QuicConn(std::shared_ptr<EndpointImpl> endpoint, bool is_server, std::size_t sock_idx,
           const asio::ip::udp::endpoint& remote_ep)
      : ep(std::move(endpoint)),
        server(is_server),
        sock(sock_idx),
        remote(remote_ep),
        stable(next_stable_id()) {}
  // Frees ngtcp2 and TLS state if remove_conn did not already.
  ~QuicConn() override { destroy_ngtcp2(); }

  std::expected<void, std::string> init(const ngtcp2_cid* client_dcid, const ngtcp2_cid* peer_scid,
                                        std::optional<EndpointId> expected_peer,
                                        const std::vector<Bytes>& offered_alpns);
  // Both pointers are nulled so a second call, from remove_conn and then the destructor, does
  // nothing.
  void destroy_ngtcp2() {
    if (conn)
      ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls)
      gnutls_deinit(tls);
    tls = nullptr;
  }

  // --- ConnImpl ---
  EndpointId remote_id() const override { return remote_key; }
  Bytes alpn() const override { return negotiated_alpn; }
  std::vector<PathInfo> paths() const override;
  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> open_bi() override;
  asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> accept_bi() override;
  void close(std::uint64_t app_code, std::span<const std::uint8_t> reason) override;
  asio::awaitable<CloseReason> closed() override;
  std::optional<CloseReason> close_reason() const override;
  std::uint64_t stable_id() const override { return stable; }
  void released() override;

  // --- under the endpoint lock ---
  void recv(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
  void write_out();
  void arm_timer();
  void on_timer();
  // Ends the connection with `why`; when `cc` is given, a CONNECTION_CLOSE is sent first.
  void terminate(CloseReason why, const ngtcp2_connection_close_error* cc, bool linger);
  void fail_on_error(int rv);
  // Sends RESET_STREAM for `s` (sreset holds the code) and drops what it still had to send.
  void reset_now(QStream& s);
  void notify_all();
  // Null for streams ngtcp2 never reported, such as unidirectional ones, and for streams already
  // closed.
  std::shared_ptr<QStream> stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  // The queued flag keeps a stream in send_queue at most once; write_out clears it when the stream
  // leaves the queue.
  void queue_send(const std::shared_ptr<QStream>& s) {
    if (!s->queued && s->has_pending_send()) {
      s->queued = true;
      send_queue.push_back(s);
    }
  }
  // The application took `n` bytes of `s`: give the peer that much more credit.
  void consumed(QStream& s, std::size_t n) {
    // Nothing is sent once the connection has a close reason. For a stream ngtcp2 already forgot,
    // only the connection-wide window is extended.
    if (!conn || n == 0 || reason)
      return;
    if (!s.closed)
      ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
  }
  // After any close the user sees it as a lost connection, whatever the cause.
  std::optional<Error> conn_error() const {
    if (reason)
      return connection_lost(*reason);
    return std::nullopt;
  }

  // How the TLS layer reaches the ngtcp2 connection through ref; ref.user_data is set in init.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConn*>(ref->user_data)->conn;
  }

  std::shared_ptr<EndpointImpl> ep;
  const bool server;
  // Index into EndpointImpl::socks that every packet of this connection leaves from.
  std::size_t sock;
  asio::ip::udp::endpoint remote;
  const std::uint64_t stable;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  PeerCheck check;
  ngtcp2_path_storage ps{};
  // Largest UDP payload written, chosen in init by whether the peer is on loopback.
  std::size_t payload = kDefaultPayload;
  // Created in init, reset by remove_conn and context_shutdown. timer_at and timer_armed record
  // the pending wait so arm_timer only re-arms for an earlier expiry.
  std::optional<asio::steady_timer> timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;
  bool timer_armed = false;
  std::map<std::int64_t, std::shared_ptr<QStream>> streams;
  std::deque<std::shared_ptr<QStream>> incoming_streams;
  std::deque<std::shared_ptr<QStream>> send_queue;
  std::vector<std::shared_ptr<QStream>> resets_due;  // deferred resets whose stream is now known
  // Set once: the first cause recorded by terminate or remove_conn wins.
  std::optional<CloseReason> reason;
  std::string failure;       // why the handshake failed, in our words
  bool unreachable = false;  // the peer's host said nobody listens at the address
  bool hs_done = false;
  bool in_closing = false;  // we sent CONNECTION_CLOSE or are draining; kept until removal
  Bytes close_pkt;
  ngtcp2_tstamp last_close_sent = 0;
  bool handed_out = false;  // a user Connection exists
  bool accepted_by_app = false;
  // An incoming handshake counted by the endpoint's admission until it completes or is removed.
  bool admitted = false;
  // Time of the last datagram given to recv; on_timer gives up a silent admitted handshake when
  // the endpoint is under pressure.
  ngtcp2_tstamp last_heard = 0;
  // The client's first destination id and the token it returned, when it came back after a Retry.
  std::optional<ngtcp2_cid> retry_odcid;
  Bytes retry_token;
  Bytes negotiated_alpn;
  EndpointId remote_key{};
  // Keys this connection put in by_cid; remove_conn and on_remove_cid use them to clean up.
  std::vector<std::string> cids;
  // Holds the endpoint's user token while a user Connection exists; handed to the graveyard on
  // release or removal.
  std::shared_ptr<EndpointImpl> keepalive;  // the endpoint's user token while a user handle lives
  // For a dial, connect_on replaces this with its own shared waiter so any attempt's completion
  // wakes it.
  std::shared_ptr<Waiter> hs_w = std::make_shared<Waiter>();
  std::shared_ptr<Waiter> accept_w = std::make_shared<Waiter>();
  std::shared_ptr<Waiter> open_w = std::make_shared<Waiter>();
  std::shared_ptr<Waiter> closed_w = std::make_shared<Waiter>();
};

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks (run inside ngtcp2 calls, under the endpoint lock)

namespace {

QuicConn* self_of(void* user_data) {
  return static_cast<QuicConn*>(user_data);
}

// Data is copied out of ngtcp2's buffer; stream credit is returned only when the application
// consumes it, so an unread stream stalls the peer at its window. Data for unknown streams is
// ignored.
int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = self_of(user_data);
  auto s = c->stream(stream_id);
  if (!s)
    return 0;
  if (len > 0) {
    if (s->rstopped) {
      // Nobody will read it: give the credit back at once.
      c->consumed(*s, len);
    } else {
      s->rbuf.emplace_back(data, data + len);
      s->rbytes += len;
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
    s->rfin = true;
  s->readable->notify();
  return 0;
}

// In QUIC stream ids the lowest bit marks server-initiated streams and the second bit
// unidirectional ones. Example: on the server, id 4 has both bits clear, so it is a client-opened
// bidirectional stream and is queued for accept_bi; on the client, id 1 is server-opened and also
// queued.
int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto* c = self_of(user_data);
  // Only bidirectional streams opened by the peer reach the application; we advertise no
  // unidirectional streams.
  bool remote_initiated = ((stream_id & 0x1) != 0) != c->server;
  if (!remote_initiated || (stream_id & 0x2) != 0)
    return 0;
  auto s = std::make_shared<QStream>(stream_id);
  c->streams.emplace(stream_id, s);
  c->incoming_streams.push_back(s);
  c->accept_w->notify();
  return 0;
}

// The stream leaves the connection's map, but its handles keep the QStream. For a peer-opened
// bidirectional stream, one more stream is granted so the peer's concurrent limit is kept.
int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                    std::uint64_t app_code, void* user_data, void*) {
  auto* c = self_of(user_data);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end())
    return 0;
  auto s = it->second;
  s->closed = true;
  // A sending side that we neither finished nor reset can only have been ended by the peer.
  if (!s->sreset && !s->fin_requested) {
    s->peer_stopped = true;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
      s->peer_stop_code = app_code;
  }
  bool remote_initiated = ((stream_id & 0x1) != 0) != c->server;
  if (remote_initiated && (stream_id & 0x2) == 0)
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  c->streams.erase(it);
  s->readable->notify();
  s->writable->notify();
  return 0;
}

// Unread data is dropped at once: readers get the reset error instead of the bytes.
int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_code,
                    void* user_data, void*) {
  auto* c = self_of(user_data);
  if (auto s = c->stream(stream_id)) {
    s->rreset = app_code;
    s->rbuf.clear();
    s->rbytes = 0;
    s->rhead = 0;
    s->readable->notify();
  }
  return 0;
}

// Frees only whole chunks that lie entirely below the acknowledged end. Example: s_base 0, chunks
// of 100 and 100, ack of [0, 150) frees the first chunk and sets s_base to 100; the second stays
// until 200 is acknowledged.
int on_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len,
             void* user_data, void*) {
  auto* c = self_of(user_data);
  auto s = c->stream(stream_id);
  if (!s)
    return 0;
  std::uint64_t acked = offset + len;
  s->peer_knows = true;
  // Any ack proves the peer knows the stream, so a deferred reset can now go out; recv applies it
  // once ngtcp2_conn_read_pkt has returned.
  if (s->reset_deferred)
    c->resets_due.push_back(s);
  bool freed = false;
  while (!s->sbuf.empty() && s->s_base + s->sbuf.front().size() <= acked) {
    s->s_base += s->sbuf.front().size();
    s->sbuf.pop_front();
    freed = true;
  }
  // Writers blocked on the buffer limit in write_all are woken only when memory was actually
  // freed.
  if (freed)
    s->writable->notify();
  return 0;
}

// The peer raised the stream's flow-control limit: put it back in the send queue it left when
// blocked.
int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                              void*) {
  auto* c = self_of(user_data);
  if (auto s = c->stream(stream_id))
    c->queue_send(s);
  return 0;
}

// The peer allowed more bidirectional streams: wakes open_bi callers blocked on the stream limit.
int on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  self_of(user_data)->open_w->notify();
  return 0;
}

// Each new id is random, registered in by_cid so datagrams addressed to it reach this connection,
// and given the token reset_token derives for it.
int on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                   void* user_data) {
  auto* c = self_of(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  c->ep->reset_token(*cid, token);
  auto key = cid_key(*cid);
  c->ep->by_cid[key] = c->shared_from_this();
  c->cids.push_back(key);
  return 0;
}

// Only removes the mapping when it still points at this connection.
int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = self_of(user_data);
  auto key = cid_key(*cid);
  auto it = c->ep->by_cid.find(key);
  if (it != c->ep->by_cid.end() && it->second.get() == c)
    c->ep->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

// Both sides end up here once TLS is done: the peer proved its key; check what was agreed. The
// dialler's connection is usable from here: its first stream data leaves with its Finished, and a
// refusal the acceptor decides on later (after checking our key) arrives as the connection's close.
int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* c = self_of(user_data);
  // check is filled during TLS verification; no seen key means the peer never proved one, and
  // failing the callback makes ngtcp2 abort the handshake through fail_on_error.
  if (!c->check.seen) {
    c->failure = c->check.failure.empty() ? "peer did not prove a key" : c->check.failure;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->remote_key = *c->check.seen;
  c->negotiated_alpn = selected_alpn(c->tls);
  const auto& allowed = c->ep->alpns;
  bool ok = !c->negotiated_alpn.empty();
  // The server checks the agreed ALPN against its own list; the client offered exactly the one id
  // it wants, so a non-empty selection is enough there.
  if (ok && c->server) {
    ok = std::find(allowed.begin(), allowed.end(), c->negotiated_alpn) != allowed.end();
  }
  if (!ok) {
    c->failure = "no common ALPN id";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->hs_done = true;
  // Frees the admission slot, then wakes handshake waiters (for a dial, the shared waiter in
  // connect_on).
  c->ep->handshake_over(*c);
  c->hs_w->notify();
  return 0;
}

// Nothing to record here.
int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void*) {
  return 0;
}

// Server and client differ only in the Initial callbacks: a server reacts to the client's Initial,
// a client creates its own and handles Retry.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = on_get_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// QuicConn

std::expected<void, std::string> QuicConn::init(const ngtcp2_cid* client_dcid,
                                                const ngtcp2_cid* peer_scid,
                                                std::optional<EndpointId> expected_peer,
                                                const std::vector<Bytes>& offered_alpns) {
  // Needs the object to be owned by a shared_ptr already, since it registers shared_from_this in
  // by_cid. Order: path and settings, transport parameters, the ngtcp2 connection, the TLS session
  // bound to it, then id registration and the timer.
  const auto& cfg = *ep->config;
  const auto& local = ep->socks[sock]->local;
  ngtcp2_path_storage_init(&ps, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                           static_cast<ngtcp2_socklen>(local.size()),
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);
  check.expected = expected_peer;
  // Loopback peers get larger datagrams; the same value caps what write_out passes to ngtcp2.
  payload = is_loopback(remote) ? kLoopbackPayload : kDefaultPayload;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.rand_ctx.native_handle = nullptr;
  settings.max_tx_udp_payload_size = payload;
  // Lets ngtcp2 build full-size packets from the start instead of shaping them down while probing
  // path MTU.
  if (payload > kDefaultPayload)
    settings.no_tx_udp_payload_size_shaping = 1;
  // Windows are kept at 1 or more, so a zero configuration never gives ngtcp2 a zero window.
  settings.max_stream_window = std::max<std::uint64_t>(cfg.stream_receive_window, 1);
  settings.max_window = std::max<std::uint64_t>(cfg.connection_receive_window, 1);
  // The handshake limit is the smaller of the two settings; when it is not positive, ngtcp2's
  // default handshake timeout stays.
  auto hs_limit = std::min(cfg.handshake_timeout, cfg.max_idle_timeout);
  if (hs_limit.count() > 0)
    settings.handshake_timeout = to_ns(hs_limit);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = cfg.connection_receive_window;
  params.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(cfg.max_idle_timeout);
  params.active_connection_id_limit = 4;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  auto callbacks = make_callbacks(server);
  int rv;
  if (server) {
    // A server names the id the client first used; after a Retry that was the client's first id,
    // and the current destination becomes the Retry's source id.
    params.original_dcid = *client_dcid;
    if (retry_odcid) {
      // The client's address is proven: ngtcp2 lifts the amplification limit for it.
      params.original_dcid = *retry_odcid;
      params.retry_scid = *client_dcid;
      params.retry_scid_present = 1;
      settings.token = ngtcp2_vec{retry_token.data(), retry_token.size()};
    }
    // The server hands its initial id's reset token to the peer in the transport parameters.
    params.stateless_reset_token_present = 1;
    ep->reset_token(scid, params.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&conn, peer_scid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                &settings, &params, nullptr, this);
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = 18;
    randombytes_buf(dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                &settings, &params, nullptr, this);
  }
  // conn is nulled so destroy_ngtcp2 does not free a half-made connection.
  if (rv != 0) {
    conn = nullptr;
    return std::unexpected("cannot create connection: " + liberr_text(rv));
  }
  ref.get_conn = &QuicConn::get_conn;
  ref.user_data = this;
  auto session = make_session(*ep->tls, server, offered_alpns, &ref, &check);
  if (!session)
    return std::unexpected(session.error());
  tls = *session;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (cfg.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(cfg.keep_alive_interval));
  }
  // The id we chose is registered before any packet is read, so the peer's replies to it route
  // here.
  auto key = cid_key(scid);
  ep->by_cid[key] = shared_from_this();
  cids.push_back(key);
  if (server) {
    // The client keeps addressing us by the id it chose until it learns ours.
    auto initial = cid_key(*client_dcid);
    ep->by_cid[initial] = shared_from_this();
    cids.push_back(initial);
  }
  // Timer on the endpoint's executor; its callbacks take the endpoint lock.
  timer.emplace(ep->ex);
  return {};
}

// Takes the lock because reason is written under it.
std::vector<PathInfo> QuicConn::paths() const {
  EndpointImpl::Lock lock(*ep);
  return {PathInfo{remote, !reason.has_value()}};
}

// Wakes every waiter, including streams not yet accepted, so each waiting operation re-checks
// state and sees the close.
void QuicConn::notify_all() {
  hs_w->notify();
  accept_w->notify();
  open_w->notify();
  closed_w->notify();
  for (auto& [id, s] : streams) {
    s->readable->notify();
    s->writable->notify();
  }
  for (auto& s : incoming_streams) {
    s->readable->notify();
    s->writable->notify();
  }
}

// One packet is written once and stored, so recv can replay it while lingering. Lingering keeps
// the connection in by_cid for three PTOs; without linger, or with no ngtcp2 state, it is removed
// at once.
void QuicConn::terminate(CloseReason why, const ngtcp2_connection_close_error* cc, bool linger) {
  if (!reason)
    reason = std::move(why);
  if (cc && conn && !in_closing && !ep->dead) {
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info pi;
    auto* buf = ep->scratch.data();
    auto n = ngtcp2_conn_write_connection_close(conn, &path.path, &pi, buf, kDefaultPayload, cc,
                                                now_ts());
    if (n > 0) {
      close_pkt.assign(buf, buf + n);
      // Segment size equal to the length makes send_batch send it as one datagram.
      ep->send_batch(sock, remote, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    }
  }
  notify_all();
  // Streams keep what they received (readers may still drain it), but nothing more is sent.
  send_queue.clear();
  // With the context gone no timer may be scheduled, so a dead endpoint removes immediately.
  if (linger && conn && !ep->dead) {
    // Stay known for three PTOs so the peer's late packets meet our CONNECTION_CLOSE again (or,
    // when draining, are absorbed silently).
    in_closing = true;
    // The captured shared_ptr keeps the connection alive through the linger wait even after user
    // handles are gone.
    auto self = shared_from_this();
    auto pto = ngtcp2_conn_get_pto(conn);
    timer_at = now_ts() + 3 * pto;
    timer_armed = true;
    timer->expires_at(ts_to_time(timer_at));
    timer->async_wait([self](std::error_code ec) {
      if (ec)
        return;
      EndpointImpl::Lock lock(*self->ep);
      if (self->in_closing)
        self->ep->remove_conn(self);
    });
    return;
  }
  ep->remove_conn(shared_from_this());
}

// Draining means the peer closed: its reason becomes ours and we linger silently. Idle and dropped
// connections end without a packet. Everything else sends a CONNECTION_CLOSE built from the error.
void QuicConn::fail_on_error(int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    auto why = reason_from_ccerr(cc);
    terminate(std::move(why), nullptr, true);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminate(CloseReason{CloseReason::Kind::TimedOut, 0, {}, {}}, nullptr, false);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    if (failure.empty())
      failure = "handshake timed out";
    terminate(CloseReason{CloseReason::Kind::TimedOut, 0, {}, {}}, nullptr, false);
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  std::string text;
  // A callback failure comes from on_handshake_completed; its alert is chosen from the recorded
  // failure text so that reason_from_ccerr at the peer prints the matching refusal.
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (rv == NGTCP2_ERR_CALLBACK_FAILURE)
      alert = failure == "no common ALPN id" ? 120 : 42;
    if (alert == 0)
      alert = 40;  // handshake_failure
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    if (failure.empty())
      failure = check.failure.empty() ? "TLS handshake failed" : check.failure;
    text = failure;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    text = liberr_text(rv);
    if (failure.empty())
      failure = text;
  }
  // The connection lingers so late packets from the peer are answered with the stored close.
  terminate(CloseReason{CloseReason::Kind::TransportError, cc.error_code, {}, text}, &cc, true);
}

// Called under the lock for every datagram routed to this connection. After a read error, deferred
// resets are discarded because the connection is ending.
void QuicConn::recv(const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
  if (!conn)
    return;
  if (in_closing) {
    // Answer at most once per PTO with our CONNECTION_CLOSE.
    if (!close_pkt.empty() && ts - last_close_sent > ngtcp2_conn_get_pto(conn)) {
      last_close_sent = ts;
      ep->send_batch(sock, remote, close_pkt.data(), close_pkt.size(), close_pkt.size());
    }
    return;
  }
  last_heard = ts;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &ps.path, &pi, data, len, ts);
  // A discarded packet is not an error; the connection carries on.
  if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) {
    resets_due.clear();
    fail_on_error(rv);
    return;
  }
  // Deferred resets collected by on_acked during ngtcp2_conn_read_pkt are applied after it
  // returns, outside the callbacks; a stream reset again since then was already handled, which the
  // reset_deferred check covers.
  auto due = std::move(resets_due);
  resets_due.clear();
  for (auto& s : due) {
    if (s->reset_deferred)
      reset_now(*s);
  }
}

// Sets s_base = s_sent = s_end and empties sbuf, so has_pending_send becomes false and nothing
// more of the stream is written.
void QuicConn::reset_now(QStream& s) {
  s.reset_deferred = false;
  s.sbuf.clear();
  s.s_base = s.s_sent = s.s_end;
  if (conn && !s.closed)
    ngtcp2_conn_shutdown_stream_write(conn, s.id, *s.sreset);
  s.writable->notify();
}

// Writes packets until ngtcp2 has nothing more, the socket blocks or the send quantum is used up.
// Streams are served round-robin from send_queue, and equal-sized packets are packed into
// segmented batches.
void QuicConn::write_out() {
  if (!conn || in_closing || reason || ep->dead)
    return;
  auto ts = now_ts();
  auto* buf = ep->scratch.data();
  // Example: quantum 3000 and payload 1452 keep 3000, so a batch flushes after two packets (2904 +
  // 1452 > 3000); a quantum below payload is raised to payload.
  const std::size_t quantum =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn), payload, kMaxGsoBytes);
  std::size_t off = 0;    // bytes in the current batch
  std::size_t seg = 0;    // segment size of the current batch
  std::size_t count = 0;  // packets in the current batch
  std::size_t total = 0;  // bytes written this call
  ngtcp2_pkt_info pi{};
  // Sends the batch so far and resets the counters; returns false when the socket blocked and the
  // batch was queued.
  auto flush = [&]() -> bool {
    bool ok = true;
    if (off > 0)
      ok = ep->send_batch(sock, remote, buf, off, seg);
    off = 0;
    seg = 0;
    count = 0;
    return ok;
  };
  for (;;) {
    std::shared_ptr<QStream> s;
    // Streams with nothing left drop out of the queue here, so the front is always one with
    // pending data or the queue is empty.
    while (!send_queue.empty()) {
      s = send_queue.front();
      if (s->has_pending_send())
        break;
      s->queued = false;
      send_queue.pop_front();
      s.reset();
    }
    std::int64_t sid = -1;
    // At most 16 chunks per call; a FIN beyond them waits for a later call.
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      std::uint64_t pos = s->s_base;
      // Chunks fully sent are skipped and a partly sent one starts at s_sent. Example: s_base 0,
      // chunks of 100 and 100, s_sent 150 gives one vector of the last 50 bytes of the second
      // chunk.
      for (auto& chunk : s->sbuf) {
        if (nvec == 16)
          break;
        std::uint64_t end = pos + chunk.size();
        if (end > s->s_sent) {
          std::size_t skip = s->s_sent > pos ? static_cast<std::size_t>(s->s_sent - pos) : 0;
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        pos = end;
      }
      // FIN rides with the last bytes when they all fit in this call's vectors.
      if (s->fin_requested && pos == s->s_end)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // ngtcp2 sets datalen to the stream bytes it put into the packet; it stays negative when no
    // stream data was written.
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + off, payload, &datalen, flags,
                                       sid, nvec ? vec : nullptr, nvec, ts);
    if (datalen >= 0 && s) {
      s->s_sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->s_sent == s->s_end)
        s->fin_sent = true;
    }
    // The packet still has room: the stream moves to the back of the queue so the next stream
    // fills the rest.
    if (n == NGTCP2_ERR_WRITE_MORE) {
      // The stream's data went into the packet and there is room for more: rotate streams.
      if (s && !send_queue.empty() && send_queue.front() == s) {
        send_queue.pop_front();
        if (s->has_pending_send()) {
          send_queue.push_back(s);
        } else {
          s->queued = false;
        }
      }
      continue;
    }
    // The stream was shut for writing: drop its buffer and wake writers, who then see peer_stopped
    // or their own reset.
    if (n == NGTCP2_ERR_STREAM_SHUT_WR && s && (!s->sreset || s->reset_deferred)) {
      // Only the peer's STOP_SENDING shuts a stream we did not reset (ngtcp2 then resets it).
      if (!s->sreset)
        s->peer_stopped = true;
      s->reset_deferred = false;
      s->sbuf.clear();
      s->s_base = s->s_sent = s->s_end;
      s->writable->notify();
    }
    // In each of these cases the stream leaves the queue and the loop goes on with the next one; a
    // stream-data-blocked stream returns through on_extend_max_stream_data.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // Waits for MAX_STREAM_DATA (extend_max_stream_data queues it again).
      if (s && !send_queue.empty() && send_queue.front() == s) {
        send_queue.pop_front();
        s->queued = false;
      }
      continue;
    }
    if (n < 0) {
      flush();
      fail_on_error(static_cast<int>(n));
      return;
    }
    // Zero means ngtcp2 has nothing more to send now.
    if (n == 0)
      break;
    auto len = static_cast<std::size_t>(n);
    total += len;
    // The first packet of a batch fixes the segment size; equal or shorter packets join it.
    if (count == 0) {
      seg = len;
      off = len;
      count = 1;
    } else if (len > seg) {
      // A bigger packet cannot follow smaller segments in one GSO batch: send the batch before
      // it, then start a new batch with it.
      bool sent = ep->send_batch(sock, remote, buf, off, seg);
      // The new larger packet sits just after the batch that was sent; moving it to the front
      // starts the next batch in place.
      std::memmove(buf, buf + off, len);
      seg = len;
      off = len;
      count = 1;
      if (!sent) {
        flush();
        break;
      }
    } else {
      off += len;
      ++count;
    }
    // A short packet can only end a segmented batch, so it forces a flush; so do the segment cap,
    // a full quantum or a socket without segmentation.
    bool last_short = count > 1 && len < seg;
    if (last_short || count >= kMaxGsoSegments || off + payload > quantum ||
        !ep->socks[sock]->gso) {
      if (!flush())
        break;
      if (total >= quantum)
        break;
    }
  }
  // Sends whatever batch remains; a no-op when the loop already flushed.
  flush();
  // ngtcp2 0.12 spaces packets by the smoothed RTT, which before the first RTT sample is the
  // initial RTT (333 ms): the wait it would set after our very first flight holds the next flight
  // (the client's Certificate/Finished) for tens of milliseconds although the peer's answer has
  // long arrived. Until a sample exists we leave the pacer unset: the first flight is one
  // congestion-window-limited burst, which loss recovery allows, and the timers that decide
  // retransmissions keep the standard initial RTT. Bytes written meanwhile are paced at the
  // measured RTT once the first sample arrives.
  ngtcp2_conn_stat cstat;
  // The pacer is updated only once an RTT sample exists, as the comment above explains.
  ngtcp2_conn_get_conn_stat(conn, &cstat);
  if (cstat.first_rtt_sample_ts != UINT64_MAX)
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

// Waits for ngtcp2's next expiry. No wait is scheduled when there is no expiry, or while
// lingering, since then terminate's wait owns the timer.
void QuicConn::arm_timer() {
  if (!conn || in_closing || !timer)
    return;
  auto expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX)
    return;
  // A wait already pending for an earlier moment re-checks then; only an earlier expiry needs a
  // new wait.
  if (timer_armed && timer_at <= expiry)
    return;
  timer_at = expiry;
  timer_armed = true;
  timer->expires_at(ts_to_time(expiry));
  // An aborted wait means expires_at replaced it or the timer was reset; any other completion
  // clears timer_armed and runs on_timer.
  timer->async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec == asio::error::operation_aborted)
      return;
    EndpointImpl::Lock lock(*self->ep);
    self->timer_armed = false;
    self->on_timer();
  });
}

// Handles ngtcp2's expiry (retransmission, idle, handshake timeout), then writes what it produced
// and waits again.
void QuicConn::on_timer() {
  if (!conn || in_closing || reason || ep->dead)
    return;
  auto ts = now_ts();
  // The stall check only applies to server attempts still counted by admission, and only while
  // HandshakeAdmission reports pressure.
  if (admitted && ep->admission.under_pressure() && ts - last_heard > kHandshakeStall) {
    // Its retransmission timer brought us here; a peer that went quiet gives its slot back.
    failure = "handshake timed out";
    terminate(CloseReason{CloseReason::Kind::TimedOut, 0, {}, {}}, nullptr, false);
    return;
  }
  // The timer may fire for an expiry that has since moved later; ngtcp2 is only asked to handle
  // one that is due.
  if (ngtcp2_conn_get_expiry(conn) <= ts) {
    int rv = ngtcp2_conn_handle_expiry(conn, ts);
    if (rv != 0) {
      fail_on_error(rv);
      return;
    }
  }
  write_out();
  arm_timer();
}

// ---------------------------------------------------------------------------------------------
// Streams

namespace {

// Used when the stream's own side has already ended, not when the connection failed.
Error closed_stream() {
  return Error{Error::Kind::Closed, "stream already finished"};
}

// User handle for a stream's send side; each call takes the endpoint lock and hands data to
// write_out.
class QSend final : public SendImpl {
 public:
  QSend(std::shared_ptr<QuicConn> c, std::shared_ptr<QStream> s)
      : c_(std::move(c)), s_(std::move(s)) {}

  // Copies data into sbuf in chunks of at most 64 KiB while unacknowledged bytes stay under the
  // limit, then waits on writable (woken by on_acked). Example: window 1 MiB and 3 MiB of data
  // send the first 1 MiB, wait for acknowledgements, then continue.
  asio::awaitable<std::expected<void, Error>> write_all(
      std::span<const std::uint8_t> data) override {
    // Local copies keep connection and stream alive across suspension even if the handle is
    // dropped.
    auto c = c_;
    auto s = s_;
    std::size_t done = 0;
    const std::uint64_t limit =
        std::max<std::uint64_t>(c->ep->config->stream_receive_window, 65536);
    for (;;) {
      {
        EndpointImpl::Lock lock(*c->ep);
        if (auto e = writable_error(*c, *s))
          co_return std::unexpected(*e);
        while (done < data.size()) {
          // Bytes not yet acknowledged, whether sent or not.
          std::uint64_t buffered = s->s_end - s->s_base;
          if (buffered >= limit)
            break;
          std::size_t n = static_cast<std::size_t>(
              std::min<std::uint64_t>({limit - buffered, data.size() - done, 65536}));
          s->sbuf.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                               data.begin() + static_cast<std::ptrdiff_t>(done + n));
          s->s_end += n;
          done += n;
        }
        c->queue_send(s);
        c->write_out();
        // The peer's STOP_SENDING may have been met just now: these bytes will never arrive.
        if (s->peer_stopped)
          co_return std::unexpected(*writable_error(*c, *s));
        if (done == data.size())
          co_return std::expected<void, Error>{};
      }
      co_await wait_on(s->writable);
    }
  }

  // Marks the FIN; it goes out with the last buffered byte. Finishing twice fails through
  // writable_error.
  std::expected<void, Error> finish() override {
    EndpointImpl::Lock lock(*c_->ep);
    if (auto e = writable_error(*c_, *s_))
      return std::unexpected(*e);
    s_->fin_requested = true;
    c_->queue_send(s_);
    c_->write_out();
    return {};
  }

  // Fails once the stream was reset, fully finished or closed.
  std::expected<void, Error> reset(std::uint64_t code) override {
    EndpointImpl::Lock lock(*c_->ep);
    if (auto e = c_->conn_error())
      return std::unexpected(*e);
    if (s_->sreset || s_->fin_sent || s_->closed)
      return std::unexpected(closed_stream());
    s_->sreset = code;
    // Same id bit as on_stream_open: the low bit matches the local role when we opened the stream.
    const bool opened_here = ((s_->id & 1) != 0) == c_->server;
    if (opened_here && !s_->peer_knows && s_->s_end > 0 && c_->conn) {
      // Until the peer has some byte of the stream it cannot learn of the reset: keep what was
      // already sent (or the first byte) going until it is acknowledged, drop the rest.
      const std::uint64_t keep = std::max<std::uint64_t>(s_->s_sent, 1);
      std::uint64_t pos = s_->s_base;
      for (auto it = s_->sbuf.begin(); it != s_->sbuf.end();) {
        if (pos >= keep) {
          it = s_->sbuf.erase(it);
          continue;
        }
        if (pos + it->size() > keep)
          it->resize(static_cast<std::size_t>(keep - pos));
        pos += it->size();
        ++it;
      }
      s_->s_end = keep;
      s_->reset_deferred = true;
      c_->queue_send(s_);
      c_->write_out();
      s_->writable->notify();
      return {};
    }
    // Otherwise the reset goes out at once.
    c_->reset_now(*s_);
    c_->write_out();
    return {};
  }

  std::int64_t id() const override { return s_->id; }

  // Dropping the send handle finishes the stream gracefully unless it already ended or the
  // connection failed.
  void released() override {
    EndpointImpl::Lock lock(*c_->ep);
    if (writable_error(*c_, *s_))
      return;
    s_->fin_requested = true;
    c_->queue_send(s_);
    c_->write_out();
  }

 private:
  // The stream's own end comes first, then the peer's stop, then connection failure, then ngtcp2's
  // close.
  static std::optional<Error> writable_error(const QuicConn& c, const QStream& s) {
    if (s.sreset || s.fin_requested)
      return closed_stream();
    if (s.peer_stopped) {
      return Error{Error::Kind::Stopped,
                   s.peer_stop_code ? "stream stopped by peer: " + std::to_string(*s.peer_stop_code)
                                    : std::string("stream stopped by peer")};
    }
    if (auto e = c.conn_error())
      return e;
    if (s.closed)
      return closed_stream();
    return std::nullopt;
  }

  std::shared_ptr<QuicConn> c_;
  std::shared_ptr<QStream> s_;
};

// User handle for a stream's receive side; reads take bytes from rbuf under the endpoint lock and
// return credit to the peer.
class QRecv final : public RecvImpl {
 public:
  QRecv(std::shared_ptr<QuicConn> c, std::shared_ptr<QStream> s)
      : c_(std::move(c)), s_(std::move(s)) {}

  asio::awaitable<std::expected<std::size_t, Error>> read_some(
      std::span<std::uint8_t> out) override {
    auto c = c_;
    auto s = s_;
    for (;;) {
      {
        EndpointImpl::Lock lock(*c->ep);
        // Buffered data is returned even if rfin is set; the end is only reported once rbytes
        // reaches zero.
        if (s->rbytes > 0 && !s->rreset && !s->rstopped) {
          std::size_t n = 0;
          while (n < out.size() && !s->rbuf.empty()) {
            auto& front = s->rbuf.front();
            std::size_t take = std::min(out.size() - n, front.size() - s->rhead);
            std::memcpy(out.data() + n, front.data() + s->rhead, take);
            n += take;
            s->rhead += take;
            if (s->rhead == front.size()) {
              s->rbuf.pop_front();
              s->rhead = 0;
            }
          }
          s->rbytes -= n;
          // Returns the read bytes as flow-control credit; write_out sends the larger window now.
          c->consumed(*s, n);
          c->write_out();
          co_return n;
        }
        if (auto e = end_state(*c, *s))
          co_return *e;
      }
      co_await wait_on(s->readable);
    }
  }

  // Returns the front chunk without copying when it is unread from its start and fits in max;
  // otherwise copies up to max bytes. Example: front of 1000 bytes, max 400 returns 400 and leaves
  // rhead at 400.
  asio::awaitable<std::expected<std::optional<Bytes>, Error>> read_chunk(std::size_t max) override {
    auto c = c_;
    auto s = s_;
    for (;;) {
      {
        EndpointImpl::Lock lock(*c->ep);
        if (s->rbytes > 0 && !s->rreset && !s->rstopped) {
          auto& front = s->rbuf.front();
          Bytes out;
          if (s->rhead == 0 && front.size() <= max) {
            out = std::move(front);
            s->rbuf.pop_front();
          } else {
            std::size_t take = std::min(max, front.size() - s->rhead);
            auto first = front.begin() + static_cast<std::ptrdiff_t>(s->rhead);
            out.assign(first, first + static_cast<std::ptrdiff_t>(take));
            s->rhead += take;
            if (s->rhead == front.size()) {
              s->rbuf.pop_front();
              s->rhead = 0;
            }
          }
          s->rbytes -= out.size();
          c->consumed(*s, out.size());
          c->write_out();
          co_return std::optional<Bytes>(std::move(out));
        }
        if (auto e = end_state(*c, *s)) {
          // end_state's 0 means the end of the stream, returned here as an empty optional.
          if (!*e)
            co_return std::unexpected(e->error());
          co_return std::optional<Bytes>();
        }
      }
      co_await wait_on(s->readable);
    }
  }

  std::expected<void, Error> stop(std::uint64_t code) override {
    EndpointImpl::Lock lock(*c_->ep);
    return stop_locked(code);
  }

  std::int64_t id() const override { return s_->id; }

  // Dropping the receive handle stops the stream with code 0 unless it already ended, so the peer
  // stops sending to nobody.
  void released() override {
    EndpointImpl::Lock lock(*c_->ep);
    if (s_->rstopped || s_->rreset || (s_->rfin && s_->rbytes == 0))
      return;
    (void)stop_locked(0);
  }

 private:
  // Unread bytes are credited back before being dropped so the connection window is not lost.
  // STOP_SENDING is only sent while the stream is open and the peer has not finished it.
  std::expected<void, Error> stop_locked(std::uint64_t code) {
    if (s_->rstopped)
      return std::unexpected(Error{Error::Kind::Closed, "stream already stopped"});
    s_->rstopped = true;
    c_->consumed(*s_, s_->rbytes);
    s_->rbuf.clear();
    s_->rbytes = 0;
    s_->rhead = 0;
    if (c_->conn && !c_->reason && !s_->closed && !s_->rfin) {
      ngtcp2_conn_shutdown_stream_read(c_->conn, s_->id, code);
    }
    c_->write_out();
    s_->readable->notify();
    return {};
  }

  // With nothing buffered: 0 at the end, an error, or nullopt to wait.
  static std::optional<std::expected<std::size_t, Error>> end_state(const QuicConn& c,
                                                                    const QStream& s) {
    if (s.rreset) {
      return std::unexpected(
          Error{Error::Kind::Reset, "stream reset by peer: " + std::to_string(*s.rreset)});
    }
    if (s.rstopped)
      return std::unexpected(Error{Error::Kind::Closed, "stream stopped"});
    if (s.rfin)
      return std::size_t{0};
    if (auto e = c.conn_error())
      return std::unexpected(*e);
    return std::nullopt;
  }

  std::shared_ptr<QuicConn> c_;
  std::shared_ptr<QStream> s_;
};

// Each call creates a fresh pair of handles sharing the connection and the stream.
std::pair<SendStream, RecvStream> make_stream_handles(const std::shared_ptr<QuicConn>& c,
                                                      const std::shared_ptr<QStream>& s) {
  s->handed_out = true;
  return {SendStream(std::make_shared<QSend>(c, s)), RecvStream(std::make_shared<QRecv>(c, s))};
}

}  // namespace

// Waits on open_w while the peer's stream limit blocks; on_extend_max_local_bidi wakes it.
asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> QuicConn::open_bi() {
  auto self = shared_from_this();
  for (;;) {
    {
      EndpointImpl::Lock lock(*ep);
      if (auto e = conn_error())
        co_return std::unexpected(*e);
      if (!conn)
        co_return std::unexpected(Error{Error::Kind::Closed, "connection closed"});
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<QStream>(id);
        streams.emplace(id, s);
        co_return make_stream_handles(self, s);
      }
      // Any other refusal from ngtcp2 is reported as a lost connection.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return std::unexpected(Error{Error::Kind::ConnectionLost, liberr_text(rv)});
      }
    }
    co_await wait_on(open_w);
  }
}

// Queued streams are handed out before the connection error is checked, so streams the peer opened
// before closing can still be accepted.
asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> QuicConn::accept_bi() {
  auto self = shared_from_this();
  for (;;) {
    {
      EndpointImpl::Lock lock(*ep);
      if (!incoming_streams.empty()) {
        auto s = incoming_streams.front();
        incoming_streams.pop_front();
        co_return make_stream_handles(self, s);
      }
      if (auto e = conn_error())
        co_return std::unexpected(*e);
    }
    co_await wait_on(accept_w);
  }
}

// A second close, or a close after the connection already ended, does nothing.
void QuicConn::close(std::uint64_t app_code, std::span<const std::uint8_t> why) {
  EndpointImpl::Lock lock(*ep);
  if (reason)
    return;
  Bytes r(why.begin(), why.end());
  if (r.size() > 1000)
    r.resize(1000);  // must fit one packet
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, app_code, r.data(), r.size());
  terminate(CloseReason{CloseReason::Kind::LocallyClosed, app_code, r, {}}, &cc, true);
}

// Returns at once if the connection already ended; otherwise waits on closed_w, which notify_all
// wakes.
asio::awaitable<CloseReason> QuicConn::closed() {
  auto self = shared_from_this();
  for (;;) {
    {
      EndpointImpl::Lock lock(*ep);
      if (reason)
        co_return *reason;
    }
    co_await wait_on(closed_w);
  }
}

std::optional<CloseReason> QuicConn::close_reason() const {
  EndpointImpl::Lock lock(*ep);
  return reason;
}

// Dropping the last user Connection closes it with application code 0, then releases the endpoint
// token through the graveyard.
void QuicConn::released() {
  EndpointImpl::Lock lock(*ep);
  if (!reason) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    terminate(CloseReason{CloseReason::Kind::LocallyClosed, 0, {}, {}}, &cc, true);
  }
  if (keepalive)
    ep->graveyard.push_back(std::move(keepalive));
  keepalive.reset();
}

// ---------------------------------------------------------------------------------------------
// EndpointImpl

EndpointImpl::~EndpointImpl() {
  if (registry)
    registry->remove(this);
}

// Nothing can be sent once the context is gone: connections get a reason and lose their timers,
// and all references go to the graveyard; sockets are closed last.
void EndpointImpl::context_shutdown() {
  Lock lock(*this);
  dead = true;
  closed = true;
  for (auto& c : conns) {
    if (!c->reason)
      c->reason = CloseReason{CloseReason::Kind::EndpointClosed, 0, {}, {}};
    c->timer.reset();
    if (c->keepalive)
      graveyard.push_back(std::move(c->keepalive));
    graveyard.push_back(c);
  }
  conns.clear();
  by_cid.clear();
  for (auto& c : incoming)
    graveyard.push_back(c);
  incoming.clear();
  for (auto& s : socks)
    s->sock.reset();
}

// Iterates a copy because remove_conn erases from conns. A CONNECTION_CLOSE goes only to
// connections past the handshake; half-done ones are dropped silently.
void EndpointImpl::close_all(bool send_close) {
  auto all = conns;
  for (auto& c : all) {
    if (!c->reason) {
      if (send_close) {
        static const char kWhy[] = "endpoint closed";
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_application_error(
            &cc, 0, reinterpret_cast<const std::uint8_t*>(kWhy), sizeof(kWhy) - 1);
        c->terminate(CloseReason{CloseReason::Kind::EndpointClosed, 0, {}, {}},
                     c->hs_done ? &cc : nullptr, false);
      } else {
        c->terminate(CloseReason{CloseReason::Kind::EndpointClosed, 0, {}, {}}, nullptr, false);
      }
    }
    // Removes even connections that already had a reason, such as lingering ones, so none stays
    // after the endpoint closes.
    remove_conn(c);
  }
  for (auto& c : incoming)
    graveyard.push_back(c);
  incoming.clear();
}

// Runs once, through close_on or the last user handle: closes every connection and socket, wakes
// accept_on so it returns empty, and stops the lookup.
void EndpointImpl::released() {
  Lock lock(*this);
  if (closed || dead)
    return;
  closed = true;
  close_all(true);
  for (auto& s : socks) {
    if (s->sock) {
      std::error_code ec;
      s->sock->close(ec);
    }
  }
  accept_w->notify();
  if (lookup)
    lookup->stop();
}

// Cleans up in this order: ids, admission, incoming queue, endpoint set, then ngtcp2 state; last
// it wakes every waiter so pending user operations see the close.
void EndpointImpl::remove_conn(const std::shared_ptr<QuicConn>& c) {
  for (auto& key : c->cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second == c)
      by_cid.erase(it);
  }
  c->cids.clear();
  handshake_over(*c);
  std::erase(incoming, c);
  // Parked in the graveyard so the erase from conns cannot destroy it while the lock is held.
  if (conns.erase(c) > 0 || c->conn) {
    graveyard.push_back(c);
  }
  c->in_closing = false;
  c->timer.reset();
  c->destroy_ngtcp2();
  if (!c->reason)
    c->reason = CloseReason{CloseReason::Kind::EndpointClosed, 0, {}, {}};
  if (c->keepalive)
    graveyard.push_back(std::move(c->keepalive));
  c->keepalive.reset();
  c->notify_all();
}

// Picks the first open socket of the remote's address family.
std::optional<std::size_t> EndpointImpl::socket_for(const asio::ip::udp::endpoint& remote) const {
  for (std::size_t i = 0; i < socks.size(); ++i) {
    if (socks[i]->sock && socks[i]->local.address().is_v4() == remote.address().is_v4())
      return i;
  }
  return std::nullopt;
}

// Binds each address in order and stops at the first failure, leaving the sockets already opened
// in socks; bind_now relies on that count.
std::expected<void, Error> EndpointImpl::open_sockets(
    const std::vector<asio::ip::udp::endpoint>& addrs) {
  for (const auto& a : addrs) {
    auto us = std::make_unique<UdpSock>();
    us->sock.emplace(ex);
    std::error_code ec;
    us->sock->open(a.protocol(), ec);
    if (!ec && a.address().is_v6())
      us->sock->set_option(asio::ip::v6_only(true), ec);
    if (!ec)
      us->sock->bind(a, ec);
    if (ec) {
      return std::unexpected(Error{Error::Kind::Bind, ec.message() + " (" + to_string(a) + ")"});
    }
    // Buffer sizes and non-blocking mode are best effort: their errors are ignored.
    us->sock->non_blocking(true, ec);
    us->sock->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    us->sock->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    us->fd = us->sock->native_handle();
    int on = 1;
    // Asks the kernel to queue ICMP errors, which drain_errqueue reads to fail dials to closed
    // ports.
    if (a.address().is_v4()) {
      ::setsockopt(us->fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
    } else {
      ::setsockopt(us->fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on));
    }
    us->local = us->sock->local_endpoint(ec);
    us->rbufs.assign(kRecvBatch, Bytes(kRecvBufSize));
    socks.push_back(std::move(us));
  }
  return {};
}

// One-shot readiness wait; on_readable calls this again after each batch.
void EndpointImpl::start_reading(std::size_t idx) {
  auto& s = *socks[idx];
  if (!s.sock || closed)
    return;
  s.sock->async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this(), idx](std::error_code ec) {
                       if (!ec)
                         self->on_readable(idx);
                     });
}

// Reads queued ICMP errors without blocking and fails unfinished dials whose remote refused the
// connection.
void EndpointImpl::drain_errqueue(std::size_t idx) {
  auto& s = *socks[idx];
  // At most 64 errors per call, so a flood of them cannot hold the lock indefinitely.
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage dest{};
    char control[512];
    std::uint8_t data[64];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof(dest);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (::recvmsg(s.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
      return;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      bool is_err = (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR) ||
                    (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR);
      if (!is_err)
        continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(cm), sizeof(ee));
      if (ee.ee_errno != ECONNREFUSED)
        continue;
      auto to = from_sockaddr(reinterpret_cast<const sockaddr*>(&dest));
      // Only a dial still in its handshake gives up on an ICMP error: an established
      // connection does not let an unauthenticated packet end it.
      auto all = conns;
      for (auto& c : all) {
        if (!c->server && !c->hs_done && !c->reason && c->remote == to) {
          c->failure = "connection refused (" + to_string(to) + ")";
          c->unreachable = true;
          c->terminate(CloseReason{CloseReason::Kind::TransportError, 0, {}, c->failure}, nullptr,
                       false);
        }
      }
    }
  }
}

// Reads up to 8 rounds of kRecvBatch datagrams (128 at most) per wakeup, then writes once for each
// connection touched, so acknowledgements and replies go out together.
void EndpointImpl::on_readable(std::size_t idx) {
  Lock lock(*this);
  if (closed || dead || !socks[idx]->sock)
    return;
  auto& s = *socks[idx];
  drain_errqueue(idx);
  std::vector<std::shared_ptr<QuicConn>> touched;
  for (int round = 0; round < 8; ++round) {
    mmsghdr msgs[kRecvBatch];
    iovec iovs[kRecvBatch];
    sockaddr_storage addrs[kRecvBatch];
    std::memset(msgs, 0, sizeof(msgs));
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iovs[i] = iovec{s.rbufs[i].data(), s.rbufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(addrs[i]);
    }
    int n = ::recvmmsg(s.fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // A pending ICMP error can make recvmmsg fail; the error is drained and reading continues.
      if (errno == ECONNREFUSED) {
        drain_errqueue(idx);
        continue;
      }
      break;
    }
    for (int i = 0; i < n; ++i) {
      auto from = from_sockaddr(reinterpret_cast<const sockaddr*>(&addrs[i]));
      handle_datagram(idx, from, s.rbufs[i].data(), msgs[i].msg_len, touched);
      if (closed || dead)
        break;
    }
    if (closed || dead || static_cast<std::size_t>(n) < kRecvBatch)
      break;
  }
  // Each connection written once, however many datagrams it received.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (auto& c : touched) {
    c->write_out();
    graveyard.push_back(c);
  }
  touched.clear();
  start_reading(idx);
}

// Routes a datagram: known id to its connection, unknown short header to a stateless reset,
// unknown long header possibly to a new server connection.
void EndpointImpl::handle_datagram(std::size_t idx, const asio::ip::udp::endpoint& from,
                                   std::uint8_t* data, std::size_t len,
                                   std::vector<std::shared_ptr<QuicConn>>& touched) {
  // Shorter than a short header carrying our connection id: no QUIC packet, and ngtcp2's decoder
  // must never see an empty one.
  if (len < 1 + kCidLen)
    return;
  ngtcp2_version_cid vc;
  // Short headers are decoded with our id length; a version we do not speak asks for version
  // negotiation.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(idx, from, vc);
    return;
  }
  if (rv != 0)
    return;
  auto ts = now_ts();
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;
    c->recv(data, len, ts);
    touched.push_back(std::move(c));
    return;
  }
  // A short-header packet (high bit clear) for an id we do not know gets a stateless reset, so a
  // peer from an earlier run learns its connection is gone.
  if (!(data[0] & 0x80)) {
    send_stateless_reset(idx, from, vc, len);
    return;
  }
  if (closed || incoming.size() >= kMaxIncoming)
    return;
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept only passes packets that can start a connection.
  if (ngtcp2_accept(&hd, data, len) != 0)
    return;
  auto admitted = admit_initial(idx, from, hd, ts);
  if (!admitted)
    return;
  auto c = std::make_shared<QuicConn>(shared_from_this(), true, idx, from);
  if (admitted->original_dcid) {
    c->retry_odcid = admitted->original_dcid;
    c->retry_token.assign(hd.token.base, hd.token.base + hd.token.len);
  }
  // A failed init may already have registered ids in by_cid; they are removed and the connection
  // is parked for release after unlocking.
  auto ok = c->init(&hd.dcid, &hd.scid, std::nullopt, alpns);
  if (!ok) {
    c->destroy_ngtcp2();
    for (auto& key : c->cids)
      by_cid.erase(key);
    graveyard.push_back(c);
    return;
  }
  // From here the handshake counts against admission until handshake_over.
  c->admitted = true;
  admission.started(from.address());
  conns.insert(c);
  incoming.push_back(c);
  accept_w->notify();
  // The Initial that created the connection is its first packet.
  c->recv(data, len, ts);
  touched.push_back(std::move(c));
}

// A token-bearing Initial must verify, otherwise it is dropped. The admission verdict then admits,
// asks for a Retry, or drops.
std::optional<EndpointImpl::Admitted> EndpointImpl::admit_initial(
    std::size_t idx, const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd,
    ngtcp2_tstamp ts) {
  Admitted out;
  if (RetryTokens::carries_retry_token(hd)) {
    out.original_dcid = retry_tokens.verify(hd, from, ts);
    // A forged, stale or foreign token: the client cannot be who it claims to be.
    if (!out.original_dcid)
      return std::nullopt;
  }
  switch (admission.decide(from.address(), out.original_dcid.has_value())) {
    case HandshakeAdmission::Verdict::Admit:
      return out;
    case HandshakeAdmission::Verdict::Retry: {
      auto retry = retry_tokens.retry_packet(hd, from, kCidLen, ts);
      if (!retry.empty())
        send_batch(idx, from, retry.data(), retry.size(), retry.size());
      return std::nullopt;
    }
    case HandshakeAdmission::Verdict::Drop:
      break;
  }
  return std::nullopt;
}

// Safe to call more than once: only the first call after admission counts.
void EndpointImpl::handshake_over(QuicConn& c) {
  if (!c.admitted)
    return;
  c.admitted = false;
  if (admission.ended(c.remote.address())) {
    // A burst of handshakes leaves its freed memory in the allocator's arenas; hand it back once
    // the burst is over, off the lock.
    asio::post(ex, [] { malloc_trim(0); });
  }
}

// Builds a stateless reset for the datagram's destination id with the token reset_token derives.
void EndpointImpl::send_stateless_reset(std::size_t idx, const asio::ip::udp::endpoint& to,
                                        const ngtcp2_version_cid& vc, std::size_t len) {
  // A reset must be shorter than what triggered it, so two endpoints cannot loop on each other.
  constexpr std::size_t kMinReset = 41;
  if (len <= kMinReset || vc.dcidlen != kCidLen)
    return;
  ngtcp2_cid cid;
  cid.datalen = vc.dcidlen;
  std::memcpy(cid.data, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  reset_token(cid, token);
  std::uint8_t rnd[64];
  // The random part is kept below the trigger's length less one byte and the token. Example: a
  // 50-byte trigger gives 33, then 32 random bytes, a 49-byte reset; a 42-byte one gives 24 and a
  // 41-byte reset.
  std::size_t randlen =
      std::min<std::size_t>(len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN, sizeof(rnd));
  randlen = std::min(randlen, len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  randombytes_buf(rnd, randlen);
  std::uint8_t out[128];
  auto n = ngtcp2_pkt_write_stateless_reset(out, sizeof(out), token, rnd, randlen);
  if (n > 0)
    send_batch(idx, to, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// Offers QUIC version 1 only; the first byte's unused bits are random.
void EndpointImpl::send_version_negotiation(std::size_t idx, const asio::ip::udp::endpoint& to,
                                            const ngtcp2_version_cid& vc) {
  if (closed)
    return;
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t out[256];
  std::uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof(out), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0)
    send_batch(idx, to, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// Sends len bytes as datagrams of seg bytes, segmented when possible. It returns true when all was
// sent, dropped, or the socket is gone; false when the rest was queued in pending.
bool EndpointImpl::send_batch(std::size_t idx, const asio::ip::udp::endpoint& to,
                              const std::uint8_t* data, std::size_t len, std::size_t seg) {
  auto& s = *socks[idx];
  if (!s.sock || dead)
    return true;
  if (s.write_blocked) {
    (void)s.pending.keep(data, len, seg, to);
    return false;
  }
  std::size_t off = 0;
  while (off < len) {
    std::size_t chunk = len - off;
    // Segmentation is used only for more than one segment; otherwise one datagram of at most seg
    // bytes goes out.
    bool use_gso = s.gso && chunk > seg;
    if (!use_gso)
      chunk = std::min(chunk, seg);
    iovec iov{const_cast<std::uint8_t*>(data + off), chunk};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
    if (use_gso) {
      std::memset(control, 0, sizeof(control));
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      auto segsize = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &segsize, sizeof(segsize));
    }
    ssize_t n = ::sendmsg(s.fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // The same chunk is retried; ECONNREFUSED here reports an earlier ICMP error, not this send.
      if (errno == EINTR || errno == ECONNREFUSED)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        s.write_blocked = true;
        (void)s.pending.keep(data + off, len - off, seg, to);
        s.sock->async_wait(asio::socket_base::wait_write,
                           [self = shared_from_this(), idx](std::error_code ec) {
                             if (!ec)
                               self->on_writable(idx);
                           });
        return false;
      }
      // The kernel rejected segmentation: disable it for this socket and resend the same chunk as
      // single datagrams.
      if (use_gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        s.gso = false;
        continue;
      }
      // Anything else (no route, message too long) is a lost datagram: loss recovery copes.
    }
    off += chunk;
  }
  return true;
}

// Sends the queued batches in order, stopping if the socket blocks again, then lets connections on
// this socket write what they held back.
void EndpointImpl::on_writable(std::size_t idx) {
  Lock lock(*this);
  auto& s = *socks[idx];
  if (!s.sock || dead)
    return;
  s.write_blocked = false;
  auto batches = s.pending.take_all();
  while (!batches.empty()) {
    auto b = std::move(batches.front());
    batches.pop_front();
    if (!send_batch(idx, b.to, b.data.data(), b.data.size(), b.segment)) {
      for (auto& rest : batches)
        (void)s.pending.keep(std::move(rest));
      return;
    }
  }
  // Connections are served in set order until the socket blocks again.
  auto all = conns;
  for (auto& c : all) {
    if (c->sock == idx)
      c->write_out();
    if (s.write_blocked)
      break;
  }
  // Parks the copies so no connection is destroyed under the lock.
  for (auto& c : all)
    graveyard.push_back(c);
}

// ---------------------------------------------------------------------------------------------
// Incoming attempts

class IncomingImpl {
 public:
  // A server attempt handed out by accept_on. accepted_ is set by accept_attempt, handed_ once
  // handshake_of returned a Connection.
  explicit IncomingImpl(std::shared_ptr<QuicConn> c) : c_(std::move(c)) {}
  // Dropping the attempt before a Connection was handed out refuses it with CONNECTION_REFUSED,
  // unless it already ended.
  ~IncomingImpl() {
    if (handed_)
      return;
    EndpointImpl::Lock lock(*c_->ep);
    if (c_->reason)
      return;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    c_->terminate(CloseReason{CloseReason::Kind::LocallyClosed, 0, {}, "refused"}, &cc, true);
  }
  IncomingImpl(const IncomingImpl&) = delete;
  IncomingImpl& operator=(const IncomingImpl&) = delete;

  std::shared_ptr<QuicConn> c_;
  bool accepted_ = false;
  bool handed_ = false;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public handles

using detail::EndpointImpl;
using detail::IncomingImpl;
using detail::QuicConn;

// Wraps the attempt; a moved-from or refused Incoming has none.
Incoming::Incoming(std::shared_ptr<detail::IncomingImpl> impl) : impl_(std::move(impl)) {}

// Without an attempt, a default endpoint is returned.
TransportAddr Incoming::remote_addr() const {
  if (!impl_)
    return asio::ip::udp::endpoint();
  return impl_->c_->remote;
}

namespace {

// The handles' asynchronous operations are plain functions that hand a copy of the implementation
// to a coroutine: the coroutine starts later (when it is awaited or spawned) and must not reach
// back into a handle the caller may have dropped or moved by then.

asio::awaitable<std::expected<Connecting, Error>> accept_attempt(
    std::shared_ptr<detail::IncomingImpl> impl) {
  // No handshake state changes here; the result only carries the same attempt on to Connecting.
  if (!impl)
    co_return std::unexpected(Error{Error::Kind::Connect, "no incoming attempt"});
  {
    EndpointImpl::Lock lock(*impl->c_->ep);
    // Once the endpoint is closed, only attempts whose handshake already completed can be
    // accepted.
    if (impl->c_->ep->closed && !impl->c_->hs_done) {
      co_return std::unexpected(Error{Error::Kind::Connect, "endpoint closed"});
    }
    impl->accepted_ = true;
  }
  co_return Connecting(impl);
}

}  // namespace

asio::awaitable<std::expected<Connecting, Error>> Incoming::accept() {
  return accept_attempt(impl_);
}

// The local moved-from pointer drops at the end of the call.
void Incoming::refuse() {
  auto impl = std::move(impl_);
  // Dropping the last reference of an attempt that was never handed out refuses it.
}

Connecting::Connecting(std::shared_ptr<detail::IncomingImpl> impl) : impl_(std::move(impl)) {}

namespace {

// Waits on the connection's handshake waiter and hands out the Connection at most once per
// attempt.
asio::awaitable<std::expected<Connection, Error>> handshake_of(
    std::shared_ptr<detail::IncomingImpl> impl) {
  if (!impl)
    co_return std::unexpected(Error{Error::Kind::Connect, "no connection attempt"});
  auto c = impl->c_;
  for (;;) {
    {
      EndpointImpl::Lock lock(*c->ep);
      if (impl->handed_) {
        co_return std::unexpected(Error{Error::Kind::Connect, "handshake already taken"});
      }
      // A completed handshake is a connection even when the peer has closed it since: the caller
      // learns of the close through closed().
      if (c->hs_done) {
        impl->handed_ = true;
        c->handed_out = true;
        // The user Connection keeps the endpoint's user token alive.
        c->keepalive = c->ep->user_ref.lock();
        co_return Connection(c);
      }
      if (c->reason) {
        co_return std::unexpected(
            Error{Error::Kind::Connect, c->failure.empty() ? c->reason->display() : c->failure});
      }
    }
    co_await detail::wait_on(c->hs_w);
  }
}

}  // namespace

asio::awaitable<std::expected<Connection, Error>> Connecting::handshake() {
  return handshake_of(impl_);
}

// The user handle and user_ref share one token; connections lock user_ref into keepalive when
// handed out.
Endpoint::Endpoint(std::shared_ptr<detail::EndpointImpl> impl) {
  if (!impl)
    return;
  impl_ = detail::user_handle(impl);
  impl->user_ref = impl_;
}

EndpointId Endpoint::id() const {
  // An empty handle has an all-default id.
  return impl_ ? impl_->tls->public_key() : EndpointId{};
}

std::vector<asio::ip::udp::endpoint> Endpoint::local_addrs() const {
  std::vector<asio::ip::udp::endpoint> out;
  if (!impl_)
    return out;
  EndpointImpl::Lock lock(*impl_);
  for (auto& s : impl_->socks)
    out.push_back(s->local);
  return out;
}

// Specific bind addresses are listed as they are; wildcard sockets expand to this machine's
// addresses of their family with the socket's port.
EndpointAddr Endpoint::addr() const {
  EndpointAddr out(id());
  for (const auto& local : local_addrs()) {
    if (!local.address().is_unspecified()) {
      out.add(local);
      continue;
    }
    // A wildcard socket is reachable at every address of its family on this machine.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
      continue;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr)
        continue;
      int fam = i->ifa_addr->sa_family;
      // Keeps only IPv4 or IPv6 entries of the socket's own family.
      if ((fam == AF_INET) != local.address().is_v4() || (fam != AF_INET && fam != AF_INET6)) {
        continue;
      }
      auto ep = detail::from_sockaddr(i->ifa_addr);
      // Link-local addresses are left out; a scope id would mean nothing to another machine.
      if (ep.address().is_v6() && ep.address().to_v6().is_link_local())
        continue;
      ep.port(local.port());
      out.add(ep);
    }
    ::freeifaddrs(list);
  }
  return out;
}

const RelayConfig& Endpoint::relay() const {
  static const RelayConfig none = RelayDisabled{};
  return impl_ ? impl_->relay : none;
}

// Locks because closed changes under the mutex.
bool Endpoint::is_closed() const {
  if (!impl_)
    return true;
  EndpointImpl::Lock lock(*impl_);
  return impl_->closed;
}

std::size_t Endpoint::connection_count() const {
  if (!impl_)
    return 0;
  EndpointImpl::Lock lock(*impl_);
  return impl_->conns.size();
}

namespace {

// Dials every IP address of peer, from the given list or from the lookup, and returns the first
// connection whose handshake completes.
asio::awaitable<std::expected<Connection, Error>> connect_on(std::shared_ptr<EndpointImpl> impl,
                                                             EndpointAddr peer, Bytes alpn) {
  auto fail = [](std::string text) {
    return std::unexpected(Error{Error::Kind::Connect, std::move(text)});
  };
  if (!impl)
    co_return fail("no endpoint");
  if (alpn.empty())
    co_return fail("no ALPN id given");
  // The lookup is asked only when the peer address has no IP address.
  auto addrs = peer.ip_addrs();
  if (addrs.empty() && impl->lookup) {
    auto found = co_await impl->lookup->resolve(peer.id);
    if (found) {
      for (auto& a : *found) {
        if (auto* ep = std::get_if<asio::ip::udp::endpoint>(&a))
          addrs.push_back(*ep);
      }
    }
  }
  if (addrs.empty()) {
    if (!peer.relay_urls().empty())
      co_return fail("relay addresses are not supported");
    co_return fail("no addresses for " + detail::hex(peer.id));
  }
  // Every address is tried, the next one starting while earlier ones still run (at once when
  // they all failed), so a dead address costs a stagger and not a timeout; the first handshake to
  // complete wins and the other attempts are closed. All attempts wake the one waiter.
  struct Attempt {
    std::shared_ptr<QuicConn> c;
    bool over = false;
  };
  // The order of dial attempts comes from dial_order.
  const auto order = detail::dial_order(addrs);
  // One waiter shared by every attempt and the stagger timer, so any progress wakes this
  // coroutine.
  auto woken = std::make_shared<detail::Waiter>();
  asio::steady_timer stagger(co_await asio::this_coro::executor);
  std::vector<Attempt> attempts;
  std::optional<detail::DialFailure> best;
  std::size_t next = 0;
  auto next_start = std::chrono::steady_clock::now();
  // Ends the attempts still running (under the lock); a dial given up half-way leaves nothing
  // behind at either end.
  auto close_others = [&](const QuicConn* keep) {
    // Attempts already over or kept are skipped; unfinished ones are ended without lingering.
    for (auto& a : attempts) {
      if (a.over || a.c.get() == keep)
        continue;
      a.over = true;
      if (!a.c->reason) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        a.c->terminate(CloseReason{CloseReason::Kind::LocallyClosed, 0, {}, "cancelled"}, &cc,
                       false);
      }
    }
  };
  for (;;) {
    {
      EndpointImpl::Lock lock(*impl);
      if (impl->closed) {
        close_others(nullptr);
        co_return fail("endpoint closed");
      }
      // A completed attempt wins and the others are closed; a failed one is marked over and its
      // failure offered to keep_most_telling.
      for (auto& a : attempts) {
        if (a.over)
          continue;
        auto& c = *a.c;
        if (c.hs_done && !c.reason) {
          close_others(&c);
          c.handed_out = true;
          c.keepalive = impl->user_ref.lock();
          co_return Connection(a.c);
        }
        if (!c.reason)
          continue;
        a.over = true;
        detail::DialFailure f{detail::DialFailure::Kind::Answered,
                              c.failure.empty() ? c.reason->display() : c.failure};
        // A time-out keeps its text but is classed separately, as is a refusal reported through an
        // ICMP error.
        if (c.reason->kind == CloseReason::Kind::TimedOut) {
          f.kind = detail::DialFailure::Kind::TimedOut;
          if (c.failure.empty())
            f.text = "handshake timed out";
        } else if (c.unreachable) {
          f.kind = detail::DialFailure::Kind::Unreachable;
        }
        detail::keep_most_telling(best, std::move(f));
      }
      auto running =
          std::count_if(attempts.begin(), attempts.end(), [](const Attempt& a) { return !a.over; });
      // Starts at most one new attempt per pass, either because nothing is running or the stagger
      // has elapsed; addresses with no socket of their family are skipped at once.
      while (next < order.size() &&
             (running == 0 || std::chrono::steady_clock::now() >= next_start)) {
        const auto& to = order[next++];
        auto idx = impl->socket_for(to);
        if (!idx) {
          detail::keep_most_telling(best, {detail::DialFailure::Kind::Local,
                                           "no socket for the address family of " + to_string(to)});
          continue;
        }
        auto c = std::make_shared<QuicConn>(impl, false, *idx, to);
        // The attempt's handshake wakes the shared waiter.
        c->hs_w = woken;
        auto ok = c->init(nullptr, nullptr, peer.id, {alpn});
        if (!ok) {
          for (auto& key : c->cids)
            impl->by_cid.erase(key);
          impl->graveyard.push_back(c);
          detail::keep_most_telling(best, {detail::DialFailure::Kind::Local, ok.error()});
          continue;
        }
        impl->conns.insert(c);
        c->write_out();
        attempts.push_back(Attempt{std::move(c)});
        ++running;
        // The next address is due kDialStagger from now unless this attempt fails first.
        next_start = std::chrono::steady_clock::now() + detail::kDialStagger;
        break;
      }
      // With nothing running and no address left, the most telling failure is reported.
      if (running == 0 && next == order.size())
        co_return fail(best ? best->text : "no usable address");
    }
    // Wakes the loop when the next stagger is due; cancelled after every wait so no stale notify
    // lingers.
    if (next < order.size()) {
      stagger.expires_at(next_start);
      stagger.async_wait([woken](std::error_code ec) {
        if (!ec)
          woken->notify();
      });
    }
    bool cancelled = false;
    // Cancelling the wait raises a system_error; every running attempt is closed before the
    // cancellation is rethrown.
    try {
      co_await detail::wait_on(woken);
    } catch (const std::system_error&) {
      cancelled = true;
    }
    stagger.cancel();
    if (cancelled) {
      {
        EndpointImpl::Lock lock(*impl);
        close_others(nullptr);
      }
      throw std::system_error(asio::error::operation_aborted, "connect cancelled");
    }
  }
}

// Returns the next queued attempt, or nothing once the endpoint is closed and the queue is empty.
asio::awaitable<std::optional<Incoming>> accept_on(std::shared_ptr<EndpointImpl> impl) {
  if (!impl)
    co_return std::nullopt;
  for (;;) {
    {
      EndpointImpl::Lock lock(*impl);
      if (!impl->incoming.empty()) {
        auto c = impl->incoming.front();
        impl->incoming.pop_front();
        co_return Incoming(std::make_shared<IncomingImpl>(c));
      }
      if (impl->closed)
        co_return std::nullopt;
    }
    co_await detail::wait_on(impl->accept_w);
  }
}

// Runs EndpointImpl::released synchronously; nothing is awaited.
asio::awaitable<void> close_on(std::shared_ptr<EndpointImpl> impl) {
  if (impl)
    impl->released();
  co_return;
}

}  // namespace

asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(EndpointAddr peer, Bytes alpn) {
  return connect_on(impl_, std::move(peer), std::move(alpn));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  return accept_on(impl_);
}

asio::awaitable<void> Endpoint::close() {
  return close_on(impl_);
}

namespace detail {

// Gives this file's free functions the Endpoint's private implementation.
struct EndpointInternals {
  static std::shared_ptr<EndpointImpl> impl(const Endpoint& ep) { return ep.impl_; }
};

// Feeds one datagram as if it arrived on socket 0 and writes the resulting packets. Returns false
// when the endpoint is closed or has no open socket.
bool inject_datagram(const Endpoint& ep, const asio::ip::udp::endpoint& from,
                     std::span<const std::uint8_t> datagram) {
  auto impl = EndpointInternals::impl(ep);
  if (!impl)
    return false;
  EndpointImpl::Lock lock(*impl);
  if (impl->closed || impl->dead || impl->socks.empty() || !impl->socks[0]->sock)
    return false;
  // The receive path works on the socket's own buffer; so does this copy.
  Bytes buf(datagram.begin(), datagram.end());
  std::vector<std::shared_ptr<QuicConn>> touched;
  impl->handle_datagram(0, from, buf.data(), buf.size(), touched);
  for (auto& c : touched) {
    c->write_out();
    impl->graveyard.push_back(c);
  }
  return true;
}

}  // namespace detail

// By default both IPv4 and IPv6 wildcards on an OS-chosen port; IPv4 comes first, which bind_now
// relies on when IPv6 fails.
EndpointBuilder::EndpointBuilder()
    : bind_addrs_{asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0),
                  asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)},
      relay_(RelayDefault{}) {}

EndpointBuilder& EndpointBuilder::secret_key(const SecretKey& secret) {
  secret_ = secret;
  return *this;
}
EndpointBuilder& EndpointBuilder::alpns(std::vector<Bytes> ids) {
  alpns_ = std::move(ids);
  return *this;
}
EndpointBuilder& EndpointBuilder::transport_config(std::shared_ptr<const TransportConfig> config) {
  config_ = std::move(config);
  return *this;
}
// Leaves no addresses; bind_now fails until one is added.
EndpointBuilder& EndpointBuilder::clear_ip_addrs() {
  bind_addrs_.clear();
  defaults_ = false;
  return *this;
}
std::expected<void, Error> EndpointBuilder::add_ip_addr(std::string_view text) {
  auto ep = parse_socket_addr(text);
  if (!ep)
    return std::unexpected(ep.error());
  add_ip_addr(*ep);
  return {};
}
// The first explicit address replaces the defaults; an address already listed is not added again.
EndpointBuilder& EndpointBuilder::add_ip_addr(const asio::ip::udp::endpoint& ep) {
  if (defaults_) {
    bind_addrs_.clear();
    defaults_ = false;
  }
  if (std::find(bind_addrs_.begin(), bind_addrs_.end(), ep) == bind_addrs_.end()) {
    bind_addrs_.push_back(ep);
  }
  return *this;
}
EndpointBuilder& EndpointBuilder::relay(RelayConfig config) {
  relay_ = std::move(config);
  return *this;
}
EndpointBuilder& EndpointBuilder::address_lookup(std::shared_ptr<AddressLookup> lookup) {
  lookup_ = std::move(lookup);
  return *this;
}
EndpointBuilder& EndpointBuilder::port_mapping(bool enabled) {
  port_mapping_ = enabled;
  return *this;
}

namespace {

// Binds a copy of the builder's settings: the builder may be gone by the time this starts.
asio::awaitable<std::expected<Endpoint, Error>> bind_copy(EndpointBuilder builder,
                                                          asio::any_io_executor ex) {
  co_return builder.bind_now(std::move(ex));
}

}  // namespace

// The coroutine binds a copy of the builder, made now, when it runs.
asio::awaitable<std::expected<Endpoint, Error>> EndpointBuilder::bind(
    asio::any_io_executor ex) const {
  return bind_copy(*this, std::move(ex));
}

// Without a secret key a random one is drawn, so each such endpoint has a new identity.
std::expected<Endpoint, Error> EndpointBuilder::bind_now(asio::any_io_executor ex) const {
  if (sodium_init() < 0)
    return std::unexpected(Error{Error::Kind::Bind, "libsodium unavailable"});
  SecretKey secret{};
  if (secret_) {
    secret = *secret_;
  } else {
    randombytes_buf(secret.data(), secret.size());
  }
  auto identity = detail::TlsIdentity::create(secret);
  if (!identity)
    return std::unexpected(Error{Error::Kind::Bind, identity.error()});
  auto config = config_ ? config_ : std::make_shared<const TransportConfig>();
  if (bind_addrs_.empty())
    return std::unexpected(Error{Error::Kind::Bind, "no bind addresses"});
  auto impl = std::make_shared<EndpointImpl>(ex, *identity, alpns_, config, relay_, lookup_);
  // The stateless-reset secret follows from the identity, so a restarted endpoint can still
  // reset connections a peer holds from its previous run.
  static const char kLabel[] = "qel transport stateless reset";
  crypto_generichash(impl->reset_secret.data(), impl->reset_secret.size(),
                     reinterpret_cast<const unsigned char*>(kLabel), sizeof(kLabel) - 1,
                     secret.data(), secret.size());
  std::vector<asio::ip::udp::endpoint> addrs = bind_addrs_;
  auto opened = impl->open_sockets(addrs);
  // With the defaults, one opened socket means IPv4 bound and IPv6 failed; that failure is ignored
  // and the endpoint runs on IPv4 alone.
  if (!opened && defaults_ && impl->socks.size() == 1) {
    // The default IPv6 wildcard is optional: a machine without IPv6 still binds IPv4.
    opened = {};
  }
  if (!opened)
    return std::unexpected(opened.error());
  // Registered with the executor's registry so context_shutdown runs when the execution context
  // ends; reading starts only after that.
  impl->registry = detail::registry_of_executor(ex);
  impl->registry->add(impl.get(), impl);
  for (std::size_t i = 0; i < impl->socks.size(); ++i)
    impl->start_reading(i);
  Endpoint endpoint(impl);
  // The lookup publishes the endpoint's full address, wildcards expanded.
  if (lookup_)
    lookup_->publish(endpoint.addr());
  return endpoint;
}

}  // namespace qel::transport
