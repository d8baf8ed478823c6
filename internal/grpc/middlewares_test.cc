#include "internal/grpc/middlewares.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/errors.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "internal/core/testing.h"
#include "internal/grpc/status.h"
#include "logger/testutil.h"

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

// Statuses of the call itself keep their code and text: a deadline passed, a cancel, and a request
// that does not decode (the caller's mistake, not a server fault).
TEST(ConvertError, StatusesOfTheCallStandAsTheyAre) {
  for (const Code code : {Code::kDeadlineExceeded, Code::kCanceled, Code::kInvalidArgument}) {
    Status st = ConvertError(Context::Background(), Unexpected(NewStatusError(code, "why")));
    ASSERT_FALSE(st.has_value());
    int got = 0;
    std::string message, details;
    ToStatusParts(st.error(), &got, &message, &details);
    EXPECT_EQ(got, static_cast<int>(code));
    EXPECT_EQ(message, "why");
  }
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

// A failed query's error quotes the whole query: the caller gets it whole, while the warning record
// holds a bounded excerpt in which no string of it (a bearer token in a header) shows.
TEST(ConvertError, WarningRecordHoldsABoundedRedactedExcerpt) {
  logger::ResetProcessStateForTesting();
  auto w = std::make_shared<logger::CaptureWriter>();
  logger::Config cfg;
  cfg.Prod = true;
  const Context ctx = logger::WithContext(Context::Background(), logger::NewLogger(w, w, cfg));
  const std::string query = R"(x := http.send({"headers": {"Authorization": "Bearer tok-81d3"}}); y := [)" +
                            std::string(400 * 1024, '1') + "]";
  static const errors::CodedError declared = errors::NewBrevaneError("E99902", 3, 400, "invalid query");
  for (const Error& err : {Error("query: [" + query + "]: unsafe built-in"),
                           Error(declared.Msg("query: [" + query + "]").Err(Error("unsafe built-in")))}) {
    SCOPED_TRACE(err.message().substr(0, 20));
    w->Clear();
    Status st = ConvertError(ctx, Unexpected(err));
    ASSERT_FALSE(st.has_value());
    int code = 0;
    std::string message, details;
    ToStatusParts(st.error(), &code, &message, &details);
    EXPECT_THAT(message, ::testing::HasSubstr(query));
    ASSERT_EQ(w->lines().size(), 1u);
    const std::string line = w->lines()[0];
    EXPECT_LT(line.size(), 8u * 1024);
    EXPECT_EQ(line.find("tok-81d3"), std::string::npos) << line;
    EXPECT_THAT(line, ::testing::HasSubstr(R"(\"Authorization\": \"[REDACTED]\")"));
    EXPECT_THAT(line, ::testing::HasSubstr("unsafe built-in"));  // the cause, at the end, is kept
    EXPECT_THAT(line, ::testing::HasSubstr(R"("level":"warn")"));
  }
  logger::ResetProcessStateForTesting();
}

TEST(ConvertError, OkStaysOk) { EXPECT_THAT(ConvertError(Context::Background(), OkStatus()), IsOk()); }

}  // namespace
}  // namespace ostrel::rpc
