// Table tests of the value built-in families through real query evaluation: each case is a query
// that binds x to a built-in's result on literal operands, and the expected value of x or the
// expected error code and message (strict built-in errors).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/topdown.h"
#include "pexo/util/unmarshal.h"
#include "pexo/topdown/builtins/eval_harness_test.h"

namespace pexo::topdown::builtins {
namespace {

using harness::Case;
using harness::kBudget;
using harness::kBuiltin;
using harness::kType;
using harness::ValuesTest;

// These tables run each query through the evaluator, with one test per built-in or per rule. A row
// holds the query and the expected x; when x is nullptr, the error code and message that follow
// are expected instead, and a last field supplies the input document. "undefined" stands for a
// query without a result. Some tests step outside the tables to fix the clock, cancel a query or
// call a built-in directly.
TEST_F(ValuesTest, NetCIDRContains) {
  RunTable({
      {R"(x = net.cidr_contains("10.0.0.0/8", "10.1.2.3"))", "true"},
      {R"(x = net.cidr_contains("10.0.0.0/8", "10.1.0.0/16"))", "true"},
      {R"(x = net.cidr_contains("10.0.0.0/16", "10.0.0.0/8"))", "false"},
      {R"(x = net.cidr_contains("10.0.0.0/8", "not-an-ip"))", nullptr, kBuiltin,
       "net.cidr_contains: not a valid textual representation of an IP address or CIDR: not-an-ip"},
      {R"(x = net.cidr_contains("::/0", "10.0.0.1"))", "false"},
      {R"(x = net.cidr_contains("::ffff:0:0/96", "10.0.0.1"))", "true"},
      {R"(x = net.cidr_contains("2001:db8::/32", "2001:db8:1::/48"))", "true"},
      {R"(x = net.cidr_contains("2001:db8:1::/48", "2001:db8::/32"))", "false"},
      {R"(x = net.cidr_contains("2001:db8::/32", "2001:db9::1"))", "false"},
      {R"(x = net.cidr_contains("10.0.0.0/8", "::ffff:10.2.0.0/112"))", "true"},
      {R"(x = net.cidr_contains("10.0.0.0/8", "11.0.0.0"))", "false"},
      {R"(x = net.cidr_contains("10.0.0.0/8", "10.0.0.0/7"))", "false"},
      {R"(x = net.cidr_contains("10.0.0.0/33", "10.0.0.1"))", nullptr, kBuiltin,
       "net.cidr_contains: invalid CIDR address: 10.0.0.0/33"},
      {R"(x = net.cidr_overlap("10.0.0.0/8", "10.1.2.3"))", "true"},
      {R"(x = net.cidr_overlap("10.0.0.0/16", "10.0.0.0/8"))", "false"},
      {R"(x = net.cidr_overlap("::/0", "10.0.0.1"))", "false"},
  });
}

TEST_F(ValuesTest, NetCIDRIntersects) {
  // Unlike containment, the answer does not depend on operand order, as the first two rows show.
  // Both operands must be networks, so the bare address that net.cidr_contains accepts is an error
  // here.
  RunTable({
      {R"(x = net.cidr_intersects("10.0.0.0/8", "10.1.0.0/16"))", "true"},
      {R"(x = net.cidr_intersects("10.1.0.0/16", "10.0.0.0/8"))", "true"},
      {R"(x = net.cidr_intersects("10.0.0.0/16", "10.1.0.0/16"))", "false"},
      {R"(x = net.cidr_intersects("2001:db8::/32", "2001:db8:ff::/48"))", "true"},
      {R"(x = net.cidr_intersects("10.0.0.0/8", "10.0.0.1"))", nullptr, kBuiltin,
       "net.cidr_intersects: invalid CIDR address: 10.0.0.1"},
  });
}

TEST_F(ValuesTest, NetCIDRContainsMatches) {
  RunTable({
      {R"(x = net.cidr_contains_matches(["10.0.0.0/8", ["192.168.0.0/16", "extra"]], {"10.1.2.3", "192.168.1.1"}))",
       R"({[0, "10.1.2.3"], [1, "192.168.1.1"]})"},
      {R"(x = net.cidr_contains_matches({"a": "10.0.0.0/8"}, "10.1.2.3"))", R"({["a", "10.1.2.3"]})"},
      {R"(x = net.cidr_contains_matches({"a": "10.0.0.0/8", "b": ["11.0.0.0/8", 1]}, ["11.1.1.1", ["10.9.9.9", {}]]))",
       R"({["a", 1], ["b", 0]})"},
      {R"(x = net.cidr_contains_matches(["10.0.0.0/8", []], "10.1.2.3"))", nullptr, kBuiltin,
       "net.cidr_contains_matches: operand 1: element must be string or non-empty array"},
      {"x = net.cidr_contains_matches(\"10.0.0.0/8\", input.v)", nullptr, kBuiltin,
       "net.cidr_contains_matches: operand 2: element must be string or non-empty array", R"({"v": [5]})"},
      {"x = net.cidr_contains_matches(input.v, \"10.1.2.3\")", "set()", nullptr, nullptr, R"({"v": 5})"},
      {"x = net.cidr_contains_matches(\"10.0.0.0/8\", input.v)", "set()", nullptr, nullptr, R"({"v": 5})"},
      {R"(x = net.cidr_contains_matches("10.0.0.0/8", "nope"))", nullptr, kBuiltin,
       "net.cidr_contains_matches: not a valid textual representation of an IP address or CIDR: nope"},
  });
}

TEST_F(ValuesTest, NetCIDRExpand) {
  // Expansion includes the first and last address, so a /30 gives four. The two all-ones networks
  // sit at the top of their address space, where stepping to a next address would wrap around, so
  // they check that the enumeration stops. The two /16 rows have exactly 65536 addresses, the
  // largest size still allowed, and an IPv4-mapped network is printed as IPv4.
  RunTable({
      {R"(x = net.cidr_expand("192.168.1.0/30"))", R"({"192.168.1.0", "192.168.1.1", "192.168.1.2", "192.168.1.3"})"},
      {R"(x = net.cidr_expand("10.0.0.5/32"))", R"({"10.0.0.5"})"},
      {R"(x = net.cidr_expand("255.255.255.255/32"))", R"({"255.255.255.255"})"},
      {R"(x = net.cidr_expand("::ffff:10.0.0.0/127"))", R"({"10.0.0.0", "10.0.0.1"})"},
      {R"(x = net.cidr_expand("2001:db8::/126"))", R"({"2001:db8::", "2001:db8::1", "2001:db8::2", "2001:db8::3"})"},
      {R"(x = net.cidr_expand("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"))",
       R"({"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})"},
      {R"(x = count(net.cidr_expand("10.0.0.0/16")))", "65536"},
      {R"(x = count(net.cidr_expand("255.255.0.0/16")))", "65536"},
      {R"(x = net.cidr_expand("10.0.0.0/33"))", nullptr, kBuiltin,
       "net.cidr_expand: invalid CIDR address: 10.0.0.0/33"},
  });
}

// Networks of more than 65536 addresses (a prefix-0 network among them) end the evaluation with the
// bound's error at once instead of enumerating without bound.
TEST_F(ValuesTest, NetCIDRExpandBounded) {
  // The /15 is the nearest IPv4 case beyond the bound: 2^17 = 131072 addresses against the 65536
  // of a /16. "::/0" has 2^128 addresses, a count that does not fit even a 128-bit integer, so the
  // size test must not depend on computing it in one. The error code is the budget one, not the
  // ordinary built-in error.
  RunTable({
      {R"(x = net.cidr_expand("0.0.0.0/0"))", nullptr, kBudget,
       "net.cidr_expand: CIDR 0.0.0.0/0 has more than 65536 addresses"},
      {R"(x = net.cidr_expand("::/0"))", nullptr, kBudget, "net.cidr_expand: CIDR ::/0 has more than 65536 addresses"},
      {R"(x = net.cidr_expand("2001:db8::/64"))", nullptr, kBudget,
       "net.cidr_expand: CIDR 2001:db8::/64 has more than 65536 addresses"},
      {R"(x = net.cidr_expand("10.0.0.0/15"))", nullptr, kBudget,
       "net.cidr_expand: CIDR 10.0.0.0/15 has more than 65536 addresses"},
  });
}

TEST_F(ValuesTest, NetCIDRExpandCancelled) {
  // The signal fires before the query starts, so the outcome does not depend on timing, and four
  // addresses would otherwise expand at once.
  auto cancel = NewCancel();
  cancel->RequestCancel();
  std::string got = Eval(R"(x = net.cidr_expand("10.0.0.0/30"))", [&](Query& q) { q.WithCancel(cancel); });
  // The evaluator may notice the cancellation before the call; either way it ends with the cancel code.
  EXPECT_EQ(got.substr(0, got.find('|')), "eval_cancel_error") << got;

  // Called directly with a fired signal, the built-in halts the evaluation with its own error.
  const BuiltinFunc* fn = GetBuiltinFunc("net.cidr_expand");
  ASSERT_NE(fn, nullptr);
  BuiltinContext bctx;
  // The context holds a plain pointer, so cancel has to outlive the direct call below.
  bctx.Cancel = cancel.get();
  std::vector<ast::TermPtr> ops{ast::StringTerm("10.0.0.0/30")};
  // The direct call leaves out the evaluator's own cancellation check, so the error can come only
  // from the built-in. The callback accepts any result and would let the call succeed if the
  // signal were ignored.
  auto st = (*fn)(bctx, ops, [](const ast::TermPtr&) -> ostrel::Status { return ostrel::OkStatus(); });
  ASSERT_FALSE(st.has_value());
  // Cancellation must arrive wrapped in a Halt, which the test unwraps to reach the code and
  // message of the inner error.
  const Halt* h = AsHalt(st.error());
  ASSERT_NE(h, nullptr) << st.error().message();
  const Error* e = AsError(h->Err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "eval_cancel_error");
  EXPECT_EQ(e->Msg, "net.cidr_expand: timed out before generating all IP addresses");
  // The bare context carries no location, and the error passes that on.
  EXPECT_EQ(e->Location, nullptr);
}

TEST_F(ValuesTest, NetCIDRIsValid) {
  // A prefix length is required and must fit the family: at most 32 for IPv4 and 128 for IPv6. An
  // empty length, a bare address and an address with a zone such as "%eth0" are invalid, and each
  // gives false instead of an error.
  RunTable({
      {R"(x = net.cidr_is_valid("10.0.0.0/8"))", "true"},
      {R"(x = net.cidr_is_valid("2001:db8::/32"))", "true"},
      {R"(x = net.cidr_is_valid("10.0.0.0/33"))", "false"},
      {R"(x = net.cidr_is_valid("10.0.0.0"))", "false"},
      {R"(x = net.cidr_is_valid(""))", "false"},
      {R"(x = net.cidr_is_valid("fe80::1%eth0/64"))", "false"},
      {R"(x = net.cidr_is_valid("10.0.0.0/"))", "false"},
      {R"(x = net.cidr_is_valid("2001:db8::/129"))", "false"},
  });
}

TEST_F(ValuesTest, NetCIDRMerge) {
  RunTable({
      {R"(x = net.cidr_merge(["192.0.128.0/24", "192.0.129.0/24"]))", R"({"192.0.128.0/23"})"},
      {R"(x = net.cidr_merge(["10.0.0.0/8", "10.1.0.0/16"]))", R"({"10.0.0.0/8"})"},
      {R"(x = net.cidr_merge(["10.0.0.0/8", "10.0.0.0/8"]))", R"({"10.0.0.0/8"})"},
      {R"(x = net.cidr_merge(["10.0.0.1/32", "10.0.0.2/32"]))", R"({"10.0.0.1/32", "10.0.0.2/32"})"},
      {R"(x = net.cidr_merge(["10.0.0.0/32", "10.0.0.1/32", "10.0.0.2/32"]))", R"({"10.0.0.0/31", "10.0.0.2/32"})"},
      {R"(x = net.cidr_merge(["10.1.2.3", "10.0.0.0/8"]))", R"({"10.0.0.0/8"})"},
      {R"(x = net.cidr_merge(["2001:db8::1"]))", nullptr, kBuiltin,
       "net.cidr_merge: IPv6 invalid: needs prefix length"},
      {R"(x = net.cidr_merge(["2001:db8::1/128"]))", R"({"2001:db8::1/128"})"},
      {R"(x = net.cidr_merge(["::/0", "10.0.0.0/8"]))", R"({"::/0"})"},
      {R"(x = net.cidr_merge(["::ffff:10.0.0.0/104"]))", R"({"10.0.0.0/8"})"},
      {R"(x = net.cidr_merge(["::ffff:10.0.0.0/104", "10.0.0.0/8"]))", R"({"10.0.0.0/8"})"},
      {R"(x = net.cidr_merge(["::2/128", "::3/128"]))", R"({"::2/127"})"},
      {R"(x = net.cidr_merge([]))", "set()"},
      {R"(x = net.cidr_merge(set()))", "set()"},
      {R"(x = net.cidr_merge({"10.0.1.0/24", "10.0.0.0/24"}))", R"({"10.0.0.0/23"})"},
      {R"(x = net.cidr_merge(["10.0.0.0/24", "10.0.2.0/24", "10.0.1.0/24", "10.0.3.0/24", "10.0.4.0/24"]))",
       R"({"10.0.0.0/22", "10.0.4.0/24"})"},
      {R"(x = net.cidr_merge(["10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/32"]))",
       R"({"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/32"})"},
      {R"(x = net.cidr_merge(["0.0.0.0/1", "128.0.0.0/1"]))", R"({"0.0.0.0/0"})"},
      {R"(x = net.cidr_merge(["2001:db8::/33", "2001:db8:8000::/33"]))", R"({"2001:db8::/32"})"},
      {R"(x = net.cidr_merge(["10.0.0.0/8", "nope"]))", nullptr, kBuiltin,
       "net.cidr_merge: invalid CIDR address: nope"},
  });
}

// A bare address is one host: merging never widens it to its classful network.
TEST_F(ValuesTest, NetCIDRMergeBareAddressIsHost) {
  RunTable({
      {R"(x = net.cidr_merge(["10.1.2.3"]))", R"({"10.1.2.3/32"})"},
      {R"(x = net.cidr_merge(["192.168.1.7"]))", R"({"192.168.1.7/32"})"},
      {R"(x = net.cidr_merge(["10.1.2.3", "11.0.0.0/8"]))", R"({"10.1.2.3/32", "11.0.0.0/8"})"},
      {R"(x = net.cidr_merge(["10.0.0.2", "10.0.0.3"]))", R"({"10.0.0.2/31"})"},
      {R"(x = net.cidr_merge(["::ffff:10.0.0.2"]))", R"({"10.0.0.2/32"})"},
  });
}

// A merged range that starts in the IPv4-mapped block and runs past it is cut at the block's end.
TEST_F(ValuesTest, NetCIDRMergeAcrossMappedBlockEnd) {
  RunTable({
      {R"(x = net.cidr_merge(["255.255.255.255/32", "::1:0:0:0/128"]))", R"({"255.255.255.255/32", "::1:0:0:0/128"})"},
      {R"(x = net.cidr_merge(["255.255.255.0/24", "::1:0:0:0/127"]))", R"({"255.255.255.0/24", "::1:0:0:0/127"})"},
  });
}

// Operands of a wrong kind give the operand error naming their position, never a crash.
TEST_F(ValuesTest, NetWrongKinds) {
  // The bad values arrive through input. Most of these built-ins report a type error, but
  // net.cidr_merge uses the built-in error code with its own wording, and net.cidr_is_valid
  // answers false. For net.cidr_contains_matches the depth matters: [[5]] has an array element
  // whose first item is not a string and gives the type error, while the 5 used as the whole
  // operand gives an empty set.
  RunTable({
      {"x = net.cidr_contains(input.v, \"10.0.0.1\")", nullptr, kType,
       "net.cidr_contains: operand 1 must be string but got number", R"({"v": 5})"},
      {"x = net.cidr_contains(\"10.0.0.0/8\", input.v)", nullptr, kType,
       "net.cidr_contains: operand 2 must be string but got number", R"({"v": 5})"},
      {"x = net.cidr_overlap(\"10.0.0.0/8\", input.v)", nullptr, kType,
       "net.cidr_overlap: operand 2 must be string but got null", R"({"v": null})"},
      {"x = net.cidr_intersects(input.v, \"10.0.0.0/8\")", nullptr, kType,
       "net.cidr_intersects: operand 1 must be string but got array", R"({"v": ["10.0.0.0/8"]})"},
      {"x = net.cidr_intersects(\"10.0.0.0/8\", input.v)", nullptr, kType,
       "net.cidr_intersects: operand 2 must be string but got number", R"({"v": 5})"},
      {"x = net.cidr_expand(input.v)", nullptr, kType, "net.cidr_expand: operand 1 must be string but got object",
       R"({"v": {}})"},
      {"x = net.cidr_contains_matches([[\"10.0.0.0/8\"]], input.v)", nullptr, kType,
       "net.cidr_contains_matches: operand 2 must be string but got number", R"({"v": [[5]]})"},
      {"x = net.cidr_contains_matches(input.v, \"10.0.0.1\")", nullptr, kType,
       "net.cidr_contains_matches: operand 1 must be string but got boolean", R"({"v": [[true]]})"},
      {"x = net.cidr_contains_matches(input.v, \"10.0.0.1\")", "set()", nullptr, nullptr, R"({"v": 5})"},
      {"x = net.cidr_merge(input.v)", nullptr, kBuiltin, "net.cidr_merge: operand must be an array",
       R"({"v": "10.0.0.0/8"})"},
      {"x = net.cidr_merge(input.v)", nullptr, kBuiltin, "net.cidr_merge: operand must be an array", R"({"v": null})"},
      {"x = net.cidr_merge(input.v)", nullptr, kBuiltin, "net.cidr_merge: element must be string",
       R"({"v": ["10.0.0.0/8", 5]})"},
      {"x = net.cidr_is_valid(input.v)", "false", nullptr, nullptr, R"({"v": 5})"},
  });
}

TEST_F(ValuesTest, SemVerCompare) {
  // A pre-release sorts before its release, and its parts compare one by one: numbers by value, so
  // beta.11 is above beta.2, and numbers below words, so alpha.1 is under alpha.beta. Build
  // metadata is ignored and one leading "v" is allowed. Version numbers go up to
  // 18446744073709551615, the largest unsigned 64-bit value; one more makes the text invalid. With
  // two bad operands the first is reported.
  RunTable({
      {R"(x = semver.compare("1.0.0", "2.0.0"))", "-1"},
      {R"(x = semver.compare("1.0.0-alpha", "1.0.0"))", "-1"},
      {R"(x = semver.compare("1.0.0-alpha.1", "1.0.0-alpha.beta"))", "-1"},
      {R"(x = semver.compare("1.0.0+build1", "1.0.0+build2"))", "0"},
      {R"(x = semver.compare("v1.2.3", "1.2.3"))", "0"},
      {R"(x = semver.compare("1.0.0-12345678901234567899", "1.0.0-12345678901234567898"))", "1"},
      {R"(x = semver.compare("1.2", "1.0.0"))", nullptr, kBuiltin,
       R"(semver.compare: operand 1: string "1.2" is not a valid SemVer)"},
      {R"(x = semver.compare("1.0.0", "1.0.0.0"))", nullptr, kBuiltin,
       R"(semver.compare: operand 2: string "1.0.0.0" is not a valid SemVer)"},
      {R"(x = semver.compare("x", "y"))", nullptr, kBuiltin,
       R"(semver.compare: operand 1: string "x" is not a valid SemVer)"},
      {R"(x = semver.compare("2.0.0", "1.9.9"))", "1"},
      {R"(x = semver.compare("1.10.0", "1.9.0"))", "1"},
      {R"(x = semver.compare("1.0.0-alpha", "1.0.0-alpha.1"))", "-1"},
      {R"(x = semver.compare("1.0.0-beta.11", "1.0.0-beta.2"))", "1"},
      {R"(x = semver.compare("1.0.0-rc.1", "1.0.0-beta.11"))", "1"},
      {R"(x = semver.compare("1.0.0-1", "1.0.0-a"))", "-1"},
      {R"(x = semver.compare("1.0.0-alpha-x", "1.0.0-alpha"))", "1"},
      {R"(x = semver.compare("18446744073709551615.0.0", "18446744073709551614.0.0"))", "1"},
      {R"(x = semver.compare("18446744073709551616.0.0", "1.0.0"))", nullptr, kBuiltin,
       R"(semver.compare: operand 1: string "18446744073709551616.0.0" is not a valid SemVer)"},
  });
}

TEST_F(ValuesTest, SemVerIsValid) {
  // Leading zeros are refused in plain numbers, both in "01.2.3" and in the pre-release "01", but
  // allowed in mixed parts such as "0a" and "00x". Empty parts after "-", "+" or between dots are
  // invalid. A value of another kind gives false, not a type error.
  RunTable({
      {R"(x = semver.is_valid("1.2.3"))", "true"},
      {R"(x = semver.is_valid("v1.2.3"))", "true"},
      {R"(x = semver.is_valid("01.2.3"))", "false"},
      {R"(x = semver.is_valid("1.2.3-01"))", "false"},
      {R"(x = semver.is_valid("1.2"))", "false"},
      {R"(x = semver.is_valid(1))", "false"},
      {R"(x = semver.is_valid(null))", "false"},
      {R"(x = semver.is_valid("1.2.3-rc.1+build.5"))", "true"},
      {R"(x = semver.is_valid("1.2.3-0a.00x"))", "true"},
      {R"(x = semver.is_valid("1.2.3+"))", "false"},
      {R"(x = semver.is_valid("1.2.3-"))", "false"},
      {R"(x = semver.is_valid("1.2.3-a..b"))", "false"},
      {R"(x = semver.is_valid("1.2.3+a_b"))", "false"},
      {R"(x = semver.is_valid("1.-2.3"))", "false"},
      {R"(x = semver.is_valid("vv1.2.3"))", "false"},
      {R"(x = semver.is_valid(""))", "false"},
  });
}

TEST_F(ValuesTest, SemVerWrongKinds) {
  // Operand 1 is checked before operand 2, so the row that passes the same array twice names
  // operand 1.
  RunTable({
      {"x = semver.compare(input.v, \"1.0.0\")", nullptr, kType,
       "semver.compare: operand 1 must be string but got number", R"({"v": 1})"},
      {"x = semver.compare(\"1.0.0\", input.v)", nullptr, kType,
       "semver.compare: operand 2 must be string but got null", R"({"v": null})"},
      {"x = semver.compare(input.v, input.v)", nullptr, kType, "semver.compare: operand 1 must be string but got array",
       R"({"v": []})"},
      {"x = semver.is_valid(input.v)", "false", nullptr, nullptr, R"({"v": {"a": 1}})"},
  });
}

TEST_F(ValuesTest, UUIDParse) {
  // The version 1 and version 2 samples differ in their first group. Version 2 holds the id there,
  // 0x3e8 = 1000, in place of 0x6ba7b810 = 1806153744, so its time is 1806152744 intervals of 100
  // ns, or 180615274400 ns, earlier. Its byte 0x01 before the node gives the domain "Group". Texts
  // of a wrong length, with a wrong separator, digit or prefix, are undefined instead of an error.
  RunTable({
      {R"(x = uuid.parse("f47ac10b-58cc-4372-a567-0e02b2c3d479"))", R"({"version": 4, "variant": "RFC4122"})"},
      {R"(x = uuid.parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"))",
       R"({"version": 1, "variant": "RFC4122", "time": 886630433151182400, "nodeid": "00-c0-4f-d4-30-c8",
           "macvariables": "global:unicast", "clocksequence": 180})"},
      {R"(x = uuid.parse("000003e8-9dad-21d1-8101-00c04fd430c8"))",
       R"({"version": 2, "variant": "RFC4122", "time": 886630252535908000, "nodeid": "00-c0-4f-d4-30-c8",
           "macvariables": "global:unicast", "clocksequence": 257, "id": 1000, "domain": "Group"})"},
      {R"(x = uuid.parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"))",
       R"({"version": 1, "variant": "RFC4122", "time": 886630433151182400, "nodeid": "00-c0-4f-d4-30-c8",
           "macvariables": "global:unicast", "clocksequence": 180})"},
      {R"(x = uuid.parse("6ba7b8109dad11d180b400c04fd430c8") == uuid.parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"))",
       "true"},
      {R"(x = uuid.parse("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}") == uuid.parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"))",
       "true"},
      {R"(x = uuid.parse("URN:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8") == uuid.parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"))",
       "true"},
      {R"(x = uuid.parse("6ba7b810-9dad-11d1-80b4-00c04fd430c"))", "undefined"},
      {R"(x = uuid.parse("6ba7b810x9dad-11d1-80b4-00c04fd430c8"))", "undefined"},
      {R"(x = uuid.parse("6ba7b810-9dad-11d1-80b4-00c04fd430cg"))", "undefined"},
      {R"(x = uuid.parse("urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8"))", "undefined"},
      {R"(x = uuid.parse(""))", "undefined"},
      // Variants, MAC address kinds and domains.
      {R"(x = uuid.parse("00000000-0000-4000-c000-000000000000").variant)", R"("Microsoft")"},
      {R"(x = uuid.parse("00000000-0000-4000-e000-000000000000").variant)", R"("Future")"},
      {R"(x = uuid.parse("00000000-0000-4000-7000-000000000000").variant)", R"("Reserved")"},
      {R"(x = uuid.parse("00000000-0000-1000-8000-030000000000").macvariables)", R"("local:multicast")"},
      {R"(x = uuid.parse("00000000-0000-1000-8000-010000000000").macvariables)", R"("global:multicast")"},
      {R"(x = uuid.parse("00000000-0000-1000-8000-020000000000").macvariables)", R"("local:unicast")"},
      {R"(x = uuid.parse("00000000-0000-2000-8002-000000000000").domain)", R"("Org")"},
      {R"(x = uuid.parse("00000000-0000-2000-8000-000000000000").domain)", R"("Person")"},
      {R"(x = uuid.parse("00000000-0000-2000-8007-000000000000").domain)", R"("Domain7")"},
      {R"(x = uuid.parse("ffffffff-ffff-2fff-8000-000000000000").id)", "4294967295"},
      // The extreme times stay exact beyond 64-bit nanoseconds.
      {R"(x = uuid.parse("ffffffff-ffff-1fff-8000-000000000000").time)", "103072857660684697500"},
      {R"(x = uuid.parse("00000000-0000-1000-8000-000000000000").time)", "-12219292800000000000"},
  });
}

