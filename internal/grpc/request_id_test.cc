/*
 * Checks which spellings of a UUID are accepted and how a call's id is built from the caller's.
 */
#include "internal/grpc/request_id.h"

#include <gtest/gtest.h>

namespace ostrel::rpc {
namespace {

TEST(IsValidUUID, Forms) {
  struct Case {
    std::string_view in;
    bool want;
  };
  // The rejected inputs are one character short, have a wrong separator at index 8, have a
  // non-hexadecimal digit in the bare form, or are empty.
  static constexpr Case kCases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b_d9cb-469f-a165-70867728950e", false},
      {"zf8fad5bd9cb469fa16570867728950e", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsValidUUID(c.in), c.want);
  }
}

TEST(MakeRequestID, KeepsValidRootOnly) {
  const std::string fresh = MakeRequestID("").value();
  EXPECT_EQ(fresh.size(), 36u);
  // Index 14 opens the third group: 8 digits, a hyphen, 4 digits and a hyphen come before it.
  EXPECT_EQ(fresh[14], '4');  // version 4
  EXPECT_NE(MakeRequestID("").value(), fresh);
  for (std::string_view root : {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5bd9cb469fa16570867728950e"}) {
    std::string id = MakeRequestID(std::string(root) + ".a.b").value();
    EXPECT_EQ(id.substr(0, root.size() + 1), std::string(root) + ".");
    // The 37 is the dot plus a fresh 36-character UUID, so ".a.b" is gone: 75 characters for the
    // braced root, 69 for the bare one.
    EXPECT_EQ(id.size(), root.size() + 37);
  }
  EXPECT_EQ(MakeRequestID("not-a-uuid.x").value().size(), 36u);
}

}  // namespace
}  // namespace ostrel::rpc
