// Pairing frames: byte form, decoder, errors, and the frame helpers both ceremony roles share.

#include <limits>
#include <string>
#include <utility>

#include "qel/net/pairing/wire_codec.hpp"
#include "qel/platform/text.hpp"
#include "qel/proto/bytes.hpp"
#include "qel/store/jsonio.hpp"

namespace qel::wire {

namespace {

using bytes::put_raw;
using bytes::put_u32;
using bytes::put_u64;
using bytes::put_u8;

// Every frame body begins with its one-byte FrameTag; decode_frame reads that byte first to choose
// the decoder.
Bytes start(FrameTag tag) {
  Bytes out;
  put_u8(out, static_cast<std::uint8_t>(tag));
  return out;
}

// Writes a roster address as compact JSON for a Seed frame, where read_member parses it back.
std::string compact_address(const nlohmann::ordered_json& address) {
  if (auto text = jsonio::to_compact(address)) {
    return std::move(*text);
  }
  // Only a text holding invalid UTF-8 cannot be written strictly; such a value never comes
  // from a parsed file, but the encoder must not fail, so the bad bytes are replaced.
  return address.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The text, or an empty one when it is longer than `max`.
std::string_view within(std::string_view text, std::size_t max) {
  // encode_seed uses this so that an over-long label or machine id goes out empty rather than cut,
  // and a peer's read_member, which refuses over-long values, still accepts the frame.
  return text.size() <= max ? text : std::string_view();
}

}  // namespace

// ---- errors -----------------------------------------------------------------------------------

WireError WireError::io(std::string cause) {
  // Each factory sets kind and only the member that kind uses; display and debug switch on kind to
  // know which member to read.
  WireError e;
  e.kind = Kind::Io;
  e.text = std::move(cause);
  return e;
}

WireError WireError::protocol(std::string what) {
  WireError e;
  e.kind = Kind::Protocol;
  e.text = std::move(what);
  return e;
}

WireError WireError::refused(ratelimit::Refusal refusal) {
  WireError e;
  e.kind = Kind::Refused;
  e.refusal = refusal;
  return e;
}

WireError WireError::outside_window() {
  WireError e;
  e.kind = Kind::OutsideWindow;
  return e;
}

WireError WireError::unknown_subnet(std::string name) {
  WireError e;
  e.kind = Kind::UnknownSubnet;
  e.text = std::move(name);
  return e;
}

WireError WireError::inner_error(spake::SpakeError error) {
  WireError e;
  e.kind = Kind::Inner;
  e.inner = std::move(error);
  return e;
}

WireError WireError::roster_too_large(std::uint64_t frame_len) {
  WireError e;
  e.kind = Kind::RosterTooLarge;
  e.frame_len = frame_len;
  return e;
}

// User-facing text for each kind; Inner defers to the SPAKE error's own text.
std::string WireError::display() const {
  switch (kind) {
    case Kind::Io:
      return "pairing wire io: " + text;
    case Kind::Protocol:
      return "pairing wire protocol error: " + text;
    case Kind::Refused:
      return "pairing refused: " + refusal.display();
    case Kind::OutsideWindow:
      return "pairing rejected: TOTP step outside the \u00b11 window";
    case Kind::UnknownSubnet:
      return "pairing rejected: unknown subnet " + text;
    case Kind::Inner:
      // An Inner error built without an inner value reads as an empty text.
      return inner ? inner->display() : std::string();
    case Kind::RosterTooLarge:
      return "pairing roster too large: a Seed frame of " + std::to_string(frame_len) +
             " bytes does not fit in one frame (at most " + std::to_string(MAX_FRAME_LEN) + ")";
  }
  // Reached only for a kind value outside the enumerators, such as one cast from a stray integer.
  return {};
}

// Structured form for logs and tests, with texts passed through platform::debug_quote.
std::string WireError::debug() const {
  switch (kind) {
    case Kind::Io:
      return "Io(" + platform::debug_quote(text) + ")";
    case Kind::Protocol:
      return "Protocol(" + platform::debug_quote(text) + ")";
    case Kind::Refused:
      return "Refused(" + refusal.debug() + ")";
    case Kind::OutsideWindow:
      return "OutsideWindow";
    case Kind::UnknownSubnet:
      return "UnknownSubnet(" + platform::debug_quote(text) + ")";
    case Kind::Inner:
      return "Inner(" + (inner ? inner->debug() : std::string()) + ")";
    case Kind::RosterTooLarge:
      return "RosterTooLarge(" + std::to_string(frame_len) + ")";
  }
  return {};
}

// ---- encoders ---------------------------------------------------------------------------------

Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro) {
  // Layout: tag, length-prefixed subnet, u64 step, then optionally the intro's label and machine
  // id as two length-prefixed fields. With no intro the frame ends right after the step, which is
  // how decode_hello tells the two forms apart.
  Bytes out = start(FrameTag::Hello);
  put_bytes(out, subnet);
  put_u64(out, step);
  if (intro) {
    put_bytes(out, std::string_view(intro->label));
    put_bytes(out, std::string_view(intro->machine_id));
  }
  return out;
}

Bytes encode_announce(std::uint64_t epoch) {
  Bytes out = start(FrameTag::Announce);
  // The epoch goes as a bare u64; run_initiator puts it into its transcript context, so both sides
  // bind the same epoch.
  put_u64(out, epoch);
  return out;
}

Bytes encode_spake1(std::span<const std::uint8_t> msg) {
  Bytes out = start(FrameTag::Spake1);
  // Length-prefixed, because the frame layout does not fix the message size.
  put_bytes(out, msg);
  return out;
}

Bytes encode_spake2(std::span<const std::uint8_t> msg, const Tag& tag) {
  Bytes out = start(FrameTag::Spake2);
  put_bytes(out, msg);
  // The tag goes raw, and read_tag reads exactly TAG_LEN bytes after the message field.
  put_raw(out, tag);
  return out;
}

Bytes encode_confirm(const Tag& tag) {
  Bytes out = start(FrameTag::Confirm);
  put_raw(out, tag);
  return out;
}

Bytes encode_done(bool ok) {
  Bytes out = start(FrameTag::Done);
  // One byte, 1 or 0; decode_frame reads any nonzero byte as true.
  put_u8(out, ok ? 1 : 0);
  return out;
}

Bytes encode_seed(const SeedBytes& seed, std::uint64_t epoch,
                  std::span<const roster::RosterEntry> members,
                  std::span<const roster::Tombstone> tombstones) {
  // Layout: tag, raw seed bytes (read back as TOTP_SEED_LEN bytes by read_seed), u64 epoch, u32
  // member count and members, then u32 tombstone count and tombstones. read_member and
  // read_tombstone must read their fields in this same order.
  Bytes out = start(FrameTag::Seed);
  put_raw(out, seed);
  put_u64(out, epoch);
  // decode_seed_lists reads this many members before it expects the tombstone count.
  put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    put_bytes(out, std::string_view(m.pubkey_hex));
    put_bytes(out, within(m.label, MAX_LABEL_LEN));
    put_bytes(out, within(m.machine_id, MAX_MACHINE_ID_LEN));
    // An address nested too deep for a peer to accept (kept in a roster file written before
    // the bound) goes as none, rather than have every joiner refuse the frame.
    const bool sendable = m.address && !jsonio::check_value_depth(*m.address, "roster address");
    // An empty field stands for no address, since read_member parses only a nonempty one.
    const std::string address = sendable ? compact_address(*m.address) : std::string();
    put_bytes(out, std::string_view(address));
    put_bytes(out, std::string_view(m.last_seen));
    put_u64(out, m.lease_epoch);
  }
  put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_bytes(out, std::string_view(t.pubkey_hex));
    put_bytes(out, std::string_view(t.stamp));
  }
  return out;
}