TEST_F(ValuesTest, UUIDRFC4122) {
  // Both calls sit in one query, because the promise of equal results holds within a query alone.
  std::string same = Eval(R"(a := uuid.rfc4122("a"); b := uuid.rfc4122("a"); x = [a, b])");
  // The result text is parsed back into a term so that the two elements can be compared as strings
  // without the array around them.
  auto arr = ast::ParseTerm(same);
  ASSERT_TRUE(arr.has_value()) << same;
  const auto* a = (*arr)->get()->As<ast::Array>();
  ASSERT_NE(a, nullptr) << same;
  ASSERT_EQ(a->Len(), 2u);
  EXPECT_EQ(a->Elem(0)->String(), a->Elem(1)->String());
  std::string text(a->Elem(0)->get()->As<ast::StringValue>()->text());
  ASSERT_EQ(text.size(), 36u) << text;
  // Character 14 is the version digit. Character 19 starts the variant byte, whose top bits 10
  // leave the four digits 8, 9, a and b.
  EXPECT_EQ(text[14], '4') << text;
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-') << text;
    } else {
      EXPECT_NE(std::string("0123456789abcdef").find(text[i]), std::string::npos) << text;
    }
  }
  // Distinct operands must not share a cache entry, even within one query.
  EXPECT_EQ(Eval(R"(a := uuid.rfc4122("a"); b := uuid.rfc4122("b"); x = a == b)"), "false");
  // Keys that are distinct values but print alike in other forms still differ.
  EXPECT_EQ(Eval(R"(a := uuid.rfc4122("1"); b := uuid.rfc4122(input.n); x = a == b)", nullptr, R"({"n": 1})"), "false");
  // A new query gets a new UUID for the same key.
  std::string first = Eval(R"(x = uuid.rfc4122("a"))");
  std::string second = Eval(R"(x = uuid.rfc4122("a"))");
  // The two evaluations share no cache, so equality here would mean that an entry or a random
  // state had carried over from one query to the next.
  EXPECT_NE(first, second);
  // The generated text parses back as version 4 of the RFC 4122 variant.
  EXPECT_EQ(Eval(R"(x = uuid.parse(uuid.rfc4122("k")))"), R"({"variant": "RFC4122", "version": 4})");
}

