// uri.parse, uri.is_valid and net.lookup_ip_addr through real queries; lookups use names of
// /etc/hosts (localhost) and numeric addresses, so no resolver off this machine is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/testing_os.h"
#include "pexo/ast/capabilities.h"
#include "pexo/topdown/builtins/net_test_util.h"

namespace pexo::topdown::builtins {
namespace {

using testing::Canon;
using testing::EvalQuery;

// Each query runs through the evaluator and its result text is compared with the expected one. The
// number and the control character reach the built-ins through input, and the same input is passed
// to all cases, including those that ignore it.
TEST(URIBuiltins, ParseAndValidity) {
  util::NativeMap m;
  m.Set("n", util::Native::Number("1"));
  // The split between the two URIs with escapes matters below: "/a%20b" reports a decoded
  // raw_path, while "/a%2Fb" must keep its escape because the decoded slash would look like a
  // separator.
  m.Set("ctl", util::Native::String("http://a/\x01"));
  util::Native in = util::Native::Map(std::move(m));
  struct Case {
    std::string query;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"(x = uri.parse("https://user:pw@example.com:8443/a%20b?x=1#f"))",
       R"({"scheme": "https", "hostname": "example.com", "port": "8443", "path": "/a b", "raw_path": "/a b", "raw_query": "x=1", "fragment": "f"})"},
      {R"(x = uri.parse("https://example.com/a%2Fb"))",
       R"({"scheme": "https", "hostname": "example.com", "path": "/a/b", "raw_path": "/a%2Fb"})"},
      {R"(x = uri.parse("http://[2001:db8::1]:80/"))",
       R"({"scheme": "http", "hostname": "2001:db8::1", "port": "80", "path": "/", "raw_path": "/"})"},
      {R"(x = uri.parse("word"))", R"({"path": "word", "raw_path": "word"})"},
      {R"(x = uri.parse(""))", "{}"},
      {R"(x = uri.parse("mailto:ops@example.com"))", R"({"scheme": "mailto"})"},
      {R"(x = uri.parse("HTTP://h/p?q"))",
       R"({"scheme": "http", "hostname": "h", "path": "/p", "raw_path": "/p", "raw_query": "q"})"},
      {R"(x = uri.parse("http://h:x/"))",
       R"(eval_builtin_error|uri.parse: parse "http://h:x/": invalid port ":x" after host)"},
      {R"(x = uri.parse("http://h/%zz"))",
       R"(eval_builtin_error|uri.parse: parse "http://h/%zz": invalid URL escape "%zz")"},
      {R"(x = uri.parse(input.n))", "eval_type_error|uri.parse: operand 1 must be string but got number"},
      {R"(x = uri.is_valid("https://example.com/x"))", "true"},
      {R"(x = uri.is_valid(""))", "false"},
      {R"(x = uri.is_valid(input.ctl))", "false"},
      {R"(x = uri.is_valid(input.n))", "false"},
  };
  for (const Case& c : cases) {
    std::string got = EvalQuery(c.query, &in);
    // Expected errors start with "eval_" and are compared as raw text. Other expectations pass
    // through Canon, so key order and spacing in the table do not matter.
    EXPECT_EQ(got, c.want.find("eval_") == 0 ? c.want : Canon(c.want)) << c.query;
  }
}

TEST(LookupIPAddr, HostsFileNamesAllowListAndCache) {
  // A numeric address comes back as itself, which needs no hosts entry.
  EXPECT_EQ(EvalQuery(R"(x = net.lookup_ip_addr("::1"))"), Canon(R"({"::1"})"));
  auto caps = std::make_shared<ast::Capabilities>(ast::CapabilitiesForThisVersion());
  caps->AllowNet = std::vector<std::string>{"localhost"};
  // The operand is matched whole: "localhost:80" is not the allowed "localhost", and the port is
  // not stripped first.
  EXPECT_EQ(EvalQuery(R"(x = net.lookup_ip_addr("localhost:80"))", nullptr, nullptr, caps),
            "eval_builtin_error|net.lookup_ip_addr: disallowed host: localhost:80");
  // The skip stands after the checks that do not resolve localhost, so those still run on a
  // machine without that name.
  if (!ostrel::testutil::LocalhostResolves()) GTEST_SKIP() << ostrel::testutil::kNoLocalhost;
  // Membership is tested instead of the whole set, because localhost may also resolve to "::1".
  EXPECT_EQ(EvalQuery(R"(x = "127.0.0.1" in net.lookup_ip_addr("localhost"))"), "true");
  EXPECT_EQ(EvalQuery(R"(x = "127.0.0.1" in net.lookup_ip_addr("localhost"))", nullptr, nullptr, caps), "true");
  // Two calls in one query must agree, whether the second is answered by the resolver or by the
  // per-query cache.
  EXPECT_EQ(EvalQuery(R"(a := net.lookup_ip_addr("localhost"); b := net.lookup_ip_addr("localhost"); x = a == b)"),
            "true");
}

}  // namespace
}  // namespace pexo::topdown::builtins
