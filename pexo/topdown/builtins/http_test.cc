// http.send through real queries against local servers on loopback (plain HTTP, TLS with the
// testdata/x509 chain, a unix socket), and the query's customisation of the HTTP client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "internal/core/text.h"
#include "pexo/topdown/builtins/net_test_util.h"
#include "pexo/topdown/builtins/test_http_server.h"
#include "pexo/topdown/cache/cache.h"

namespace pexo::topdown::builtins {
namespace {

using testing::Canon;
using testing::EvalQuery;
using testing::HTTPResponse;
using testing::SeenRequest;
using testing::TestHTTPServer;

// Formats a time as an HTTP date in UTC, since the text ends in a fixed "GMT": 0 gives "Thu, 01
// Jan 1970 00:00:00 GMT". The routes pass in the current time, or a minute before it, to choose
// the age a cache will compute for the response.
std::string HTTPDate(time_t t) {
  char buf[64];
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Routes by request target.
std::string Route(const SeenRequest& r) {
  // The target carries the query string as well as the path, as the "/p?" route shows, so the
  // exact comparisons below match only requests without a query.
  const std::string& t = r.target;
  if (t == "/json")
    return HTTPResponse(200, "OK", {"Content-Type: application/json; charset=utf-8", "X-A: 1", "X-A: 2"},
                        R"({"n": 1.50})");
  if (t == "/problem")
    return HTTPResponse(400, "Bad Request", {"Content-Type: application/problem+json"}, R"({"e": 1})");
  // The JSON is cut short on purpose: the content type asks for decoding, the text makes it fail.
  if (t == "/bad-json") return HTTPResponse(200, "OK", {"Content-Type: application/json"}, R"({"a": [1, 2)");
  if (t == "/text") return HTTPResponse(200, "OK", {"Content-Type: text/plain"}, "plain");
  if (t == "/yaml") return HTTPResponse(200, "OK", {"Content-Type: application/yaml"}, "a: 1\nb: [x]\n");
  // Sends back what the server received, as JSON, so that a query can check its own request.
  // Headers are looked up under lower-case names, and one that was not sent reads as an empty
  // string.
  if (t == "/echo") {
    std::string ua = r.headers.count("user-agent") ? r.headers.at("user-agent") : "";
    std::string ct = r.headers.count("x-custom") ? r.headers.at("x-custom") : "";
    // The request body goes in as a quoted string, not as nested JSON, so a body of {"a":1,"b":2}
    // comes back as text and the exact bytes can be compared.
    return HTTPResponse(200, "OK", {"Content-Type: application/json"},
                        "{\"method\":\"" + r.method + "\",\"body\":" + ostrel::JSONString(r.body) +
                            ",\"ua\":" + ostrel::JSONString(ua) + ",\"custom\":" + ostrel::JSONString(ct) + "}");
  }
  // The location is relative, so following it needs the address of the request that was
  // redirected.
  if (t == "/moved") return HTTPResponse(301, "Moved Permanently", {"Location: /json"}, "");
  // Names under .invalid never resolve, so no real host can answer if this redirect is followed.
  if (t == "/away") return HTTPResponse(302, "Found", {"Location: http://elsewhere.invalid/json"}, "");
  // Never reaches a final answer: "/loop" has 5 characters and leads to "/loop5", which has 6 and
  // leads to "/loop6", which then redirects to itself.
  if (t.starts_with("/loop")) return HTTPResponse(302, "Found", {"Location: /loop" + std::to_string(t.size())}, "");
  if (t == "/500") return HTTPResponse(500, "Internal Server Error", {}, "oops");
  // Dated now and good for 60 seconds, so a repeat of the request within the same test finds the
  // entry still fresh.
  if (t == "/max-age") {
    return HTTPResponse(
        200, "OK", {"Cache-Control: max-age=60", "Date: " + HTTPDate(time(nullptr)), "Content-Type: application/json"},
        "{\"v\":1}");
  }
  if (t == "/no-store")
    return HTTPResponse(200, "OK", {"Cache-Control: no-store", "Content-Type: application/json"}, "{}");
  // Without a Date the age of the response cannot be worked out, although max-age is present.
  if (t == "/no-date") return HTTPResponse(200, "OK", {"Cache-Control: max-age=60"}, "x");
  if (t == "/etag") {
    // The quotes belong to the entity tag, so they are part of the comparison.
    if (r.headers.count("if-none-match") && r.headers.at("if-none-match") == "\"v1\"") {
      // X-Fresh appears in no other response, so finding it in a result proves that this answer
      // was merged in.
      return HTTPResponse(304, "Not Modified",
                          {"Cache-Control: max-age=60", "Date: " + HTTPDate(time(nullptr)), "X-Fresh: yes"}, "");
    }
    // Stale from the start: Date a minute ago, max-age 1.
    return HTTPResponse(
        200, "OK", {"ETag: \"v1\"", "Cache-Control: max-age=1", "Date: " + HTTPDate(time(nullptr) - 60)}, "etag body");
  }
  // Returns the target itself, which lets a test see how the client rewrote the query string.
  if (t.starts_with("/p?") || t == "/p") return HTTPResponse(200, "OK", {}, t);
  // 200000 bytes lies between the two byte budgets used by the test of this route, 100000 and
  // 10000000.
  if (t == "/large") return HTTPResponse(200, "OK", {"Content-Type: text/plain"}, std::string(200000, 'x'));
  // 1001 nested arrays, one level more than the readers' limit of 1000. Bracketed lists are valid
  // YAML too, so the same text serves both routes.
  if (t == "/deep-json" || t == "/deep-yaml") {
    return HTTPResponse(200, "OK",
                        {t == "/deep-json" ? "Content-Type: application/json" : "Content-Type: application/yaml"},
                        std::string(1001, '[') + std::string(1001, ']'));
  }
  return HTTPResponse(404, "Not Found", {}, "");
}

// GoogleTest builds a new fixture for each test, so each has its own server and request count. A
// test writes its query with $BASE for the server's address and passes it to Eval, which gives
// back the value of x as text, or the error code and message joined by a bar.
class HTTPSendTest : public ::testing::Test {
 protected:
  HTTPSendTest() : server_(Route) {}
  // Replaces each $BASE with the server's address. The search starts again from the beginning
  // after a replacement, so the loop ends only because the address does not itself contain $BASE.
  std::string Q(const std::string& body) {
    std::string q = body;
    for (size_t at; (at = q.find("$BASE")) != std::string::npos;) q.replace(at, 5, server_.base());
    return q;
  }
  // Evaluates the query with the fixture's input. `tweak` adjusts the Query, for instance to
  // attach a cache; `caps` carries an allow list. Both may be left out.
  std::string Eval(const std::string& body, const std::function<void(Query&)>& tweak = nullptr,
                   std::shared_ptr<const ast::Capabilities> caps = nullptr) {
    return EvalQuery(Q(body), &input_, tweak, std::move(caps));
  }
  // Starts from the full capabilities of this version and replaces just the host list, so a
  // refusal can come from the list and not from a missing built-in. An empty vector sets an empty
  // list, which is not the same as having no list.
  static std::shared_ptr<const ast::Capabilities> AllowNet(std::vector<std::string> hosts) {
    auto c = std::make_shared<ast::Capabilities>(ast::CapabilitiesForThisVersion());
    c->AllowNet = std::move(hosts);
    return c;
  }
  TestHTTPServer server_;
  // Two values for enable_redirect, which is parsed from the JSON text of the value: the number
  // gives 1, which counts as true, while the string keeps its quotes, "true", and is rejected.
  util::Native input_ = [] {
    util::NativeMap m;
    m.Set("n", util::Native::Number("1"));
    m.Set("s", util::Native::String("true"));
    return util::Native::Map(std::move(m));
  }();
};

// Each row runs one query and compares x with the expected value. Rows that read raw_body next to
// body show that the received text is kept even when decoding gives null.
TEST_F(HTTPSendTest, ResponseObjectsAndBodies) {
  struct Case {
    std::string query;
    std::string want;
  };
  // Rows differ in one parameter or route where possible. With force_json_decode the text "plain"
  // is tried as JSON in spite of its content type, and the failure gives null, not an error.
  std::vector<Case> cases = {
      {R"(r := http.send({"method": "get", "url": "$BASE/json"}); x = [r.status, r.status_code, r.body, r.raw_body, r.headers["x-a"], r.headers["content-type"]])",
       R"(["200 OK", 200, {"n": 1.50}, "{\"n\": 1.50}", ["1", "2"], ["application/json; charset=utf-8"]])"},
      {R"(r := http.send({"method": "GET", "url": "$BASE/problem"}); x = [r.status_code, r.body])",
       R"([400, {"e": 1}])"},
      // A body that does not decode is null, never a partial document.
      {R"(r := http.send({"method": "GET", "url": "$BASE/bad-json"}); x = [r.body, r.raw_body])",
       R"([null, "{\"a\": [1, 2"])"},
      {R"(r := http.send({"method": "GET", "url": "$BASE/text"}); x = [r.body, r.raw_body])", R"([null, "plain"])"},
      {R"(r := http.send({"method": "GET", "url": "$BASE/text", "force_json_decode": true}); x = r.body)", "null"},
      {R"(r := http.send({"method": "GET", "url": "$BASE/yaml"}); x = r.body)", R"({"a": 1, "b": ["x"]})"},
      // Redirects are not followed unless asked.
      {R"(r := http.send({"method": "GET", "url": "$BASE/moved"}); x = r.status_code)", "301"},
      {R"(r := http.send({"method": "GET", "url": "$BASE/moved", "enable_redirect": true}); x = r.body)",
       R"({"n": 1.50})"},
      {R"(r := http.send({"method": "GET", "url": "$BASE/moved", "enable_redirect": input.n}); x = r.status_code)",
       "200"},
      // Request bodies: raw_body wins whatever the key order; method upper-cased.
      {R"(r := http.send({"method": "post", "url": "$BASE/echo", "body": {"b": 2, "a": 1}}); x = [r.body.method, r.body.body])",
       R"(["POST", "{\"a\":1,\"b\":2}"])"},
      {R"(r := http.send({"raw_body": "raw", "method": "POST", "url": "$BASE/echo", "body": {"a": 1}}); x = r.body.body)",
       R"("raw")"},
      // User agent: the given one (canonical name), the engine's with other headers, the client's without headers.
      {R"(r := http.send({"method": "GET", "url": "$BASE/echo", "headers": {"user-agent": "mine", "x-custom": "c"}}); x = [r.body.ua, r.body.custom])",
       R"(["mine", "c"])"},
      {R"(r := http.send({"method": "GET", "url": "$BASE/echo", "headers": {"x-custom": "c"}}); x = startswith(r.body.ua, "Pexo-Engine/"))",
       "true"},
      {R"(r := http.send({"method": "GET", "url": "$BASE/echo"}); x = startswith(r.body.ua, "Pexo-Engine/"))", "false"},
  };
  // The expected JSON is put in canonical form first, so spacing in the table does not matter.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.query), Canon(c.want)) << c.query;
}

// Covers requests refused before anything is sent, and the same kinds of failure turned into
// response objects by raise_error false.
TEST_F(HTTPSendTest, RequestErrors) {
  struct Case {
    std::string query;
    std::string want;
  };
  // The code before the bar separates two kinds of refusal: eval_type_error for missing, unknown
  // or wrongly typed parameters, eval_builtin_error for values of an accepted type that cannot be
  // used.
  std::string n = "eval_builtin_error|http.send: ";
  std::string t = "eval_type_error|http.send: ";
  // The rows using port 1 on loopback rely on nothing listening there, so that the connection is
  // refused at once. A failed exchange has status_code 0 and a network error code, a bad parameter
  // an internal error code.
  std::vector<Case> cases = {
      {R"(x = http.send({"method": "GET"}))", t + R"(operand 1 missing required request parameters(s): {"url"})"},
      {R"(x = http.send({"method": "GET", "url": "$BASE/json", "foo": 1}))",
       t + R"(operand 1 invalid request parameters(s): {"foo"})"},
      {R"(x = http.send({"method": "GET", "url": "$BASE/json", "timeout": 1.5}))",
       n + "invalid timeout number value 1.5, must be int64"},
      {R"(x = http.send({"method": "GET", "url": "$BASE/json", "timeout": true}))",
       t + "operand 1 'timeout' must be one of {string, number} but got boolean"},
      {R"(x = http.send({"method": "GET", "url": "$BASE/json", "timeout": "soon"}))",
       n + R"(invalid timeout value "soon": time: invalid duration "soon")"},
      {R"(x = http.send({"method": "GET", "url": "$BASE/json", "enable_redirect": input.s}))",
       n + R"(strconv.ParseBool: parsing "\"true\"": invalid syntax)"},
      {R"(x = http.send({"method": "GET", "url": "$BASE/json", "headers": {"a": input.n}}))",
       n + R"(invalid type for headers value "1")"},
      {R"(x = http.send({"method": "GET", "url": "$BASE/json", "max_retry_attempts": -1}))",
       n + R"(invalid value -1 for field "max_retry_attempts")"},
      {R"(x = http.send({"method": "GET", "url": "$BASE/json", "cache": "yes"}))",
       n + R"(invalid value for "cache" field)"},
      {R"(x = http.send({"method": "GET", "url": "$BASE/json", "force_cache": true}))",
       n + "'force_cache' set but 'force_cache_duration_seconds' parameter is missing"},
      // With raise_error false failures become error objects.
      {R"(r := http.send({"method": "GET", "url": "$BASE/json", "timeout": 1.5, "raise_error": false}); x = r.error.code)",
       R"("eval_http_send_internal_error")"},
      {R"(r := http.send({"method": "GET", "url": "http://127.0.0.1:1/x", "raise_error": false}); x = [r.status_code, r.error.code])",
       R"([0, "eval_http_send_network_error"])"},
      {R"(r := http.send({"method": "GET", "raise_error": false}); x = [r.error.code, endswith(r.error.message, "eval_type_error: http.send: operand 1 missing required request parameters(s): {\"url\"}")])",
       R"(["eval_http_send_internal_error", true])"},
  };
  for (const Case& c : cases) {
    std::string got = Eval(c.query);
    // A raised error is plain text, not JSON, and must be compared as it stands. An expected
    // string value such as "eval_http_send_internal_error" begins with a quote, so "eval_" is
    // found at 1 and not 0, and the row takes the other branch.
    if (c.want.find("eval_") == 0 && c.want.find('|') != std::string::npos) {
      EXPECT_EQ(got, c.want) << c.query;
    } else {
      EXPECT_EQ(got, Canon(c.want)) << c.query;
    }
  }
  // A refused connection raised: the client's error text.
  std::string refused = Eval(R"(x = http.send({"method": "GET", "url": "http://127.0.0.1:1/x"}))");
  // Only the start is compared, because the rest describes the connection failure in words that
  // may vary by system.
  EXPECT_EQ(refused.rfind("eval_builtin_error|http.send: Get \"http://127.0.0.1:1/x\": ", 0), 0u) << refused;
}

// A bad HTTP_SEND_TIMEOUT fails the calls with its error, raised or as an error object; the process
// goes on, and a good value set later is used.
TEST_F(HTTPSendTest, BadTimeoutSettingFailsTheCall) {
  ::setenv("HTTP_SEND_TIMEOUT", "soon", 1);
  // The setting is changed between calls in one process, so the built-in must not keep the first
  // value it reads. All three results are collected before the variable is unset, and the checks
  // come after, so later tests do not inherit it.
  const std::string raised = Eval(R"(x = http.send({"method": "GET", "url": "$BASE/json"}))");
  const std::string object = Eval(
      R"(r := http.send({"method": "GET", "url": "$BASE/json", "raise_error": false}); x = [r.error.code, r.error.message])");
  ::setenv("HTTP_SEND_TIMEOUT", "2s", 1);
  const std::string good = Eval(R"(r := http.send({"method": "GET", "url": "$BASE/json"}); x = r.status_code)");
  ::unsetenv("HTTP_SEND_TIMEOUT");
  EXPECT_EQ(raised,
            R"(eval_builtin_error|http.send: invalid value for HTTP_SEND_TIMEOUT: time: invalid duration "soon")");
  // The error object's message has no "http.send: " in front, unlike the raised form.
  EXPECT_EQ(object, Canon(R"(["eval_http_send_internal_error",
                              "invalid value for HTTP_SEND_TIMEOUT: time: invalid duration \"soon\""])"));
  EXPECT_EQ(good, "200");
}

// Runs the same request under lists that hold the host, another host and nothing, then follows
// redirects to a forbidden host and round a loop.
TEST_F(HTTPSendTest, AllowListRedirectsAndTheirCap) {
  // The host is listed without a port, though the server's address has one: the list is matched
  // against the host name alone.
  auto only_local = AllowNet({"127.0.0.1"});
  EXPECT_EQ(Eval(R"(r := http.send({"method": "GET", "url": "$BASE/json"}); x = r.status_code)", nullptr, only_local),
            "200");
  EXPECT_EQ(Eval(R"(x = http.send({"method": "GET", "url": "$BASE/json"}))", nullptr, AllowNet({"example"})),
            "eval_builtin_error|http.send: disallowed host: 127.0.0.1");
  // An empty list refuses the host just as a list without it does.
  EXPECT_EQ(Eval(R"(x = http.send({"method": "GET", "url": "$BASE/json"}))", nullptr, AllowNet({})),
            "eval_builtin_error|http.send: disallowed host: 127.0.0.1");
  // A redirect target outside the list stops the exchange before it is contacted.
  std::string away =
      Eval(R"(x = http.send({"method": "GET", "url": "$BASE/away", "enable_redirect": true}))", nullptr, only_local);
  // Searched for inside the text, as the refusal arises during the exchange and may be wrapped in
  // the client's own message.
  EXPECT_NE(away.find("disallowed host: elsewhere.invalid"), std::string::npos) << away;
  // A redirect loop ends after ten redirects.
  int before = server_.count();
  std::string loop =
      Eval(R"(x = http.send({"method": "GET", "url": "$BASE/loop", "enable_redirect": true, "timeout": 0}))");
  EXPECT_NE(loop.find("stopped after 10 redirects"), std::string::npos) << loop;
  // The first request and ten followed redirects make 11; the redirect in the eleventh answer is
  // not followed.
  EXPECT_EQ(server_.count() - before, 11);
}

// A valid body nested past the depth the JSON and YAML readers follow is not a body that does not
// decode (whose body is null): the readers' bound ends the evaluation, whether or not the caller asked
// for errors as responses.
TEST_F(HTTPSendTest, BodiesPastTheReadersDepthEndTheEvaluation) {
  for (const char* route : {"deep-json", "deep-yaml"}) {
    for (const char* raise : {"true", "false"}) {
      // If the deep body were treated as undecodable, this query would give true, so the expected
      // error tells the two outcomes apart.
      const std::string q = std::string(R"(r := http.send({"method": "GET", "url": "$BASE/)") + route +
                            R"(", "raise_error": )" + raise + "}); x = r.body == null";
      SCOPED_TRACE(q);
      EXPECT_EQ(Eval(q), "eval_budget_error|http.send: json: exceeded max depth of 1000");
    }
  }
}