TEST_F(ValuesTest, UUIDWrongKinds) {
  // uuid.parse insists on a string, whereas uuid.rfc4122 takes a value of any kind as its key. The
  // object row therefore succeeds, and count returns the 36 characters of the generated text.
  RunTable({
      {"x = uuid.parse(input.v)", nullptr, kType, "uuid.parse: operand 1 must be string but got number", R"({"v": 5})"},
      {"x = uuid.parse(input.v)", nullptr, kType, "uuid.parse: operand 1 must be string but got set",
       R"({"v": set()})"},
      {"x = count(uuid.rfc4122(input.v))", "36", nullptr, nullptr, R"({"v": {"any": ["value"]}})"},
  });
}

TEST_F(ValuesTest, UnitsParse) {
  // Case matters for "m" alone: "1m" is a thousandth and "1M" a million, while "k" and "K" agree
  // and "mi" equals "Mi". An "e" followed by digits is an exponent, but a final "E" is the unit
  // 10^18. Whole results print as integers and others with ten decimals. "1000000000000m" ends in
  // .0000000208 because the factor 0.001 is a binary double, slightly above a thousandth. Spaces
  // are reported before a too large exponent, as the row " 1e1234567" shows.
  RunTable({
      {R"(x = units.parse("1K"))", "1000"},
      {R"(x = units.parse("1k"))", "1000"},
      {R"(x = units.parse("1M"))", "1000000"},
      {R"(x = units.parse("1m"))", "0.0010000000"},
      {R"(x = units.parse("1000m"))", "1.0000000000"},
      {R"(x = units.parse("1Mi"))", "1048576"},
      {R"(x = units.parse("1mi"))", "1048576"},
      {R"(x = units.parse("1MI"))", "1048576"},
      {R"(x = units.parse("1.5"))", "1.5000000000"},
      {R"(x = units.parse("10"))", "10"},
      {R"(x = units.parse("1e3"))", "1000"},
      {R"(x = units.parse("1E"))", "1000000000000000000"},
      {R"(x = units.parse("1KB"))", nullptr, kBuiltin, "units.parse: units.parse: unit Kb not recognized"},
      {R"(x = units.parse("1000000000000m"))", "1000000000.0000000208"},
      {R"(x = units.parse("-1e-11"))", "-0.0000000000"},
      {R"(x = units.parse("\"10G\""))", "10000000000"},
      {R"(x = units.parse(""))", nullptr, kBuiltin, "units.parse: units.parse: no amount provided"},
      {R"(x = units.parse("KB"))", nullptr, kBuiltin, "units.parse: units.parse: no amount provided"},
      {R"(x = units.parse("1e1234567"))", nullptr, kBuiltin, "units.parse: units.parse: exponent too large"},
      {R"(x = units.parse("1e+"))", nullptr, kBuiltin, "units.parse: units.parse: could not parse amount to a number"},
      {R"(x = units.parse("1-2"))", nullptr, kBuiltin, "units.parse: units.parse: could not parse amount to a number"},
      {R"(x = units.parse("1\tK"))", nullptr, kBuiltin, "units.parse: units.parse: unit \tk not recognized"},
      {R"(x = units.parse("1 K"))", nullptr, kBuiltin,
       "units.parse: units.parse: spaces not allowed in resource strings"},
      {R"(x = units.parse(" 1e1234567"))", nullptr, kBuiltin,
       "units.parse: units.parse: spaces not allowed in resource strings"},
      {R"(x = units.parse("1e1234567K"))", nullptr, kBuiltin, "units.parse: units.parse: exponent too large"},
      {R"(x = units.parse("1.2.3"))", nullptr, kBuiltin,
       "units.parse: units.parse: could not parse amount to a number"},
      {R"(x = units.parse("0.25Ki"))", "256"},
      {R"(x = units.parse(".5k"))", "500"},
      {R"(x = units.parse("1.23456789015"))", "1.2345678902"},
      {R"(x = units.parse("-2.5e-10"))", "-0.0000000003"},
      {R"(x = units.parse("1e-999999"))", "0.0000000000"},
  });
}

