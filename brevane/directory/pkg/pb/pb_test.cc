/*
 * Exercises both directions of the JSON conversion over string streams: exact output text when
 * writing, and cleared state, unknown keys and malformed input when reading.
 */
#include "brevane/directory/pkg/pb/pb.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "brevane/directory/common/v3/common.pb.h"
#include "brevane/directory/model/v3/model.pb.h"

namespace ostrel::directory::pb {
namespace {

TEST(PB, ProtoToBuf) {
  std::ostringstream out;
  // An empty Struct still gives a complete document, "{}", not empty text.
  ASSERT_TRUE(ProtoToBuf(out, google::protobuf::Struct()));
  EXPECT_EQ(out.str(), "{}");

  brevane::directory::common::v3::Object obj;
  obj.set_type("user");
  std::ostringstream o2;
  ASSERT_TRUE(ProtoToBuf(o2, obj));
  EXPECT_EQ(o2.str(), R"({"type":"user"})");

  // Field names, not JSON names.
  brevane::directory::model::v3::Metadata md;
  md.mutable_updated_at()->set_seconds(1);
  std::ostringstream o3;
  ASSERT_TRUE(ProtoToBuf(o3, md));
  EXPECT_EQ(o3.str(), R"({"updated_at":"1970-01-01T00:00:01Z"})");

  // A value the JSON form cannot hold fails before anything is written.
  google::protobuf::Struct nan;
  (*nan.mutable_fields())["x"].set_number_value(std::nan(""));
  std::ostringstream o4;
  EXPECT_FALSE(ProtoToBuf(o4, nan));
  EXPECT_EQ(o4.str(), "");
}

TEST(PB, BufToProto) {
  brevane::directory::common::v3::Object obj;
  // The id is absent from the input below, so finding it empty afterwards shows that old contents
  // are dropped and not merged.
  obj.set_id("stale");
  std::istringstream in(R"({"type":"user","unknown":1})");
  ASSERT_TRUE(BufToProto(in, &obj));
  EXPECT_EQ(obj.type(), "user");
  EXPECT_EQ(obj.id(), "");

  google::protobuf::Struct s;
  std::istringstream in2(R"({"any":{"key":[1,2]}})");
  ASSERT_TRUE(BufToProto(in2, &s));
  EXPECT_EQ(s.fields().count("any"), 1u);

  std::istringstream empty("");
  EXPECT_FALSE(BufToProto(empty, &obj));
  // Valid JSON, but an array cannot fill an Object message.
  std::istringstream list("[1]");
  EXPECT_FALSE(BufToProto(list, &obj));
  // A complete object followed by other text must fail as a whole, even though its first part
  // would decode.
  std::istringstream trailing(R"({"type":"a"} x)");
  EXPECT_FALSE(BufToProto(trailing, &obj));
  // Nesting beyond the runtime's depth limit is an error, not a crash.
  std::string deep = R"({"a":)";
  for (int i = 0; i < 5000; ++i) deep += "[";
  std::istringstream deep_in(deep);
  EXPECT_FALSE(BufToProto(deep_in, &s));
  // With all brackets closed, the input is well-formed JSON, so here the depth alone must cause
  // the failure; the unclosed text above would also fail for being cut short.
  std::string closed = R"({"a":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  std::istringstream closed_in(closed);
  EXPECT_FALSE(BufToProto(closed_in, &s));
}

}  // namespace
}  // namespace ostrel::directory::pb