Bytes encode_abort(std::uint8_t reason, std::uint64_t value) {
  Bytes out = start(FrameTag::Abort);
  // The reason byte is an AbortReason and value is its argument: retry seconds for RateLimited,
  // the frame length for RosterTooLarge, and 0 in the ceremony's other calls. abort_to_error maps
  // both back into an error.
  put_u8(out, reason);
  put_u64(out, value);
  return out;
}

Bytes encode_frame(const PairingFrame& frame) {
  struct Encoder {
    Bytes operator()(const Hello& f) const { return encode_hello(f.subnet, f.step, f.intro); }
    Bytes operator()(const Announce& f) const { return encode_announce(f.epoch); }
    Bytes operator()(const Spake1& f) const { return encode_spake1(f.msg); }
    Bytes operator()(const Spake2& f) const { return encode_spake2(f.msg, f.tag); }
    Bytes operator()(const Confirm& f) const { return encode_confirm(f.tag); }
    Bytes operator()(const Done& f) const { return encode_done(f.ok); }
    Bytes operator()(const Seed& f) const {
      return encode_seed(f.seed, f.epoch, f.members, f.tombstones);
    }
    Bytes operator()(const Abort& f) const { return encode_abort(f.reason, f.value); }
  };
  // Each alternative has its own overload, and std::visit will not compile if one is missing.
  return std::visit(Encoder{}, frame.value);
}