TEST_F(ValuesTest, UnitsParseBytes) {
  // Results are whole bytes with the fraction cut off, so "0.3" and "-0.5" both give 0 and "1.5Ki"
  // gives 1536. An exponent and a unit may be combined: "1e3kb" is 1000 * 1000. The 21-digit
  // amount ends in 904 instead of 901, the nearest multiple of 8, which is the step that 64
  // significant bits leave at that size. The trailing "b" is optional, but a second one makes the
  // unit unknown.
  RunTable({
      {R"(x = units.parse_bytes("10KB"))", "10000"},
      {R"(x = units.parse_bytes("10kb"))", "10000"},
      {R"(x = units.parse_bytes("10Kb"))", "10000"},
      {R"(x = units.parse_bytes("1KiB"))", "1024"},
      {R"(x = units.parse_bytes("1.5Ki"))", "1536"},
      {R"(x = units.parse_bytes("0.3"))", "0"},
      {R"(x = units.parse_bytes("-1k"))", "-1000"},
      {R"(x = units.parse_bytes("1e3kb"))", "1000000"},
      {R"(x = units.parse_bytes("1e"))", "1000000000000000000"},
      {R"(x = units.parse_bytes("123456789012345678901"))", "123456789012345678904"},
      {R"(x = units.parse_bytes("99999999999999999999k"))", "100000000000000000000000"},
      {R"(x = units.parse_bytes("\"10G\""))", "10000000000"},
      {R"(x = units.parse_bytes("2GiB"))", "2147483648"},
      {R"(x = units.parse_bytes("1EiB"))", "1152921504606846976"},
      {R"(x = units.parse_bytes(""))", nullptr, kBuiltin,
       "units.parse_bytes: units.parse_bytes: no byte amount provided"},
      {R"(x = units.parse_bytes("KB"))", nullptr, kBuiltin,
       "units.parse_bytes: units.parse_bytes: no byte amount provided"},
      {R"(x = units.parse_bytes("1e1234567"))", nullptr, kBuiltin,
       "units.parse_bytes: units.parse_bytes: exponent too large"},
      {R"(x = units.parse_bytes("1e+"))", nullptr, kBuiltin,
       "units.parse_bytes: units.parse_bytes: could not parse byte amount to a number"},
      {R"(x = units.parse_bytes("1-2"))", nullptr, kBuiltin,
       "units.parse_bytes: units.parse_bytes: could not parse byte amount to a number"},
      {R"(x = units.parse_bytes("1\tKB"))", nullptr, kBuiltin,
       "units.parse_bytes: units.parse_bytes: byte unit \tkb not recognized"},
      {R"(x = units.parse_bytes("1 KB"))", nullptr, kBuiltin,
       "units.parse_bytes: units.parse_bytes: spaces not allowed in resource strings"},
      {R"(x = units.parse_bytes("1KBB"))", nullptr, kBuiltin,
       "units.parse_bytes: units.parse_bytes: byte unit kbb not recognized"},
      {R"(x = units.parse_bytes("0"))", "0"},
      {R"(x = units.parse_bytes("-0.5"))", "0"},
  });
}

