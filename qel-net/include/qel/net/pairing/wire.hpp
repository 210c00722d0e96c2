#pragma once

// The pairing wire: the eight pairing frames and their byte form, framed reads and writes on a
// transport stream, and both roles of the pairing ceremony (the joiner's `run_initiator`, the
// seed holder's `accept_responder`).
//
// Byte conventions: integers are big-endian; a byte or text field is a u32 length followed by
// the bytes (at most 65,536 on reading); tags (32 bytes) and seeds (20 bytes) are raw. On the
// stream every frame is a u32 length L (1 to 65,536) followed by L body bytes: one tag byte
// naming the kind, then the kind's fields.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "qel/net/pairing/ratelimit.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/proto/identity.hpp"
#include "qel/runtime/time.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/stream.hpp"

namespace qel::wire {

inline constexpr std::size_t TAG_LEN = 32;
inline constexpr std::size_t TOTP_SEED_LEN = 20;
// Upper bound of a byte field's length and of a frame's length, both inclusive.
inline constexpr std::uint32_t MAX_FIELD_LEN = 65536;
inline constexpr std::uint32_t MAX_FRAME_LEN = 65536;

using Tag = std::array<std::uint8_t, TAG_LEN>;
using SeedBytes = std::array<std::uint8_t, TOTP_SEED_LEN>;
using Bytes = std::vector<std::uint8_t>;

// Wire tag bytes of the frame kinds.
enum class FrameTag : std::uint8_t {
  Abort = 0,
  Hello = 1,
  Announce = 2,
  Spake1 = 3,
  Spake2 = 4,
  Confirm = 5,
  Done = 6,
  Seed = 7,
};

// Abort reason codes.
enum class AbortReason : std::uint8_t {
  Busy = 1,             // a ceremony for this subnet is already running at the responder
  RateLimited = 2,      // the responder's limiter refuses the subnet; value = seconds to wait
  OutsideWindow = 3,    // the Hello's step is outside the responder's window
  UnknownSubnet = 4,    // the responder does not hold the subnet
  SpakeFailed = 5,      // the responder cannot run SPAKE2 (no usable seed, bad message)
  ConfirmRejected = 6,  // the initiator rejected the responder's confirmation
};

// The joiner's self-introduction carried by Hello.
struct Intro {
  std::string label;
  std::string machine_id;
  bool operator==(const Intro&) const = default;
};

struct Hello {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<Intro> intro;
  bool operator==(const Hello&) const = default;
};
struct Announce {
  std::uint64_t epoch = 0;
  bool operator==(const Announce&) const = default;
};
struct Spake1 {
  Bytes msg;
  bool operator==(const Spake1&) const = default;
};
struct Spake2 {
  Bytes msg;
  Tag tag{};
  bool operator==(const Spake2&) const = default;
};
struct Confirm {
  Tag tag{};
  bool operator==(const Confirm&) const = default;
};
struct Done {
  bool ok = false;
  bool operator==(const Done&) const = default;
};
// Entries decoded from a Seed frame carry an empty `subnet` until `apply_seed_roster`.
struct Seed {
  SeedBytes seed{};
  std::uint64_t epoch = 0;
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  bool operator==(const Seed&) const = default;
};
// `reason` is kept as received; it is judged only by `abort_to_error`.
struct Abort {
  std::uint8_t reason = 0;
  std::uint64_t value = 0;
  bool operator==(const Abort&) const = default;
};

// One pairing frame. The alternatives are in the kinds' in-memory order.
struct PairingFrame {
  using Value = std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort>;
  Value value;

  PairingFrame() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> PairingFrame(T&& frame)
      : value(std::forward<T>(frame)) {}  // NOLINT: implicit on purpose

  // "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort".
  std::string_view kind_name() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  bool operator==(const PairingFrame&) const = default;
};

// The error of the pairing wire and of both ceremonies.
struct WireError {
  enum class Kind { Io, Protocol, Refused, OutsideWindow, UnknownSubnet, Inner };
  Kind kind = Kind::Protocol;
  std::string text;                        // Io, Protocol: the cause; UnknownSubnet: the name
  ratelimit::Refusal refusal{};            // Refused only
  std::optional<spake::SpakeError> inner;  // Inner only

  static WireError io(std::string cause);
  static WireError protocol(std::string what);
  static WireError refused(ratelimit::Refusal refusal);
  static WireError outside_window();
  static WireError unknown_subnet(std::string name);
  static WireError inner_error(spake::SpakeError error);

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown subnet {}",
  // or the SPAKE2 error's own text.
  std::string display() const;
  // Io("..."), Protocol("frame truncated"), Refused(Busy), OutsideWindow,
  // UnknownSubnet("..."), Inner(KeyConfirmationFailed).
  std::string debug() const;
  bool operator==(const WireError&) const = default;
};

template <class T>
using Result = std::expected<T, WireError>;

// ---- encoding -------------------------------------------------------------------------------

// Appends one byte field: the length as u32 big-endian, then the bytes.
void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes);
void put_bytes(Bytes& out, std::string_view text);

Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro);
Bytes encode_announce(std::uint64_t epoch);
Bytes encode_spake1(std::span<const std::uint8_t> msg);
Bytes encode_spake2(std::span<const std::uint8_t> msg, const Tag& tag);
Bytes encode_confirm(const Tag& tag);
Bytes encode_done(bool ok);
Bytes encode_seed(const SeedBytes& seed, std::uint64_t epoch,
                  std::span<const roster::RosterEntry> members,
                  std::span<const roster::Tombstone> tombstones);
