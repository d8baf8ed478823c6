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

namespace pexo::topdown::builtins {
namespace {

struct Case {
  const char* query;    // binds x
  const char* want;     // the value of x as a term; nullptr when an error is expected
  const char* errCode = nullptr;
  const char* errMsg = nullptr;  // the whole message
  const char* input = nullptr;   // the input document (a term), for operands the type checker cannot see
};

class ValuesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterNetBuiltins(); }

  // The value of x, "undefined", or "<code>|<message>" of the evaluation error.
  static std::string Eval(const char* query, const std::function<void(Query&)>& tweak = nullptr,
                          const char* input = nullptr) {
    auto compiler = ast::NewCompiler();
    compiler->Compile({});
    auto body = ast::ParseBody(query);
    if (!body) return "parse: " + body.error().message();
    auto qc = compiler->QueryCompiler();
    auto compiled = qc->Compile(**body);
    if (!compiled) return "compile: " + compiled.error().message();
    auto store = storage::inmem::NewFromObject(util::Native::EmptyMap());
    ostrel::Context ctx;
    auto txn = store->NewTransaction(ctx);
    Query q(*compiled);
    q.WithCompiler(compiler.get()).WithQueryCompiler(qc.get()).WithStore(store.get()).WithTransaction(txn->get());
    q.WithStrictBuiltinErrors(true);
    if (input != nullptr) {
      auto in = ast::ParseTerm(input);
      if (!in) return "input: " + in.error().message();
      q.WithInput(*in);
    }
    if (tweak) tweak(q);
    auto rs = q.Run(ctx);
    store->Abort(ctx, **txn);
    if (!rs) {
      const Error* e = AsError(rs.error());
      if (e == nullptr) return "plain|" + rs.error().message();
      return e->Code + "|" + e->Msg;
    }
    if (rs->empty()) return "undefined";
    auto it = (*rs)[0].find("x");
    if (it == (*rs)[0].end()) return "no x";
    return it->second->String();
  }

  static void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string got = Eval(c.query, nullptr, c.input);
      if (c.want != nullptr) {
        if (std::string(c.want) == "undefined") {
          EXPECT_EQ(got, "undefined") << c.query;
          continue;
        }
        auto want = ast::ParseTerm(c.want);
        ASSERT_TRUE(want.has_value()) << c.want;
        EXPECT_EQ(got, (*want)->String()) << c.query;
      } else {
        EXPECT_EQ(got, std::string(c.errCode) + "|" + c.errMsg) << c.query;
      }
    }
  }
};

constexpr const char* kType = "eval_type_error";
constexpr const char* kBuiltin = "eval_builtin_error";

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
  RunTable({
      {R"(x = net.cidr_expand("192.168.1.0/30"))",
       R"({"192.168.1.0", "192.168.1.1", "192.168.1.2", "192.168.1.3"})"},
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

// Networks of more than 65536 addresses (a prefix-0 network among them) end with an error at once
// instead of enumerating without bound.
TEST_F(ValuesTest, NetCIDRExpandBounded) {
  RunTable({
      {R"(x = net.cidr_expand("0.0.0.0/0"))", nullptr, kBuiltin,
       "net.cidr_expand: CIDR 0.0.0.0/0 has more than 65536 addresses"},
      {R"(x = net.cidr_expand("::/0"))", nullptr, kBuiltin,
       "net.cidr_expand: CIDR ::/0 has more than 65536 addresses"},
      {R"(x = net.cidr_expand("2001:db8::/64"))", nullptr, kBuiltin,
       "net.cidr_expand: CIDR 2001:db8::/64 has more than 65536 addresses"},
      {R"(x = net.cidr_expand("10.0.0.0/15"))", nullptr, kBuiltin,
       "net.cidr_expand: CIDR 10.0.0.0/15 has more than 65536 addresses"},
  });
}

TEST_F(ValuesTest, NetCIDRExpandCancelled) {
  auto cancel = NewCancel();
  cancel->RequestCancel();
  std::string got = Eval(R"(x = net.cidr_expand("10.0.0.0/30"))", [&](Query& q) { q.WithCancel(cancel); });
  // The evaluator may notice the cancellation before the call; either way it ends with the cancel code.
  EXPECT_EQ(got.substr(0, got.find('|')), "eval_cancel_error") << got;
}

TEST_F(ValuesTest, NetCIDRIsValid) {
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
      {R"(x = net.cidr_merge(["255.255.255.255/32", "::1:0:0:0/128"]))",
       R"({"255.255.255.255/32", "::1:0:0:0/128"})"},
      {R"(x = net.cidr_merge(["255.255.255.0/24", "::1:0:0:0/127"]))", R"({"255.255.255.0/24", "::1:0:0:0/127"})"},
  });
}

// Operands of a wrong kind give the operand error naming their position, never a crash.
TEST_F(ValuesTest, NetWrongKinds) {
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
      {"x = net.cidr_merge(input.v)", nullptr, kBuiltin, "net.cidr_merge: operand must be an array",
       R"({"v": null})"},
      {"x = net.cidr_merge(input.v)", nullptr, kBuiltin, "net.cidr_merge: element must be string",
       R"({"v": ["10.0.0.0/8", 5]})"},
      {"x = net.cidr_is_valid(input.v)", "false", nullptr, nullptr, R"({"v": 5})"},
  });
}

}  // namespace
}  // namespace pexo::topdown::builtins
