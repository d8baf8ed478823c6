#include "internal/grpc/middlewares.h"

#include <gtest/gtest.h>

#include "errors/errors.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "internal/core/testing.h"
#include "internal/grpc/status.h"

namespace ostrel::rpc {
namespace {

struct Converted {
  int code = 0;
  std::string message;
  google::rpc::ErrorInfo info;
};

Converted Convert(const Error& err) {
  Status st = ConvertError(Context::Background(), Unexpected(err));
  EXPECT_FALSE(st.has_value());
  Converted c;
  std::string details;
  ToStatusParts(st.error(), &c.code, &c.message, &details);
  google::rpc::Status s;
  EXPECT_TRUE(s.ParseFromString(details));
  EXPECT_EQ(s.details_size(), 1);
  if (s.details_size() == 1) {
    EXPECT_TRUE(s.details(0).UnpackTo(&c.info));
  }
  return c;
}

TEST(ConvertError, UncodedBecomesUnknownCode) {
  Converted c = Convert(Error("boom"));
  EXPECT_EQ(c.code, 13);
  // The uncoded error's own text reaches the caller after the code's.
  EXPECT_EQ(c.message, "E00000 an unknown error has occurred: boom");
  EXPECT_EQ(Convert(Error("")).message, "E00000 an unknown error has occurred");
  EXPECT_EQ(c.info.domain(), "E00000");
  EXPECT_EQ(c.info.metadata().at("brevane-http-statuscode"), "500");
}

TEST(ConvertError, CodedKeepsDataAndLeavesDeclaredRecordAlone) {
  static const errors::CodedError declared = errors::NewBrevaneError("E99901", 5, 404, "not found");
  Converted a = Convert(declared.Msg("object a:b").Str("object_id", "b"));
  EXPECT_EQ(a.code, 5);
  EXPECT_EQ(a.message, "E99901 not found: object a:b");
  EXPECT_EQ(a.info.domain(), "E99901");
  EXPECT_EQ(a.info.metadata().at("object_id"), "b");
  EXPECT_EQ(a.info.metadata().at("brevane-http-statuscode"), "404");
  EXPECT_TRUE(declared->Data().empty());
  Converted b = Convert(declared);
  EXPECT_NE(a.info.reason(), b.info.reason());
  EXPECT_EQ(b.info.reason().size(), 36u);
}

TEST(ConvertError, OkStaysOk) { EXPECT_THAT(ConvertError(Context::Background(), OkStatus()), IsOk()); }

}  // namespace
}  // namespace ostrel::rpc