TEST_F(ValuesTest, UnitsWrongKinds) {
  // A wrong kind is rejected before any parsing, so the built-in's name appears once in the
  // message, not twice as in the parse errors of the tables above.
  RunTable({
      {"x = units.parse(input.v)", nullptr, kType, "units.parse: operand 1 must be string but got number",
       R"({"v": 5})"},
      {"x = units.parse_bytes(input.v)", nullptr, kType, "units.parse_bytes: operand 1 must be string but got array",
       R"({"v": []})"},
  });
}

TEST_F(ValuesTest, ParseDurationNs) {
  // The expected messages are built as named strings because the table takes plain character
  // pointers. They have to stay alive until RunTable returns.
  constexpr const char* kP = "time.parse_duration_ns: ";
  std::string e1 = std::string(kP) + R"(time: invalid duration "")";
  std::string e2 = std::string(kP) + R"(time: unknown unit "x" in duration "1x")";
  std::string e3 = std::string(kP) + R"(time: missing unit in duration "5")";
  std::string e4 = std::string(kP) + R"(time: invalid duration "1day")";
  std::string e5 = std::string(kP) + R"(time: unknown unit "x" in duration "1d1x")";
  std::string e6 = std::string(kP) + R"(time: invalid duration "1.2.3d")";
  std::string e7 = std::string(kP) + R"(time: invalid duration "300y")";
  std::string e8 = std::string(kP) + R"(time: invalid duration "1d 2h")";
  std::string e9 = std::string(kP) + R"(time: invalid duration ".d")";
  std::string e10 = std::string(kP) + R"(time: invalid duration "106752d")";
  std::string e11 = std::string(kP) + R"(time: invalid duration "293y")";
  std::string e12 = std::string(kP) + R"(time: invalid duration "15251w")";
  std::string e13 = std::string(kP) + "time: invalid duration \"1d1\u03bcs\"";
  std::string e14 = std::string(kP) + R"(time: unknown unit "D" in duration "1D")";
  std::string e15 = std::string(kP) + R"(time: invalid duration "1d-1h")";
  std::string e16 = std::string(kP) + R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")";
  std::string e17 = std::string(kP) + R"(time: invalid duration "9223372036854775808ns")";
  // The raw literal is deliberate here: the message shows the unit's two UTF-8 bytes as visible
  // backslash escapes, not as the letter.
  std::string e18 = std::string(kP) + R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")";
  RunTable({
      {R"(x = time.parse_duration_ns("0.1d"))", "8640000000000"},
      {R"(x = time.parse_duration_ns("1d"))", "86400000000000"},
      {R"(x = time.parse_duration_ns("1w"))", "604800000000000"},
      {R"(x = time.parse_duration_ns("1y"))", "31536000000000000"},
      {R"(x = time.parse_duration_ns("-1d"))", "-86400000000000"},
      {R"(x = time.parse_duration_ns("+1d"))", "86400000000000"},
      {R"(x = time.parse_duration_ns("1d12h"))", "129600000000000"},
      {R"(x = time.parse_duration_ns("12h1d"))", "129600000000000"},
      {R"(x = time.parse_duration_ns("1d1d"))", "172800000000000"},
      {R"(x = time.parse_duration_ns("1.5d"))", "129600000000000"},
      {R"(x = time.parse_duration_ns(".5d"))", "43200000000000"},
      {R"(x = time.parse_duration_ns("1.d"))", "86400000000000"},
      {R"(x = time.parse_duration_ns(".d"))", nullptr, kBuiltin, e9.c_str()},
      {R"(x = time.parse_duration_ns("106751d"))", "9223286400000000000"},
      {R"(x = time.parse_duration_ns("106752d"))", nullptr, kBuiltin, e10.c_str()},
      {R"(x = time.parse_duration_ns("292y"))", "9208512000000000000"},
      {R"(x = time.parse_duration_ns("293y"))", nullptr, kBuiltin, e11.c_str()},
      {R"(x = time.parse_duration_ns("15250w"))", "9223200000000000000"},
      {R"(x = time.parse_duration_ns("15251w"))", nullptr, kBuiltin, e12.c_str()},
      {"x = time.parse_duration_ns(\"1d1\u03bcs\")", nullptr, kBuiltin, e13.c_str()},
      {"x = time.parse_duration_ns(\"1\u03bcs\")", "1000"},
      {"x = time.parse_duration_ns(\"1d1\u00b5s\")", "86400000001000"},
      {R"(x = time.parse_duration_ns("1D"))", nullptr, kBuiltin, e14.c_str()},
      {R"(x = time.parse_duration_ns("1d-1h"))", nullptr, kBuiltin, e15.c_str()},
      {R"(x = time.parse_duration_ns("0"))", "0"},
      {R"(x = time.parse_duration_ns("-0"))", "0"},
      {R"(x = time.parse_duration_ns("0d"))", "0"},
      {R"(x = time.parse_duration_ns("1ms1d"))", "86400001000000"},
      {R"(x = time.parse_duration_ns("1h30m"))", "5400000000000"},
      {R"(x = time.parse_duration_ns("1.5h"))", "5400000000000"},
      {R"(x = time.parse_duration_ns("-9223372036854775808ns"))", "-9223372036854775808"},
      {R"(x = time.parse_duration_ns("9223372036854775807ns"))", "9223372036854775807"},
      {R"(x = time.parse_duration_ns("9223372036854775808ns"))", nullptr, kBuiltin, e17.c_str()},
      {R"(x = time.parse_duration_ns("9223372036854775808ns9223372036854775808ns"))", nullptr, kBuiltin, e16.c_str()},
      {R"(x = time.parse_duration_ns(""))", nullptr, kBuiltin, e1.c_str()},
      {R"(x = time.parse_duration_ns("1x"))", nullptr, kBuiltin, e2.c_str()},
      {R"(x = time.parse_duration_ns("5"))", nullptr, kBuiltin, e3.c_str()},
      {R"(x = time.parse_duration_ns("1day"))", nullptr, kBuiltin, e4.c_str()},
      {R"(x = time.parse_duration_ns("1d1x"))", nullptr, kBuiltin, e5.c_str()},
      {R"(x = time.parse_duration_ns("1.2.3d"))", nullptr, kBuiltin, e6.c_str()},
      {R"(x = time.parse_duration_ns("300y"))", nullptr, kBuiltin, e7.c_str()},
      {R"(x = time.parse_duration_ns("1d 2h"))", nullptr, kBuiltin, e8.c_str()},
      {"x = time.parse_duration_ns(\"1\u00e9\")", nullptr, kBuiltin, e18.c_str()},
  });
  // Operands of a wrong kind never reach the duration parser, so these messages lack its "time:"
  // prefix.
  RunTable({
      {"x = time.parse_duration_ns(input.v)", nullptr, kType,
       "time.parse_duration_ns: operand 1 must be string but got number", R"({"v": 5})"},
      {"x = time.parse_duration_ns(input.v)", nullptr, kType,
       "time.parse_duration_ns: operand 1 must be string but got null", R"({"v": null})"},
  });
}

