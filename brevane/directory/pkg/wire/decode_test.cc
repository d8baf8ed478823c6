/*
 * Pins the decoder to exact bytes: the fault text for each kind of malformed input, the refusal of
 * very deep nesting, and the encodings that must survive a parse and a write. Inputs are built by
 * hand, byte by byte, so the tests do not depend on an encoder to produce broken messages. A tag
 * byte in them is the field number times 8 plus the wire type.
 */
#include "brevane/directory/pkg/wire/decode.h"

#include <gtest/gtest.h>

#include "brevane/directory/common/v3/common.pb.h"
#include "brevane/directory/model/v3/model.pb.h"
#include "brevane/directory/reader/v3/reader.pb.h"

// created_at is deprecated but still part of a stored relation.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ostrel::directory::wire {
namespace {

namespace common = brevane::directory::common::v3;
namespace reader = brevane::directory::reader::v3;
namespace model = brevane::directory::model::v3;

// Builds a string from byte values. Taking ints lets the lists hold values such as 0xFF without a
// narrowing error, and push_back keeps zero bytes that a C string literal would end at.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Each case is one input and its full fault text. For example 0x08 is field 1 with wire type 0,
// but Type is a string and needs type 2; 0x0A 0x05 0x61 announces five bytes and brings one, hence
// the EOF. The length of nine 0x80 bytes and 0x01 sets bit 63 and so reads as negative. In the
// well-formed group case 0x2B opens group 5, 0x33 and 0x34 open and close group 6 inside it, and
// 0x2C closes group 5.
TEST(Decode, ErrorTexts) {
  struct Case {
    const google::protobuf::Descriptor* d;
    std::string bytes;
    // Empty for bytes that are well formed.
    std::string want;
  } cases[] = {
      {common::Object::descriptor(), B({0x00}), "proto: Object: illegal tag 0 (wire type 0)"},
      {common::Object::descriptor(), B({0x0C}), "proto: Object: wiretype end group for non-group"},
      {common::Object::descriptor(), B({0x08, 0x01}), "proto: wrong wireType = 0 for field Type"},
      {common::Object::descriptor(), std::string(10, '\xff'), "proto: integer overflow"},
      {common::Object::descriptor(), B({0x0A, 0x05, 0x61}), "unexpected EOF"},
      {common::Object::descriptor(), B({0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: negative length found during unmarshaling"},
      {common::Object::descriptor(), B({0xA2, 0x01, 0x02, 0x10, 0x80}), "unexpected EOF"},
      {common::Object::descriptor(), B({0xA2, 0x01, 0x01, 0x00}), "proto: Timestamp: illegal tag 0 (wire type 0)"},
      {common::PaginationResponse::descriptor(), B({0x0E}), "proto: wrong wireType = 6 for field NextToken"},
      {common::ObjectIdentifier::descriptor(), B({0x1E}), "proto: illegal wireType 6"},
      {reader::GetRelationResponse::descriptor(), B({0x10, 0x01}), "proto: wrong wireType = 0 for field Objects"},
      {reader::GetRelationResponse::descriptor(), B({0x12, 0x02, 0x0A, 0x02, 0x18, 0x01}), "unexpected EOF"},
      {reader::GetObjectResponse::descriptor(), B({0x20, 0x01}), "proto: wrong wireType = 0 for field Relations"},
      {reader::ChecksRequest::descriptor(), B({0x12, 0x02, 0x08, 0x01}),
       "proto: wrong wireType = 0 for field ObjectType"},
      {reader::GetRelationsRequest::descriptor(), B({0x40, 0x80}), "unexpected EOF"},
      {model::Body::descriptor(), B({0x10, 0x01}), "proto: wrong wireType = 0 for field Data"},
      {model::GetManifestRequest::descriptor(), B({0x0A, 0x01, 0x00}), "proto: Empty: illegal tag 0 (wire type 0)"},
      // Strings hold UTF-8 by its strict definition: no encoded surrogates, no overlong forms.
      {common::Object::descriptor(), B({0x0A, 0x02, 0x61, 0xFF}),
       "proto: field brevane.directory.common.v3.Object.type contains invalid UTF-8"},
      {common::Object::descriptor(), B({0x0A, 0x03, 0xED, 0xA0, 0x80}),
       "proto: field brevane.directory.common.v3.Object.type contains invalid UTF-8"},
      {common::Object::descriptor(), B({0x0A, 0x02, 0xC0, 0xAF}),
       "proto: field brevane.directory.common.v3.Object.type contains invalid UTF-8"},
      {common::Object::descriptor(), B({0x0A, 0x03, 0xE2, 0x82, 0xAC}), ""},
      // Well formed: an unknown group with nested fields, the map entry's lax key, reserved
      // numbers.
      {common::Object::descriptor(), B({0x2B, 0x08, 0x01, 0x33, 0x34, 0x2C}), ""},
      {reader::GetRelationResponse::descriptor(), B({0x12, 0x03, 0x08, 0x01, 0x61}), ""},
      {reader::GetGraphRequest::descriptor(), B({0x0A, 0x01, 0x61}), ""},
  };
  for (const Case& c : cases) {
    // Names the expected text in a failure, as the loop gives no other hint of the case.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DecodeErrorText(c.d, c.bytes), c.want);
  }
}

TEST(Decode, NestingIsBounded) {
  // A Struct value nested far deeper than any stack should carry.
  std::string inner;
  // Each round wraps inner in a ListValue and then in a Value, adding two message levels, so 2000
  // rounds give 4000. It starts from an empty Value: the first round yields 0A 00 and then 32 02
  // 0A 00.
  for (int i = 0; i < 2000; ++i) {
    // Value{list_value: ListValue{values: [inner]}}
    std::string lv;
    // Field 1 of ListValue, length-delimited.
    lv.push_back(0x0A);
    std::string len;
    // Writes the length as a varint, low seven bits first, with the high bit set while more
    // follow: 300 becomes AC 02. The exit test sits after the push so that a length of 0 still
    // gets its one byte.
    for (uint64_t n = inner.size();; n >>= 7) {
      len.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      if (n <= 0x7f) break;
    }
    lv += len + inner;
    std::string v;
    // Field 6 of Value, length-delimited (6 * 8 + 2 = 0x32).
    v.push_back(0x32);
    len.clear();
    for (uint64_t n = lv.size();; n >>= 7) {
      len.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      if (n <= 0x7f) break;
    }
    v += len + lv;
    inner = v;
  }
  google::protobuf::Value value;
  // Far beyond the protobuf parser's default recursion limit of 100, so the parse is refused
  // rather than recursing to the bottom.
  auto st = ParseRequest(inner, &value);
  ASSERT_FALSE(st);
  // Only the fixed prefix is compared; the reason after it is left open.
  EXPECT_NE(st.error().message().find("grpc: failed to unmarshal the received message: "), std::string::npos);
}

TEST(Decode, ParseRequestAndUnknownFields) {
  common::Object obj;
  // 0x0C is field 1 with wire type 4, an end group that no start group opened.
  auto st = ParseRequest(B({0x0C}), &obj);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("grpc: failed to unmarshal the received message: proto: "
                                      "Object: wiretype end group for non-group"),
            std::string::npos);

  // An unknown field is kept and written after the known ones.
  ASSERT_TRUE(ParseRequest(B({0x28, 0x07}), &obj));
  // The message now holds just the unknown field 5 with value 7 (0x28 0x07); the known type field
  // is set afterwards yet comes out first.
  obj.set_type("user");
  EXPECT_EQ(obj.SerializeAsString(), B({0x0A, 0x04, 'u', 's', 'e', 'r', 0x28, 0x07}));
  // Clear drops the unknown fields too, so nothing is left to write.
  obj.Clear();
  EXPECT_EQ(obj.SerializeAsString(), "");

  // A stored relation read as its identifier and written again is the same bytes.
  common::Relation rel;
  rel.set_object_type("doc");
  rel.set_object_id("1");
  rel.set_relation("viewer");
  rel.set_subject_type("user");
  rel.set_subject_id("bob");
  // Whatever the identifier type does not declare among these fields has to pass through it as
  // unknown fields, or the bytes compared below would differ.
  rel.mutable_created_at()->set_seconds(5);
  rel.mutable_updated_at()->set_seconds(6);
  rel.set_etag("123");
  std::string bytes = rel.SerializeAsString();
  common::RelationIdentifier id;
  ASSERT_TRUE(ParseRequest(bytes, &id));
  EXPECT_EQ(id.subject_id(), "bob");
  EXPECT_EQ(id.SerializeAsString(), bytes);

  // Encodings the database relies on.
  common::PaginationRequest page;
  // A negative int32 is sign-extended to 64 bits before it is written, so -1 takes ten varint
  // bytes: nine of 0xFF, then 0x01 for the last bit.
  page.set_size(-1);
  EXPECT_EQ(page.SerializeAsString(), B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  model::Metadata md;
  // Field numbers above 15 need a two-byte tag: AA 01 is 170, field 21 with wire type 2, and BA 01
  // is 186, field 23.
  md.mutable_updated_at()->set_seconds(1);
  md.set_etag("abc");
  EXPECT_EQ(md.SerializeAsString(), B({0xAA, 0x01, 0x02, 0x08, 0x01, 0xBA, 0x01, 0x03, 'a', 'b', 'c'}));
  model::Body body;
  body.set_data("a");
  EXPECT_EQ(body.SerializeAsString(), B({0x12, 0x01, 'a'}));
}

}  // namespace
}  // namespace ostrel::directory::wire
