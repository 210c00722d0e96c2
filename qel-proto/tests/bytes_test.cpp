/*
 * Tests the writers and Cursor of qel::bytes against byte strings built by the testing helpers:
 * integers come out big-endian, put_bytes writes a 32-bit length before the data, put_raw writes
 * bare bytes, and a read that runs short returns ShortRead and leaves the position where it was.
 */
#include "qel/proto/bytes.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "qel/testing/bytes.hpp"

namespace qel::bytes {
namespace {

using testing::Bytes;
using testing::concat;
using testing::field;
using testing::u32;
using testing::u64;

TEST(Bytes, WritersLayOutIntegersBigEndianAndFieldsBehindTheirLength) {
  Bytes out;
  put_u8(out, 0xab);
  put_u32(out, 0x01020304);
  put_u64(out, 0x0102030405060708);
  // The text is three UTF-8 bytes; the empty span that follows writes only its zero length.
  put_bytes(out, std::string_view("h\u00e9"));
  put_bytes(out, std::span<const std::uint8_t>());
  const Bytes raw = {0xff, 0x00};
  put_raw(out, raw);
  EXPECT_EQ(out, concat({Bytes{0xab}, u32(0x01020304), u64(0x0102030405060708), field("h\u00e9"),
                         u32(0), raw}));
}

TEST(Bytes, CursorReadsWhatTheWritersWrote) {
  Bytes out;
  put_u8(out, 7);
  put_u32(out, 0xfffffffe);
  put_u64(out, std::numeric_limits<std::uint64_t>::max());
  put_bytes(out, std::string_view("abc"));
  put_raw(out, std::string_view("xyz"));
  Cursor c(out);
  EXPECT_EQ(c.read_u8(), 7u);
  EXPECT_EQ(c.read_u32(), 0xfffffffeu);
  EXPECT_EQ(c.read_u64(), std::numeric_limits<std::uint64_t>::max());
  const auto f = c.read_field();
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->begin(), f->end()), testing::bytes_of("abc"));
  const auto rest = c.read_array<3>();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (std::array<std::uint8_t, 3>{'x', 'y', 'z'}));
  EXPECT_TRUE(c.at_end());
}

TEST(Bytes, CursorReadsFailWithoutMoving) {
  const Bytes bytes = concat({u32(0xffffffff), Bytes{1, 2, 3}});
  Cursor c(bytes);
  // Asking for SIZE_MAX bytes must fail instead of wrapping around; 7 bytes are left, 4 of length
  // and 3 of data.
  EXPECT_EQ(c.take(std::numeric_limits<std::size_t>::max()),
            std::unexpected(ShortRead{std::numeric_limits<std::size_t>::max(), 7}));
  EXPECT_EQ(c.take(8), std::unexpected(ShortRead{8, 7}));
  EXPECT_EQ(c.position(), 0u);
  // The field announces 4 GiB and holds 3 bytes: its length is not taken either.
  EXPECT_EQ(c.read_field(), std::unexpected(ShortRead{0xffffffff, 3}));
  EXPECT_EQ(c.read_u64(), std::unexpected(ShortRead{8, 7}));
  EXPECT_EQ(c.read_array<8>(), std::unexpected(ShortRead{8, 7}));
  EXPECT_EQ(c.position(), 0u);
  // Every failed read left the position at 0, so this reads the 0xffffffff length again as a plain
  // integer.
  EXPECT_EQ(c.read_u32(), 0xffffffffu);
  EXPECT_EQ(c.read_u32(), std::unexpected(ShortRead{4, 3}));
  EXPECT_EQ(c.position(), 4u);
  ASSERT_TRUE(c.take(3));
  EXPECT_TRUE(c.at_end());
  // A zero-length take succeeds even at the end.
  EXPECT_TRUE(c.take(0));
  EXPECT_EQ(c.read_u8(), std::unexpected(ShortRead{1, 0}));

  const Bytes short_length = {0, 0};
  Cursor s(short_length);
  // Only two bytes exist for a four-byte length, and none of them are consumed.
  EXPECT_EQ(s.read_field(), std::unexpected(ShortRead{4, 2}));
  EXPECT_EQ(s.remaining(), 2u);
}

}  // namespace
}  // namespace qel::bytes
