/*
 * Checks that the declared error rows can be found by code with their own status pair, and that
 * adding detail to an error yields a new value without altering the shared row.
 */
#include "brevane/authorizer/pkg/aerr/aerr.h"

#include <gtest/gtest.h>

namespace ostrel::authorizer::aerr {
namespace {

TEST(Aerr, EveryRowIsRegisteredWithItsOwnPairing) {
  Register();
  struct Case {
    std::string_view code;
    uint32_t grpc;
    int http;
    std::string_view message;
  } cases[] = {
      {"E30003", 14, 425, "runtime has not yet loaded"},
      {"E10004", 5, 404, "policy not found"},
      {"E30008", 3, 400, "invalid argument"},
      {"E30010", 3, 400, "invalid query"},
      {"E30012", 14, 503, "runtime loading failed"},
      {"E30014", 13, 500, "invalid policy"},
      {"E30015", 7, 401, "authorization failed"},
      {"E30017", 5, 404, "failed to resolve user from subject"},
      {"E30018", 8, 503, "server busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code));
    auto found = errors::LookupBrevaneError(c.code);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->GRPCCode(), c.grpc);
    EXPECT_EQ((*found)->HTTPCode(), c.http);
    EXPECT_EQ((*found)->Description(), c.message);
    // The process-wide lookup and the table's own Get must agree on the same error.
    EXPECT_TRUE(found->SameAs(Get(c.code)));
  }
  // Adding or removing a row means changing this count. E30004 is a gap in the numbering and must
  // stay undeclared.
  EXPECT_EQ(Table().size(), 16u);
  EXPECT_FALSE(errors::LookupBrevaneError("E30004").has_value());
}

TEST(Aerr, RefinementsLeaveTheSharedRowAlone) {
  auto refined = ErrInvalidArgument().Msg("policy context not set");
  EXPECT_EQ(refined.message(), "E30008 invalid argument: policy context not set");
  EXPECT_EQ(ErrInvalidArgument().message(), "E30008 invalid argument");
  // The cause is given first but printed last: code and description, then the message, then the
  // cause.
  auto wrapped = ErrBadQuery().Err(Error("parse error")).Msg("invalid rule: \"data.a.b\\n\"");
  EXPECT_EQ(wrapped.message(), "E30010 invalid query: invalid rule: \"data.a.b\\n\": parse error");
}

}  // namespace
}  // namespace ostrel::authorizer::aerr