TEST_F(ValuesTest, TimeParse) {
  // Results are signed 64-bit nanoseconds, and the two boundary instants are each paired with one
  // a single nanosecond outside. An offset is subtracted: 14:05:09.5 at +01:00 is 13:05:09.5 UTC.
  // The layout may be a constant's name or a pattern written with the reference time, where "002"
  // is the day of the year, so day 060 of 2021 is 1 March. Names are matched by exact case:
  // "rfc3339" is read as a pattern whose 3 means the hour, and 33 is out of range.
  RunTable({
      {R"(x = time.parse_rfc3339_ns("1970-01-01T00:00:00Z"))", "0"},
      {R"(x = time.parse_rfc3339_ns("2021-03-01T14:05:09.5+01:00"))", "1614603909500000000"},
      {R"(x = time.parse_rfc3339_ns("1677-09-21T00:12:43.145224192Z"))", "-9223372036854775808"},
      {R"(x = time.parse_rfc3339_ns("2262-04-11T23:47:16.854775807Z"))", "9223372036854775807"},
      {R"(x = time.parse_rfc3339_ns("2262-04-11T23:47:16.854775808Z"))", nullptr, kBuiltin,
       "time.parse_rfc3339_ns: time outside of valid range"},
      {R"(x = time.parse_rfc3339_ns("1677-09-21T00:12:43.145224191Z"))", nullptr, kBuiltin,
       "time.parse_rfc3339_ns: time outside of valid range"},
      {R"(x = time.parse_rfc3339_ns("2021-02-30T00:00:00Z"))", nullptr, kBuiltin,
       R"(time.parse_rfc3339_ns: parsing time "2021-02-30T00:00:00Z": day out of range)"},
      {R"(x = time.parse_rfc3339_ns("2021-03-01 14:05:09Z"))", nullptr, kBuiltin,
       R"(time.parse_rfc3339_ns: parsing time "2021-03-01 14:05:09Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 14:05:09Z" as "T")"},
      {R"(x = time.parse_rfc3339_ns("2021-03-01T14:05:09Zjunk"))", nullptr, kBuiltin,
       R"(time.parse_rfc3339_ns: parsing time "2021-03-01T14:05:09Zjunk": extra text: "junk")"},
      {R"(x = time.parse_ns("RFC822", "01 Mar 21 14:05 UTC"))", "1614607500000000000"},
      {R"(x = time.parse_ns("RFC1123Z", "Mon, 01 Mar 2021 14:05:09 -0500"))", "1614625509000000000"},
      {R"(x = time.parse_ns("2006-01-02", "2021-03-01"))", "1614556800000000000"},
      {R"(x = time.parse_ns("Jan _2 3:04PM 2006", "Mar  1 2:05PM 2021"))", "1614607500000000000"},
      {R"(x = time.parse_ns("2006 002", "2021 060"))", "1614556800000000000"},
      {R"(x = time.parse_ns("rfc3339", "rfc3339"))", nullptr, kBuiltin,
       R"(time.parse_ns: parsing time "rfc3339": hour out of range)"},
      {R"(x = time.parse_ns("2006-01-02", input))", nullptr, kType,
       "time.parse_ns: operand 2 must be string but got number", "1"},
  });
}