Bytes encode_abort(std::uint8_t reason, std::uint64_t value);
// The encoding of any frame value, by its kind.
Bytes encode_frame(const PairingFrame& frame);

// ---- decoding -------------------------------------------------------------------------------

// A forward-only read position over one frame body. Every read can fail with a Protocol
// error and leaves the position unchanged when it does.
class FrameReader {
 public:
  explicit FrameReader(std::span<const std::uint8_t> body) : body_(body) {}

  // "frame truncated" when fewer than n bytes are left.
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  Result<std::uint8_t> read_u8();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<Tag> read_tag();
  Result<SeedBytes> read_seed();
  // A byte field; "field length out of range" above MAX_FIELD_LEN.
  Result<std::span<const std::uint8_t>> read_bytes();

  std::size_t remaining() const { return body_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

// The bytes as owned UTF-8 text; "{what} not utf-8" otherwise.
Result<std::string> read_text(std::span<const std::uint8_t> bytes, std::string_view what);

struct SeedLists {
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
};
// The Seed frame's member and tombstone lists, from a reader placed after the epoch. The lists
// grow only as entries are actually present; nothing is returned on failure.
Result<SeedLists> decode_seed_lists(FrameReader& reader);

// Decodes one frame body. Bytes after a frame's last field are ignored.
Result<PairingFrame> decode_frame(std::span<const std::uint8_t> body);

// ---- framed stream I/O ----------------------------------------------------------------------

// Reads one length-prefixed frame and decodes it. A length of 0 or above MAX_FRAME_LEN is
// refused before anything more is read or allocated.
asio::awaitable<Result<PairingFrame>> read_frame(transport::RecvStream& recv);
// Writes the body's length and the body; does not finish the stream.
asio::awaitable<Result<void>> write_frame(transport::SendStream& send,
                                          std::span<const std::uint8_t> body);
// Writes an Abort frame, then finishes the send half (its outcome ignored) when the write
// succeeded.
asio::awaitable<Result<void>> send_abort(transport::SendStream& send, std::uint8_t reason,
                                         std::uint64_t value);

// ---- helpers shared by both roles -----------------------------------------------------------

// Protocol "expected {expected}, got {kind}".
WireError unexpected_frame(std::string_view expected, PairingFrame got);
// The error a received Abort stands for; `subnet` is the receiver's own subnet name.
WireError abort_to_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet);
// The peer's public key from the connection's remote endpoint id.
Result<identity::PublicKey> remote_public_key(const transport::Connection& connection);
// The responder's SPAKE2 password: the six-digit, zero-padded one-time code of `step`.
std::string expected_code(const SeedBytes& seed, std::uint64_t step);
// Merges the members, then adds the tombstones, all under `subnet` (in memory only).
void apply_seed_roster(roster::RosterStore& roster, std::string_view subnet,
                       std::vector<roster::RosterEntry> members,
                       std::vector<roster::Tombstone> tombstones);

// ---- the ceremony ---------------------------------------------------------------------------

// The joiner's side. Opens the pairing stream on `connection`, announces the step of `now`
// minus `step_back` (floored at 0), and on success stores the received subnet in `subnets`
// (an existing record of that name stays unchanged) and its roster in `roster`, in memory
// only. Never closes the connection.
asio::awaitable<Result<void>> run_initiator(transport::Connection& connection,
                                            identity::PublicKey local, std::string_view subnet,
                                            std::string_view code, subnet::SubnetStore& subnets,
                                            roster::RosterStore& roster, std::uint64_t now,
                                            std::uint64_t step_back, std::optional<Intro> intro);

// What the admission step of the responder hands to the exchange.
struct ResponderContext {
  std::string subnet;
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
  std::uint64_t step = 0;   // the Hello's step
  std::uint64_t epoch = 0;  // the stored record's epoch
  identity::PublicKey joiner_key;
  identity::PublicKey own_key;
  std::uint64_t now = 0;
  std::optional<SeedBytes> seed;  // absent when the stored seed is malformed
  // Each frame read of the exchange; none: a read waits as long as the stream lives.
  std::optional<runtime::Duration> frame_limit;
};

struct ResponderOutcome {
  std::string joiner_key_hex;
  std::string subnet;
  std::optional<Intro> intro;
  bool operator==(const ResponderOutcome&) const = default;
};

// The seed holder's side. Accepts the joiner's stream, checks the Hello against `subnets` and
// `limiter` (with `now`, read once by the caller), runs the exchange and, when the joiner
// proves the code, sends Done and the subnet's seed, epoch and roster. Reads the stores only.
// Every admitted ceremony that runs to its end is finished in `limiter`; one cancelled by the
// caller is left active. Never closes the connection. With `frame_limit`, every frame read
// (the Hello's included) that takes longer ends the ceremony with Io "frame read timed out", as
// a joiner that went away would.
asio::awaitable<Result<ResponderOutcome>> accept_responder(
    transport::Connection& connection, identity::PublicKey local,
    const subnet::SubnetStore& subnets, const roster::RosterStore& roster,
    ratelimit::PairingLimiter& limiter, std::uint64_t now,
    std::optional<runtime::Duration> frame_limit = std::nullopt);

// The exchange after admission, on the accepted stream's halves.
asio::awaitable<Result<void>> run_responder(transport::SendStream& send,
                                            transport::RecvStream& recv, ResponderContext ctx);

}  // namespace qel::wire
