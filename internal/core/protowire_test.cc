/*
 * Feeds hand-written bytes to Reader and checks what a read gives: the value, the bytes consumed
 * or the Fault. A Reader keeps its position between calls, so the reads of the second test depend
 * on their order.
 */
#include "internal/core/protowire.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrel::protowire {
namespace {

using std::string_view_literals::operator""sv;

TEST(ProtoWire, VarintsAtTheirLimits) {
  struct Case {
    std::string_view in;
    Fault fault;
    uint64_t value;
    size_t read;
  };
  // The sv suffix keeps the NUL byte: a plain literal is measured up to its first NUL and would
  // make the first case empty input.
  const Case cases[] = {
      {"\x00"sv, Fault::kNone, 0, 1},
      {"\x7f", Fault::kNone, 127, 1},
      {"\x96\x01", Fault::kNone, 150, 2},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", Fault::kNone, UINT64_MAX, 10},
      // The tenth byte's bits past the 64th are dropped, not refused.
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", Fault::kNone, UINT64_MAX, 10},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x80\x01", Fault::kOverflow, 0, 0},
      {"", Fault::kTruncated, 0, 0},
      {"\x80", Fault::kTruncated, 0, 0},
      {"\xff\xff", Fault::kTruncated, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.size()) + " bytes");
    Reader r(c.in);
    uint64_t v = 0;
    ASSERT_EQ(r.Varint(&v), c.fault);
    if (c.fault == Fault::kNone) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(r.pos(), c.read);
    }
  }
}

TEST(ProtoWire, LengthDelimitedAndSkippedFields) {
  // Split after \x03 because a hex escape takes in the hex digits that follow it, here a, b and c.
  Reader r(
      "\x03"
      "abc\x05z");
  std::string_view b;
  ASSERT_EQ(r.Bytes(&b), Fault::kNone);
  EXPECT_EQ(b, "abc");
  EXPECT_EQ(r.Bytes(&b), Fault::kTruncated) << "a length past the end";

  // Eight 0xff fill bits 0 to 55, 0x80 adds none and 0x01 sets bit 63, so the length is negative
  // as an int64_t.
  Reader neg("\xff\xff\xff\xff\xff\xff\xff\xff\x80\x01");
  EXPECT_EQ(neg.Bytes(&b), Fault::kNegativeLength);

  // Key 0x08 (field 1, varint) 0x96 0x01; fixed64; fixed32 cut short.
  Reader s("\x96\x01\x01\x02\x03\x04\x05\x06\x07\x08\x01\x02"sv);
  Fault f = Fault::kNone;
  ASSERT_TRUE(s.SkipScalar(kVarint, &f));
  EXPECT_EQ(f, Fault::kNone);
  ASSERT_TRUE(s.SkipScalar(kFixed64, &f));
  EXPECT_EQ(f, Fault::kNone);
  // Two of the twelve bytes are left where four are needed. The true result says only that the
  // wire type is handled; the failure is in f.
  ASSERT_TRUE(s.SkipScalar(kFixed32, &f));
  EXPECT_EQ(f, Fault::kTruncated);
  EXPECT_FALSE(s.SkipScalar(kStartGroup, &f)) << "groups are the caller's";
  EXPECT_FALSE(s.SkipScalar(kEndGroup, &f));
  EXPECT_FALSE(s.SkipScalar(6, &f));
}

}  // namespace
}  // namespace ostrel::protowire
