#pragma once

// The pairing frames: the eight kinds, their byte form and its decoder, and the error of the
// pairing wire and of both ceremonies.
//
// Byte conventions: integers are big-endian; a byte or text field is a u32 length followed by
// the bytes (at most 65,536 on reading); tags (32 bytes) and seeds (20 bytes) are raw. A frame
// body is one tag byte naming the kind, then the kind's fields.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel/net/pairing/ratelimit.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/proto/bytes.hpp"
#include "qel/store/roster.hpp"

namespace qel::wire {

inline constexpr std::size_t TAG_LEN = 32;
inline constexpr std::size_t TOTP_SEED_LEN = 20;
// Upper bound of a byte field's length and of a frame's length, both inclusive.
inline constexpr std::uint32_t MAX_FIELD_LEN = 65536;
inline constexpr std::uint32_t MAX_FRAME_LEN = 65536;
// Upper bound of a label and of a machine id, in a Hello's intro and in a Seed's members.
inline constexpr std::size_t MAX_LABEL_LEN = roster::MAX_LABEL_LEN;
inline constexpr std::size_t MAX_MACHINE_ID_LEN = roster::MAX_MACHINE_ID_LEN;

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
  RosterTooLarge = 7,   // the joiner proved the code, but the Seed frame would not fit in one
                        // frame; value = the Seed frame's length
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
  enum class Kind { Io, Protocol, Refused, OutsideWindow, UnknownSubnet, Inner, RosterTooLarge };
  Kind kind = Kind::Protocol;
  std::string text;                        // Io, Protocol: the cause; UnknownSubnet: the name
  ratelimit::Refusal refusal{};            // Refused only
  std::optional<spake::SpakeError> inner;  // Inner only
  std::uint64_t frame_len = 0;             // RosterTooLarge only: the Seed frame's length

  static WireError io(std::string cause);
  static WireError protocol(std::string what);
  static WireError refused(ratelimit::Refusal refusal);
  static WireError outside_window();
  static WireError unknown_subnet(std::string name);
  static WireError inner_error(spake::SpakeError error);
  static WireError roster_too_large(std::uint64_t frame_len);

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown subnet {}",
  // the SPAKE2 error's own text, or "pairing roster too large: a Seed frame of {} bytes does not
  // fit in one frame (at most 65536)".
  std::string display() const;
  // Io("..."), Protocol("frame truncated"), Refused(Busy), OutsideWindow,
  // UnknownSubnet("..."), Inner(KeyConfirmationFailed), RosterTooLarge(70123).
  std::string debug() const;
  bool operator==(const WireError&) const = default;
};

template <class T>
using Result = std::expected<T, WireError>;

// ---- encoding -------------------------------------------------------------------------------

// Appends one byte field: the length as u32 big-endian, then the bytes.
using bytes::put_bytes;

// Writes the intro as given; `check_intro` says whether a peer would take it.
Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro);
Bytes encode_announce(std::uint64_t epoch);
Bytes encode_spake1(std::span<const std::uint8_t> msg);
Bytes encode_spake2(std::span<const std::uint8_t> msg, const Tag& tag);
Bytes encode_confirm(const Tag& tag);
Bytes encode_done(bool ok);
// A member's label or machine id over its bound (kept in a roster from before the bound) goes as
// an empty text: a joiner would refuse the whole frame for it. The result may be longer than a
// frame; `write_frame` refuses to send it then.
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
  explicit FrameReader(std::span<const std::uint8_t> body) : cursor_(body) {}

  // "frame truncated" when fewer than n bytes are left.
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  Result<std::uint8_t> read_u8();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<Tag> read_tag();
  Result<SeedBytes> read_seed();
  // A byte field; "field length out of range" above MAX_FIELD_LEN.
  Result<std::span<const std::uint8_t>> read_bytes();

  std::size_t remaining() const { return cursor_.remaining(); }
  std::size_t position() const { return cursor_.position(); }

 private:
  bytes::Cursor cursor_;
};

// The bytes as owned UTF-8 text; "{what} not utf-8" otherwise.
Result<std::string> read_text(std::span<const std::uint8_t> bytes, std::string_view what);

// Protocol "{what} of {n} bytes is over the {max}-byte limit" when `text` is longer than `max`.
std::optional<WireError> check_length(std::string_view text, std::size_t max,
                                      std::string_view what);
// The intro's label and machine id within their bounds ("intro label", "intro machine id"): the
// joiner refuses to send an intro that fails, the responder to take one.
std::optional<WireError> check_intro(const Intro& intro);

struct SeedLists {
  std::vector<roster::RosterEntry> members;
  std::vector<roster::Tombstone> tombstones;
};
// The Seed frame's member and tombstone lists, from a reader placed after the epoch. The lists
// grow only as entries are actually present; nothing is returned on failure.
Result<SeedLists> decode_seed_lists(FrameReader& reader);

// Decodes one frame body. Bytes after a frame's last field are ignored.
Result<PairingFrame> decode_frame(std::span<const std::uint8_t> body);

// ---- frame helpers shared by both roles ----------------------------------------------------

// Protocol "expected {expected}, got {kind}".
WireError unexpected_frame(std::string_view expected, PairingFrame got);
// The error a received Abort stands for; `subnet` is the receiver's own subnet name.
WireError abort_to_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet);

}  // namespace qel::wire