std::string_view PairingFrame::kind_name() const {
  static constexpr std::string_view names[] = {"Hello",   "Announce", "Spake1", "Spake2",
                                               "Confirm", "Done",     "Seed",   "Abort"};
  // Indexed by the variant's alternative index, so this list must follow the order of
  // PairingFrame's alternatives; a new alternative needs a name here too, or index() would read
  // past the array.
  return names[value.index()];
}

// ---- reader -----------------------------------------------------------------------------------

namespace {

// Every short read of a frame body is the one Protocol error "frame truncated".
template <class T>
Result<T> or_truncated(bytes::ReadResult<T> read) {
  if (!read) {
    // The cursor's own error detail is dropped, so callers see the same text for any short read.
    return std::unexpected(WireError::protocol("frame truncated"));
  }
  return std::move(*read);
}

}  // namespace

Result<std::span<const std::uint8_t>> FrameReader::take(std::size_t n) {
  return or_truncated(cursor_.take(n));
}

Result<std::uint8_t> FrameReader::read_u8() {
  return or_truncated(cursor_.read_u8());
}

Result<std::uint32_t> FrameReader::read_u32() {
  return or_truncated(cursor_.read_u32());
}

Result<std::uint64_t> FrameReader::read_u64() {
  return or_truncated(cursor_.read_u64());
}

Result<Tag> FrameReader::read_tag() {
  // Reads exactly TAG_LEN bytes as a fixed array, with no length prefix.
  return or_truncated(cursor_.read_array<TAG_LEN>());
}

Result<SeedBytes> FrameReader::read_seed() {
  // The seed likewise has a fixed TOTP_SEED_LEN size and no prefix.
  return or_truncated(cursor_.read_array<TOTP_SEED_LEN>());
}

Result<std::span<const std::uint8_t>> FrameReader::read_bytes() {
  // Read on a copy: the position moves only once the whole field is there and within range.
  bytes::Cursor probe = cursor_;
  auto n = or_truncated(probe.read_u32());
  if (!n) {
    return std::unexpected(std::move(n.error()));
  }
  // Checked before take, so a declared length beyond MAX_FIELD_LEN is refused as out of range even
  // when that many bytes follow; a smaller length with too few bytes gives "frame truncated".
  if (*n > MAX_FIELD_LEN) {
    return std::unexpected(WireError::protocol("field length out of range"));
  }
  auto b = or_truncated(probe.take(*n));
  if (b) {
    // On any failure cursor_ stays where it was, at the start of the length prefix.
    cursor_ = probe;
  }
  // The span points into the frame body, so it lives only as long as that body does.
  return b;
}

Result<std::string> read_text(std::span<const std::uint8_t> bytes, std::string_view what) {
  // The bytes are copied into an owned string before the UTF-8 check; a failure reads like "roster
  // label not utf-8".
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(WireError::protocol(std::string(what) + " not utf-8"));
  }
  return text;
}