TEST_F(ValuesTest, TimeFormatAndFields) {
  // The operand is a number, or an array with an optional zone and layout, where empty strings
  // mean the defaults. The instants 4102444800 s and 4118083200 s are 1 January and 1 July 2100,
  // checking that daylight rules still apply far in the future. Timestamps must be whole and fit
  // 64 bits: 1e18 passes, while 1.5 and 1e19 share one error. One nanosecond before the epoch is
  // 23:59:59 on 31 December 1969, so division must round down, not towards zero.
  RunTable({
      {R"(x = time.format(0))", R"("1970-01-01T00:00:00Z")"},
      {R"(x = time.format([0, "", ""]))", R"("1970-01-01T00:00:00Z")"},
      {R"(x = time.format([1614607509500000000, "UTC", "ANSIC"]))", R"("Mon Mar  1 14:05:09 2021")"},
      {R"(x = time.format([1614607509500000000, "UTC", "RFC850"]))", R"("Monday, 01-Mar-21 14:05:09 UTC")"},
      {R"(x = time.format([1614607509500000000, "UTC", "RubyDate"]))", R"("Mon Mar 01 14:05:09 +0000 2021")"},
      {R"(x = time.format([1614607509500000000, "UTC", "RFC3339Nano"]))", R"("2021-03-01T14:05:09.5Z")"},
      {R"(x = time.format([1614607509500000000, "America/New_York", "RFC1123"]))",
       R"("Mon, 01 Mar 2021 09:05:09 EST")"},
      {R"(x = time.format([1625148309000000000, "America/New_York", "2006-01-02 15:04:05 MST -07:00"]))",
       R"("2021-07-01 10:05:09 EDT -04:00")"},
      {R"(x = time.format([4102444800000000000, "America/New_York", "Z07:00 MST"]))", R"("-05:00 EST")"},
      {R"(x = time.format([4118083200000000000, "America/New_York", "Z07:00 MST"]))", R"("-04:00 EDT")"},
      {R"(x = time.format([1614607509000000000, "Asia/Kolkata", "3:04:05 pm .000 Z0700"]))",
       R"("7:35:09 pm .000 +0530")"},
      {R"(x = time.format([0, "Nowhere/City"]))", nullptr, kBuiltin, "time.format: unknown time zone Nowhere/City"},
      {R"(x = time.format([0, "../../etc/passwd"]))", nullptr, kBuiltin, "time.format: time: invalid location name"},
      {R"(x = time.format(input))", nullptr, kBuiltin, "time.format: timestamp too big", "1.5"},
      {R"(x = time.format(input))", nullptr, kBuiltin, "time.format: timestamp too big", "1e19"},
      {R"(x = time.format(input))", R"("2001-09-09T01:46:40Z")", nullptr, nullptr, "1e18"},
      {R"(x = time.weekday(0))", R"("Thursday")"},
      {R"(x = time.weekday(input))", R"("Thursday")", nullptr, nullptr, R"([0, "UTC", "x", 5])"},
      {R"(x = time.date(input))", "[1970, 1, 1]", nullptr, nullptr, "[0]"},
      {R"(x = time.date(-1))", "[1969, 12, 31]"},
      {R"(x = time.clock(-1))", "[23, 59, 59]"},
      {R"(x = time.date(input))", nullptr, kType, "time.date: operand 1 must be string but got number",
       R"([0, "UTC", 5])"},
      {R"(x = time.date(input))", nullptr, kType,
       "time.date: operand 1 must be either number (ns) or [number (ns), string (tz)] but got string", R"("x")"},
      {R"(x = time.date(input))", nullptr, kType,
       "time.date: operand 1 must be either number (ns) or [number (ns), string (tz)] but got array", "[]"},
  });
}

