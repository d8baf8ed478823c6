#include "ostrel/jsonstream/jsonstream.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.pb.h"
#include "ostrel/testutil.h"

namespace ostrel::jsonstream {
namespace {

using grpc::health::v1::HealthCheckRequest;

TEST(ArrayFile, WrittenAndReadBack) {
  testutil::Sandbox sb;
  std::string path = sb.root() + "/objects.json";
  auto w = NewWriter(path, "objects");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  EXPECT_EQ(testutil::ReadAll(path), "{\n\"objects\":\n[\n]\n}\n");
  std::ifstream empty(path);
  auto r = NewReader(empty);
  ASSERT_TRUE(r.has_value());
  HealthCheckRequest m;
  EXPECT_TRUE(Is((*r)->Read(&m).error(), ErrEOF()));

  w = NewWriter(path, "objects");
  HealthCheckRequest a, b;
  a.set_service("a");
  b.set_service("b");
  ASSERT_TRUE((*w)->Write(a).has_value());
  ASSERT_TRUE((*w)->Write(b).has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  EXPECT_EQ(testutil::ReadAll(path), "{\n\"objects\":\n[\n{\"service\":\"a\"},{\"service\":\"b\"}]\n}\n");
  std::ifstream in(path);
  r = NewReader(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->GetObjectType(), "objects");
  ASSERT_TRUE((*r)->Read(&m).has_value());
  EXPECT_EQ(m.service(), "a");
  ASSERT_TRUE((*r)->Read(&m).has_value());
  EXPECT_EQ(m.service(), "b");
  EXPECT_FALSE((*r)->Read(&m).has_value());
}

TEST(ArrayFile, MalformedFiles) {
  std::istringstream not_object("[1]");
  EXPECT_EQ(NewReader(not_object).error().message(), "unsupported file format");
  std::istringstream not_array(R"({"objects":{"a":1}})");
  EXPECT_EQ(NewReader(not_array).error().message(), "file does not contain a JSON array");
  std::istringstream unknown(R"({"objects":[{"service":"a"},{"nope":1}]})");
  auto r = NewReader(unknown);
  ASSERT_TRUE(r.has_value());
  HealthCheckRequest m;
  EXPECT_TRUE((*r)->Read(&m).has_value());
  EXPECT_FALSE((*r)->Read(&m).has_value());
  std::istringstream extra(R"({"objects":[{"service":"a"}],"relations":[]})");
  r = NewReader(extra);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->Read(&m).has_value());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Is((*r)->Read(&m).error(), ErrEOF()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "detected addition data [relations] in file, ignoring.");
}

}  // namespace
}  // namespace ostrel::jsonstream