std::optional<WireError> check_length(std::string_view text, std::size_t max,
                                      std::string_view what) {
  // A text of exactly max bytes passes; sizes are counted in bytes, not characters.
  if (text.size() <= max) {
    return std::nullopt;
  }
  // For what = "roster label", a 70-byte text and a max of 64 give "roster label of 70 bytes is
  // over the 64-byte limit".
  return WireError::protocol(std::string(what) + " of " + std::to_string(text.size()) +
                             " bytes is over the " + std::to_string(max) + "-byte limit");
}

std::optional<WireError> check_intro(const Intro& intro) {
  // The label is checked first, so only its error is reported when both are too long;
  // run_initiator checks the same bounds before it sends a Hello.
  if (auto label = check_length(intro.label, MAX_LABEL_LEN, "intro label")) {
    return label;
  }
  return check_length(intro.machine_id, MAX_MACHINE_ID_LEN, "intro machine id");
}

// ---- decoder ----------------------------------------------------------------------------------

namespace {

// One text field: a byte field read as UTF-8, failing with "{what} not utf-8".
Result<std::string> read_text_field(FrameReader& r, std::string_view what) {
  auto b = r.read_bytes();
  if (!b) {
    return std::unexpected(std::move(b.error()));
  }
  return read_text(*b, what);
}

// Hello's texts use fixed error texts of their own.
Result<std::string> read_hello_text(FrameReader& r, const char* failure) {
  auto b = r.read_bytes();
  if (!b) {
    return std::unexpected(std::move(b.error()));
  }
  std::string text(reinterpret_cast<const char*>(b->data()), b->size());
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(WireError::protocol(failure));
  }
  return text;
}