// A response body larger than the bytes the evaluation may still build ends the evaluation with the
// budget's error, whether or not the caller asked for errors as responses, and is not retried.
TEST_F(HTTPSendTest, BodiesPastTheByteBudgetEndTheEvaluation) {
  // The figure in the message is the byte budget passed to WithEvalLimits below.
  const std::string over = "eval_budget_error|evaluation would build more than 100000 bytes";
  for (const char* raise : {"true", "false"}) {
    const std::string q =
        std::string(
            R"(r := http.send({"method": "GET", "url": "$BASE/large", "max_retry_attempts": 2, "raise_error": )") +
        raise + "}); x = count(r.raw_body)";
    SCOPED_TRACE(q);
    // Taken anew in each round, because the last evaluation of a round also sends a request.
    const int before = server_.count();
    EXPECT_EQ(EvalQuery(Q(q), &input_, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {0, 100'000})), over);
    // max_retry_attempts 2 would permit three requests, so a count of 1 shows that the budget
    // error stops the retries.
    EXPECT_EQ(server_.count() - before, 1);
    // The same query under a budget of 10000000 succeeds, which ties the failure above to the
    // budget and not to the route.
    EXPECT_EQ(EvalQuery(Q(q), &input_, nullptr, nullptr, WithEvalLimits(ostrel::Context(), {0, 10'000'000})), "200000");
  }
}

// Requests are counted on the server, since a cached answer and a fresh one look alike to the
// query.
TEST_F(HTTPSendTest, RetriesAndPerQueryCache) {
  // Identical calls in one query send one request; a 500 is not cached.
  int before = server_.count();
  EXPECT_EQ(
      Eval(
          R"(a := http.send({"method": "GET", "url": "$BASE/json"}); b := http.send({"method": "GET", "url": "$BASE/json"}); x = a == b)"),
      "true");
  EXPECT_EQ(server_.count() - before, 1);
  before = server_.count();
  EXPECT_EQ(
      Eval(
          R"(a := http.send({"method": "GET", "url": "$BASE/500"}); b := http.send({"method": "GET", "url": "$BASE/500"}); x = b.status_code)"),
      "500");
  // The 500 is an ordinary response and raises no error, but the second call asks the server
  // again.
  EXPECT_EQ(server_.count() - before, 2);
  // A server that closes without answering: max_retry_attempts 2 makes three attempts.
  TestHTTPServer closing([](const SeenRequest&) { return std::string(); });
  // Written out by hand because $BASE would give the address of the fixture's server, not of this
  // one.
  std::string q = "r := http.send({\"method\": \"GET\", \"url\": \"" + closing.base() +
                  "/x\", \"max_retry_attempts\": 2, \"raise_error\": false}); x = r.error.code";
  EXPECT_EQ(EvalQuery(q, &input_), "\"eval_http_send_network_error\"");
  EXPECT_EQ(closing.count(), 3);
}

TEST_F(HTTPSendTest, UnixSocketsAndTheAllowList) {
  // The process id keeps test processes that run at the same time from sharing a socket file.
  std::string path = "/tmp/ostrel-http-test-" + std::to_string(getpid()) + ".sock";
  TestHTTPServer unix_server(Route, path);
  // The socket parameter names the file to connect to and is taken out of the request; the
  // remaining parameters are sent sorted by key, so b=2&a=1 arrives as a=1&b=2.
  std::string q = "r := http.send({\"method\": \"GET\", \"url\": \"unix://localhost/p?socket=" + path +
                  "&b=2&a=1\"}); x = r.raw_body";
  EXPECT_EQ(EvalQuery(q, &input_), "\"/p?a=1&b=2\"");
  // With an allow list, the socket path itself must be listed.
  EXPECT_EQ(EvalQuery(q, &input_, nullptr, AllowNet({"localhost"})),
            "eval_builtin_error|http.send: disallowed host: " + path);
  // Listing both the host and the socket path lets the request through; the host alone was refused
  // above.
  EXPECT_EQ(EvalQuery(q, &input_, nullptr, AllowNet({"localhost", path})), "\"/p?a=1&b=2\"");
}

// The server presents a test chain whose root is not among the system's, so a call succeeds only
// if it supplies that root or turns verification off.
TEST_F(HTTPSendTest, TLSWithOwnCAAndServerName) {
  // The test needs OSTREL_TEST_SRCDIR in its environment, as the key and root files are found
  // through it.
  std::string dir = std::string(std::getenv("OSTREL_TEST_SRCDIR")) + "/testdata/x509/";
  std::string chain_file = "/tmp/ostrel-http-test-chain-" + std::to_string(getpid()) + ".pem";
  {
    // The server's own certificate must come first, followed by its issuer. The client is given
    // just the root, so the intermediate has to be sent in the handshake.
    std::string chain =
        testing::ReadTestFile("testdata/x509/leaf.pem") + testing::ReadTestFile("testdata/x509/inter.pem");
    FILE* f = std::fopen(chain_file.c_str(), "w");
    std::fwrite(chain.data(), 1, chain.size(), f);
    std::fclose(f);
  }
  TestHTTPServer tls(Route, "", chain_file, dir + "leaf.key");
  std::string root = testing::ReadTestFile("testdata/x509/root.pem");
  std::string escaped;
  // A raw newline cannot stand in a quoted query string. Each one becomes two backslashes and an
  // n, which the query parser reads as a backslash and an n, so the built-in has to turn that pair
  // back into a line break before it can read the certificate.
  for (char c : root) escaped += c == '\n' ? std::string("\\\\n") : std::string(1, c);
  std::string base = tls.base();
  // The address in the URL is not the name in the certificate, so the call states the name to
  // verify.
  std::string ok = "r := http.send({\"method\": \"GET\", \"url\": \"" + base + "/json\", \"tls_ca_cert\": \"" +
                   escaped + "\", \"tls_server_name\": \"leaf.example.com\"}); x = r.status_code";
  EXPECT_EQ(EvalQuery(ok, &input_), "200");
  // Here the root is read from a file, and the name is given by a Host header instead of
  // tls_server_name.
  std::string by_file = "r := http.send({\"method\": \"GET\", \"url\": \"" + base +
                        "/json\", \"tls_ca_cert_file\": \"" + dir +
                        "root.pem\", \"headers\": {\"Host\": \"leaf.example.com\"}}); x = r.status_code";
  EXPECT_EQ(EvalQuery(by_file, &input_), "200");
  std::string no_ca =
      "x = http.send({\"method\": \"GET\", \"url\": \"" + base + "/json\", \"tls_server_name\": \"leaf.example.com\"})";
  // With the right name but no root the chain cannot be verified. Only the prefix is compared, as
  // the rest is the TLS failure's own wording.
  EXPECT_EQ(EvalQuery(no_ca, &input_).rfind("eval_builtin_error|http.send: Get ", 0), 0u);
  // Neither a root nor a name is given, so this passes only because verification is skipped.
  std::string insecure = "r := http.send({\"method\": \"GET\", \"url\": \"" + base +
                         "/json\", \"tls_insecure_skip_verify\": true}); x = r.status_code";
  EXPECT_EQ(EvalQuery(insecure, &input_), "200");
  std::remove(chain_file.c_str());
}

// Each Eval is a separate query, so a request saved between two of them must come from the shared
// cache and not from the per-query one. The cache is handed over as a pointer and has to outlive
// the queries.
TEST_F(HTTPSendTest, InterQueryCacheFreshnessAndRevalidation) {
  auto cfg = std::make_shared<cache::Config>();
  cache::InterQueryCache iq(cfg);
  auto with = [&](Query& q) { q.WithInterQueryBuiltinCache(&iq); };
  // Both modes use the same URL and cache, yet each is expected to send one request: the entry
  // stored in the first mode does not answer the second.
  for (const char* mode : {"serialized", "deserialized"}) {
    std::string q =
        std::string(R"(r := http.send({"method": "GET", "url": "$BASE/max-age", "cache": true, "caching_mode": ")") +
        mode + R"("}); x = r.body)";
    int before = server_.count();
    EXPECT_EQ(Eval(q, with), Canon(R"({"v": 1})")) << mode;
    EXPECT_EQ(Eval(q, with), Canon(R"({"v": 1})")) << mode;
    EXPECT_EQ(server_.count() - before, 1) << mode;
  }
  // no-store is not kept across queries unless forced.
  int before = server_.count();
  std::string ns = R"(r := http.send({"method": "GET", "url": "$BASE/no-store", "cache": true}); x = r.status_code)";
  Eval(ns, with);
  Eval(ns, with);
  // Both queries reach the server, because no-store forbids keeping the answer.
  EXPECT_EQ(server_.count() - before, 2);
  before = server_.count();
  std::string forced =
      R"(r := http.send({"method": "GET", "url": "$BASE/no-store", "force_cache": true, "force_cache_duration_seconds": 10}); x = r.status_code)";
  Eval(forced, with);
  Eval(forced, with);
  // force_cache overrides no-store for the given 10 seconds, and works without "cache": true.
  EXPECT_EQ(server_.count() - before, 1);
  // max-age without Date: returned, not stored.
  before = server_.count();
  std::string nodate = R"(r := http.send({"method": "GET", "url": "$BASE/no-date", "cache": true}); x = r.raw_body)";
  EXPECT_EQ(Eval(nodate, with), "\"x\"");
  EXPECT_EQ(Eval(nodate, with), "\"x\"");
  EXPECT_EQ(server_.count() - before, 2);
  // A stale entry with an ETag is revalidated: the 304 keeps the cached body and adds its headers.
  std::string etag =
      R"(r := http.send({"method": "GET", "url": "$BASE/etag", "cache": true}); x = [r.status_code, r.raw_body, r.headers["x-fresh"]])";
  // This fills the cache. The request object must equal the one in `etag`, or the second query
  // would not find the entry; what is read from the response may differ. With an age of 60 seconds
  // against a max-age of 1, the entry is already stale when stored.
  std::string first =
      Eval(R"(r := http.send({"method": "GET", "url": "$BASE/etag", "cache": true}); x = r.raw_body)", with);
  EXPECT_EQ(first, "\"etag body\"");
  std::string second = Eval(etag, with);
  // The status is the stored 200, not the 304 of the revalidation, and x-fresh comes from the 304.
  EXPECT_EQ(second, Canon(R"([200, "etag body", ["yes"]])"));
  auto seen = server_.seen();
  // The last request carried the stored tag, so the second answer was revalidated and not simply
  // fetched again.
  EXPECT_EQ(seen.back().headers.count("if-none-match"), 1u);
}

// The query's customisation of the HTTP client reaches the exchange of the HTTP request built-in.
TEST(EvalTest, HTTPRoundTripperCustomisesEachExchange) {
  // Counts the callback's runs that receive a non-null handle; a null one would add 0 and fail the
  // check below.
  int calls = 0;
  std::string out =
      EvalQuery(R"(x = http.send({"method": "get", "url": "http://127.0.0.1:1/", "raise_error": false}))", nullptr,
                [&](Query& q) { q.WithHTTPRoundTripper([&](void* h) { calls += h != nullptr; }); });
  // Stops the test here if the result is an error text and not a response object, since the checks
  // below assume an object.
  ASSERT_EQ(out.rfind("{", 0), 0u) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("status_code")) << out;
  // The connection to port 1 is refused, yet the callback ran once: it does not depend on a
  // successful exchange.
  EXPECT_EQ(calls, 1) << out;
}

}  // namespace
}  // namespace pexo::topdown::builtins