TEST_F(ValuesTest, TimeAddDateAndDiff) {
  // Produces the text of a parse call, so the timestamps are computed inside the evaluated query
  // and the expectations stay readable as dates.
  auto ns = [](const char* rfc) { return std::string("time.parse_rfc3339_ns(\"") + rfc + "\")"; };
  auto eval = [&](const std::string& q) { return Eval(q.c_str()); };
  // A day that the target month lacks rolls forward: 31 October plus one month is 31 November,
  // hence 1 December.
  EXPECT_EQ(eval("x = time.format(time.add_date(" + ns("2021-10-31T10:00:00Z") + ", 0, 1, 0))"),
            R"("2021-12-01T10:00:00Z")");
  // The same rule applies to years: 29 February 2021 does not exist and becomes 1 March.
  EXPECT_EQ(eval("x = time.format(time.add_date(" + ns("2020-02-29T00:00:00Z") + ", 1, 0, 0))"),
            R"("2021-03-01T00:00:00Z")");
  EXPECT_EQ(eval("x = time.format(time.add_date(" + ns("2021-03-01T00:00:00Z") + ", 0, 0, -1))"),
            R"("2021-02-28T00:00:00Z")");
  // Going back 13 months crosses a year boundary, from January 2021 to December 2019, which has a
  // 31st, so nothing rolls over.
  EXPECT_EQ(eval("x = time.format(time.add_date(" + ns("2021-01-31T00:00:00Z") + ", 0, -13, 0))"),
            R"("2019-12-31T00:00:00Z")");
  // Wall-clock arithmetic in the operand's zone keeps the local hour across a daylight change.
  EXPECT_EQ(Eval(R"(x = time.format([time.add_date(input, 0, 0, 1), "America/New_York"]))", nullptr,
                 R"([1615654800000000000, "America/New_York"])"),
            R"("2021-03-14T12:00:00-04:00")");
  // Year 2270 is past 2262, the last year that 64-bit nanoseconds reach.
  EXPECT_EQ(eval("x = time.add_date(0, 300, 0, 0)"), "eval_builtin_error|time.add_date: time outside of valid range");
  // The largest 64-bit year count must give the same range error and not overflow while it is
  // added to 1970.
  EXPECT_EQ(eval("x = time.add_date(0, 9223372036854775807, 0, 0)"),
            "eval_builtin_error|time.add_date: time outside of valid range");
  // The error names operand 3, the month count, and distinguishes a fractional number from an
  // integer.
  EXPECT_EQ(Eval("x = time.add_date(0, 0, input, 0)", nullptr, "1.5"),
            "eval_type_error|time.add_date: operand 3 must be integer number but got floating-point number");
  // The raw difference is 2 months and -30 days; borrowing January's 31 days makes it 1 month and
  // 1 day.
  EXPECT_EQ(eval("x = time.diff(" + ns("2021-01-31T00:00:00Z") + ", " + ns("2021-03-01T00:00:00Z") + ")"),
            "[0, 1, 1, 0, 0, 0]");
  // Swapping the operands gives the same answer: the difference carries no sign.
  EXPECT_EQ(eval("x = time.diff(" + ns("2021-03-01T00:00:00Z") + ", " + ns("2021-01-31T00:00:00Z") + ")"),
            "[0, 1, 1, 0, 0, 0]");
  // Borrowing runs through several fields: -10 minutes become 50, the hours drop from -2 to -3 and
  // become 21, and the days drop from -14 to -15 and become 16 with the 31 days of May. The months
  // then go from -4 to 8 and the years from 3 to 2.
  EXPECT_EQ(eval("x = time.diff(" + ns("2020-05-17T10:20:30Z") + ", " + ns("2023-02-03T08:10:40Z") + ")"),
            "[2, 8, 16, 21, 50, 10]");
  EXPECT_EQ(eval("x = time.diff(5, 5)"), "[0, 0, 0, 0, 0, 0]");
  // Across the spring change in New York 24 elapsed hours read as one day and one wall-clock hour.
  EXPECT_EQ(eval("x = time.diff([" + ns("2021-03-13T12:00:00-05:00") + ", \"America/New_York\"], " +
                 ns("2021-03-14T12:00:00-05:00") + ")"),
            "[0, 0, 1, 1, 0, 0]");
  // The message names operand 2, so the first operand, a plain 0, was accepted.
  EXPECT_EQ(Eval("x = time.diff(0, input)", nullptr, R"("x")"),
            "eval_type_error|time.diff: operand 2 must be either number (ns) or [number (ns), string (tz)] but got "
            "string");
}

TEST_F(ValuesTest, TimeNowNs) {
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1614607509));
  // The comparison inside the query makes x undefined if the two calls differ, so one expectation
  // checks both the fixed instant and its stability.
  EXPECT_EQ(Eval("a := time.now_ns(); b := time.now_ns(); a == b; x = a", [&](Query& q) { q.WithTime(at); }),
            "1614607509000000000");
  // Without a fixed time the query reads the clock once: a recent instant.
  std::string now = Eval("x = time.now_ns()");
  // Checked first because std::stoll throws on an empty text.
  ASSERT_FALSE(now.empty());
  // The bound is an instant in September 2020, so the check needs just a roughly correct system
  // clock.
  EXPECT_GT(std::stoll(now), 1600000000000000000LL) << now;
}

}  // namespace
}  // namespace pexo::topdown::builtins