Result<roster::RosterEntry> read_member(FrameReader& r) {
  roster::RosterEntry e;
  // Fields are read in encode_seed's order: pubkey, label, machine id, address, last_seen, lease
  // epoch.
  auto pubkey = read_text_field(r, "roster pubkey");
  if (!pubkey) {
    return std::unexpected(std::move(pubkey.error()));
  }
  e.pubkey_hex = std::move(*pubkey);
  auto label = read_text_field(r, "roster label");
  if (!label) {
    return std::unexpected(std::move(label.error()));
  }
  // The joiner keeps these in its roster and hands them on in Seed frames of its own.
  if (auto too_long = check_length(*label, MAX_LABEL_LEN, "roster label")) {
    return std::unexpected(std::move(*too_long));
  }
  e.label = std::move(*label);
  auto machine_id = read_text_field(r, "roster machine_id");
  if (!machine_id) {
    return std::unexpected(std::move(machine_id.error()));
  }
  if (auto too_long = check_length(*machine_id, MAX_MACHINE_ID_LEN, "roster machine_id")) {
    return std::unexpected(std::move(*too_long));
  }
  e.machine_id = std::move(*machine_id);
  auto address = r.read_bytes();
  if (!address) {
    return std::unexpected(std::move(address.error()));
  }
  // An empty field means the member has no address, which matches what encode_seed writes for a
  // missing or too-deep address.
  if (!address->empty()) {
    auto node = jsonio::parse(
        std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
    if (!node) {
      return std::unexpected(WireError::protocol("roster address not json"));
    }
    jsonio::Json value = jsonio::to_json(*node);
    // The joiner saves the member in its roster file, a few levels below the file's top: an
    // address nested deeper would save, then make that file load as an empty roster.
    if (const auto deep = jsonio::check_value_depth(value, "roster address")) {
      return std::unexpected(WireError::protocol(deep->text));
    }
    // A null address is none: the roster file reads a null as an absent address, so keeping
    // it would not survive the joiner's save and load.
    if (!value.is_null()) {
      e.address = std::move(value);
    }
  }
  auto last_seen = read_text_field(r, "roster last_seen");
  if (!last_seen) {
    return std::unexpected(std::move(last_seen.error()));
  }
  e.last_seen = std::move(*last_seen);
  auto lease = r.read_u64();
  if (!lease) {
    return std::unexpected(std::move(lease.error()));
  }
  e.lease_epoch = *lease;
  return e;
}

Result<roster::Tombstone> read_tombstone(FrameReader& r) {
  roster::Tombstone t;
  auto pubkey = read_text_field(r, "tombstone pubkey");
  if (!pubkey) {
    return std::unexpected(std::move(pubkey.error()));
  }
  t.pubkey_hex = std::move(*pubkey);
  auto stamp = read_text_field(r, "tombstone stamp");
  if (!stamp) {
    return std::unexpected(std::move(stamp.error()));
  }
  t.stamp = std::move(*stamp);
  return t;
}

Result<PairingFrame> decode_hello(FrameReader& r) {
  Hello h;
  auto subnet = read_hello_text(r, "subnet name not utf-8");
  if (!subnet) {
    return std::unexpected(std::move(subnet.error()));
  }
  h.subnet = std::move(*subnet);
  auto step = r.read_u64();
  if (!step) {
    return std::unexpected(std::move(step.error()));
  }
  h.step = *step;
  // No bytes after the step means a Hello without intro; once any bytes remain, both intro fields
  // must be present or decoding fails.
  if (r.remaining() == 0) {
    return h;
  }
  auto label = read_hello_text(r, "intro label not utf-8");
  if (!label) {
    return std::unexpected(std::move(label.error()));
  }
  auto machine_id = read_hello_text(r, "intro machine id not utf-8");
  if (!machine_id) {
    return std::unexpected(std::move(machine_id.error()));
  }
  Intro intro{std::move(*label), std::move(*machine_id)};
  // A label the host would record goes out again in every later Seed frame of the subnet.
  if (auto too_long = check_intro(intro)) {
    return std::unexpected(std::move(*too_long));
  }
  h.intro = std::move(intro);
  return h;
}

Result<PairingFrame> decode_seed(FrameReader& r) {
  Seed s;
  // read_seed takes TOTP_SEED_LEN raw bytes, the form encode_seed wrote with put_raw.
  auto seed = r.read_seed();
  if (!seed) {
    return std::unexpected(std::move(seed.error()));
  }
  s.seed = *seed;
  auto epoch = r.read_u64();
  if (!epoch) {
    return std::unexpected(std::move(epoch.error()));
  }
  s.epoch = *epoch;
  // A Seed that ends after the epoch decodes with no members or tombstones, although encode_seed
  // always writes both counts, even when they are zero.
  if (r.remaining() == 0) {
    return s;
  }
  auto lists = decode_seed_lists(r);
  if (!lists) {
    return std::unexpected(std::move(lists.error()));
  }
  s.members = std::move(lists->members);
  s.tombstones = std::move(lists->tombstones);
  return s;
}

}  // namespace

Result<SeedLists> decode_seed_lists(FrameReader& reader) {
  SeedLists lists;
  // Each list is a u32 count followed by that many entries; a count larger than the entries
  // present ends in "frame truncated" at the first missing one.
  auto member_count = reader.read_u32();
  if (!member_count) {
    return std::unexpected(std::move(member_count.error()));
  }
  // The count comes from the peer: entries are appended as they decode, never reserved.
  for (std::uint32_t i = 0; i < *member_count; ++i) {
    auto member = read_member(reader);
    if (!member) {
      return std::unexpected(std::move(member.error()));
    }
    lists.members.push_back(std::move(*member));
  }
  auto tombstone_count = reader.read_u32();
  if (!tombstone_count) {
    return std::unexpected(std::move(tombstone_count.error()));
  }
  for (std::uint32_t i = 0; i < *tombstone_count; ++i) {
    auto tombstone = read_tombstone(reader);
    if (!tombstone) {
      return std::unexpected(std::move(tombstone.error()));
    }
    lists.tombstones.push_back(std::move(*tombstone));
  }
  return lists;
}

