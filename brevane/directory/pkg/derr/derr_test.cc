/*
 * Checks the error table against the coded-error registry, pins selected code pairings, and
 * confirms that raising an error leaves its shared row untouched.
 */
#include "brevane/directory/pkg/derr/derr.h"

#include <gtest/gtest.h>

#include <set>

namespace ostrel::directory::derr {
namespace {

TEST(Derr, TableRegistersEveryRowInOrder) {
  // Must come first: Table() alone registers nothing, and the lookups below go to the registry.
  Register();
  const auto& rows = Table();
  ASSERT_EQ(rows.size(), 48u);
  EXPECT_EQ(rows.front().code, "E20000");
  EXPECT_EQ(rows.back().code, "E20141");
  std::set<std::string_view> codes;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.code));
    // A repeated code would otherwise go unnoticed, because the map behind Get() keeps only the
    // first row.
    EXPECT_TRUE(codes.insert(r.code).second);
    auto found = errors::LookupBrevaneError(r.code);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->GRPCCode(), r.grpc_code);
    EXPECT_EQ((*found)->HTTPCode(), r.http_code);
    EXPECT_EQ((*found)->Description(), r.message);
    EXPECT_TRUE(found->SameAs(Get(r.code)));
  }
  // The directory's own unknown error and the coded-error library's are two entries.
  EXPECT_FALSE(Get("E20000").SameAs(errors::ErrUnknown()));
}

// Guards against normalising the pairs: ErrObjectTypeNotFound is 3 with 404, whereas ErrNotFound
// is 5 with 404.
TEST(Derr, RowsKeepTheirOwnPairings) {
  struct Case {
    const errors::CodedError& err;
    uint32_t grpc;
    int http;
  } cases[] = {{ErrNotFound(), 5, 404},
               {ErrObjectTypeNotFound(), 3, 404},
               {ErrAuthenticationFailed(), 9, 401},
               {ErrAuthorizationFailed(), 7, 401},
               {ErrGraphDepthExceeded(), 10, 500},
               {ErrServerBusy(), 8, 503},
               {ErrUnknownOpCode(), 3, 412},
               {ErrInvalidIdentifier(), 3, 400},
               {ErrNotImplemented(), 12, 501}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err->Code());
    EXPECT_EQ(c.err->GRPCCode(), c.grpc);
    EXPECT_EQ(c.err->HTTPCode(), c.http);
  }
}

TEST(Derr, RaisingCopiesTheRow) {
  errors::CodedError raised = ErrInvalidIdentifier().Msgf("%q: bad", "object_type");
  // This row's message is empty, so nothing stands between the code and " : ".
  EXPECT_EQ(raised.message(), "E20101 : \"object_type\": bad");
  // Rows are shared process-wide; text stored in one would show up in later errors.
  EXPECT_EQ(ErrInvalidIdentifier()->Data().count("msg"), 0u);
  EXPECT_EQ(ErrNotFound().Msg("object user:1").message(), "E20002 not found: object user:1");
}

}  // namespace
}  // namespace ostrel::directory::derr