Result<PairingFrame> decode_frame(std::span<const std::uint8_t> body) {
  // The first byte picks the frame, and each frame's fields follow in the order its encoder wrote
  // them.
  FrameReader r(body);
  auto tag = r.read_u8();
  if (!tag) {
    return std::unexpected(std::move(tag.error()));
  }
  switch (*tag) {
    case static_cast<std::uint8_t>(FrameTag::Hello):
      return decode_hello(r);
    case static_cast<std::uint8_t>(FrameTag::Announce): {
      auto epoch = r.read_u64();
      if (!epoch) {
        return std::unexpected(std::move(epoch.error()));
      }
      return Announce{*epoch};
    }
    case static_cast<std::uint8_t>(FrameTag::Spake1): {
      auto msg = r.read_bytes();
      if (!msg) {
        return std::unexpected(std::move(msg.error()));
      }
      // Copied into owned Bytes because the span points into body.
      return Spake1{Bytes(msg->begin(), msg->end())};
    }
    case static_cast<std::uint8_t>(FrameTag::Spake2): {
      auto msg = r.read_bytes();
      if (!msg) {
        return std::unexpected(std::move(msg.error()));
      }
      auto t = r.read_tag();
      if (!t) {
        return std::unexpected(std::move(t.error()));
      }
      return Spake2{Bytes(msg->begin(), msg->end()), *t};
    }
    case static_cast<std::uint8_t>(FrameTag::Confirm): {
      auto t = r.read_tag();
      if (!t) {
        return std::unexpected(std::move(t.error()));
      }
      return Confirm{*t};
    }
    case static_cast<std::uint8_t>(FrameTag::Done): {
      auto ok = r.read_u8();
      if (!ok) {
        return std::unexpected(std::move(ok.error()));
      }
      // Any nonzero byte counts as ok, not only the 1 that encode_done writes.
      return Done{*ok != 0};
    }
    case static_cast<std::uint8_t>(FrameTag::Seed):
      return decode_seed(r);
    case static_cast<std::uint8_t>(FrameTag::Abort): {
      auto reason = r.read_u8();
      if (!reason) {
        return std::unexpected(std::move(reason.error()));
      }
      auto value = r.read_u64();
      if (!value) {
        return std::unexpected(std::move(value.error()));
      }
      // The reason byte stays raw here; abort_to_error interprets it, and only there does an
      // unknown reason become a protocol error.
      return Abort{*reason, *value};
    }
    default:
      // A body whose first byte is no FrameTag gives "unknown frame tag N"; an empty body has
      // already failed as truncated.
      return std::unexpected(WireError::protocol("unknown frame tag " + std::to_string(*tag)));
  }
}

// ---- shared helpers ---------------------------------------------------------------------------

WireError unexpected_frame(std::string_view expected, PairingFrame got) {
  // The frame is used only for its kind name, as in "expected Spake2, got Abort".
  return WireError::protocol("expected " + std::string(expected) + ", got " +
                             std::string(got.kind_name()));
}

WireError abort_to_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet) {
  // Turns a peer's Abort into the error reported on this side, using the value only for the
  // reasons whose sender sets one.
  switch (reason) {
    case static_cast<std::uint8_t>(AbortReason::Busy):
      return WireError::refused(ratelimit::Refusal::busy());
    case static_cast<std::uint8_t>(AbortReason::RateLimited):
      return WireError::refused(ratelimit::Refusal::rate_limited(value));
    case static_cast<std::uint8_t>(AbortReason::OutsideWindow):
      return WireError::outside_window();
    case static_cast<std::uint8_t>(AbortReason::UnknownSubnet):
      // The Abort carries no name, so the subnet the caller asked for fills it in.
      return WireError::unknown_subnet(std::string(subnet));
    case static_cast<std::uint8_t>(AbortReason::SpakeFailed):
    case static_cast<std::uint8_t>(AbortReason::ConfirmRejected):
      // Both reasons collapse into one key confirmation failure, so the local error does not show
      // which step failed.
      return WireError::inner_error(spake::SpakeError::key_confirmation_failed());
    case static_cast<std::uint8_t>(AbortReason::RosterTooLarge):
      return WireError::roster_too_large(value);
    default:
      // Any other reason byte is reported by its number rather than dropped.
      return WireError::protocol("unknown abort reason " + std::to_string(reason));
  }
}

}  // namespace qel::wire
