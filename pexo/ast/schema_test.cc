/*
 * Checks which static type or error text loadSchema yields for a schema, and how SchemaSet stores
 * documents. On the usual path, Doc parses JSON text, then Converted hands the result to
 * loadSchema and turns the type or error into one string for the test to compare. The remote tests
 * add an allow-list and either a fake fetcher that counts its calls or none, in which case the
 * built-in HTTP fetcher runs against LoopbackServer. The counts show that a refused host was not
 * contacted, which the error text alone could not prove.
 */
#include "pexo/ast/schema.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/check_internal.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/ref.h"
#include "pexo/types/types.h"
#include "pexo/util/json.h"

namespace pexo::ast {
namespace {

using ostrel::HasMessage;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uses EXPECT because a fatal ASSERT cannot return from a function with a result. After a parse
// failure the caller therefore still runs, and the streamed text tells which document was bad.
util::Native Doc(std::string_view text) {
  util::Native n;
  EXPECT_THAT(util::UnmarshalJSON(text, &n), ostrel::IsOk()) << text;
  return n;
}

// The "error: " prefix lets one table column hold either outcome. Leaving out `fetch` selects the
// built-in HTTP fetcher, so a schema with an allowed remote reference then opens a real
// connection.
std::string Converted(std::string_view json, const std::optional<std::vector<std::string>>& allow = std::nullopt,
                      const SchemaFetcher& fetch = nullptr) {
  util::Native doc = Doc(json);
  auto t = loadSchema(&doc, allow, fetch);
  if (!t) return "error: " + t.error().message();
  return types::TypeString(*t);
}

TEST(Schema, Conversions) {
  struct Case {
    std::string_view schema, want;
  };
  // Expected strings depend on the printed order, which is not the schema's: an anyOf of string
  // and number prints as any<number, string>. The last row exercises JSON Pointer escapes, where
  // ~1 stands for a slash and ~0 for a tilde. So a~1b reaches the definition "a/b" (string) and
  // a~0b reaches "a~b" (boolean), and both join the object built from the schema's own properties.
  static constexpr Case kCases[] = {
      {R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}})",
       "object<a: string, b: number>"},
      {R"({"type": "object"})", "object[any: any]"},
      {R"({})", "any"},
      {R"({"type": "null"})", "any"},
      {R"(true)", "any"},
      {R"({"type": ["string", "null"]})", "string"},
      {R"({"properties": {"a": {"type": "string"}}})", "object<a: string>"},
      {R"({"items": {"type": "string"}})", "array[string]"},
      {R"({"type": "array", "items": [{"type": "string"}, {"type": "number"}]})", "array<string, number>"},
      {R"({"type": "array"})", "array[any]"},
      {R"({"anyOf": [{"type": "string"}, {"type": "number"}]})", "any<number, string>"},
      {R"({"type": "object", "properties": {"a": {"type": "string"}}, "anyOf": [{"type": "number"}]})",
       "any<number, object<a: string>>"},
      {R"({"allOf": [{"type": "object", "properties": {"a": {"type": "string"}}},
                     {"type": "object", "properties": {"b": {"type": "number"}}}]})",
       "object<a: string, b: number>"},
      {R"({"allOf": [{"anyOf": [{"type": "string"}]}]})", "any"},
      {R"({"definitions": {"s": {"type": "string"}}, "type": "object",
           "properties": {"x": {"$ref": "#/definitions/s"}, "y": {"$ref": "#/definitions/s"}}})",
       "object<x: string, y: string>"},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "type": "boolean"})", "boolean"},
      {R"({"$ref": "http://json-schema.org/draft-07/schema#"})", "any"},
      {R"({"type": "object", "properties": {"a~b": {"type": "number"}},
           "definitions": {"a/b": {"type": "string"}, "a~b": {"type": "boolean"}},
           "anyOf": [{"$ref": "#/definitions/a~1b"}, {"$ref": "#/definitions/a~0b"}]})",
       "any<boolean, string, object<a~b: number>>"},
  };
  for (const Case& c : kCases) {
    // Names the schema of a failing row; since the check below is not fatal, the remaining rows
    // still run.
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(Converted(c.schema), c.want);
  }
}

// A list of type names admits every kind it lists ("null" adds nothing).
// Sound on purpose: a list of type names is the union of those types, not only its first.
TEST(Schema, TypeListsConvertToTheUnionOfTheirKinds) {
  EXPECT_EQ(Converted(R"({"type": ["number", "boolean"]})"), "any<boolean, number>");
  // "properties" shapes only the object member of the union; the array member has no "items" and
  // stays array[any].
  EXPECT_EQ(Converted(R"({"type": ["object", "array"], "properties": {"a": {"type": "string"}}})"),
            "any<array[any], object<a: string>>");
  // Integer and number both map to number, so the union folds into the plain type instead of
  // any<number, number>.
  EXPECT_EQ(Converted(R"({"type": ["integer", "number", "null"]})"), "number");
}

// Combining allOf members leaves the members themselves as they are: another reference to the same
// definition sees it unchanged.
TEST(Schema, AllOfDoesNotChangeItsMembers) {
  // If merging wrote into the type of A, onlyA would print b as well. B has no "type", so its
  // "properties" alone must make it an object.
  EXPECT_EQ(Converted(R"({"definitions": {"A": {"type": "object", "properties": {"a": {"type": "string"}}},
                                           "B": {"properties": {"b": {"type": "number"}}}},
                          "type": "object",
                          "properties": {"both": {"allOf": [{"$ref": "#/definitions/A"}, {"$ref": "#/definitions/B"}]},
                                         "onlyA": {"$ref": "#/definitions/A"}}})"),
            "object<both: object<a: string, b: number>, onlyA: object<a: string>>");
  // A property both members list takes the types of both.
  EXPECT_EQ(Converted(R"({"allOf": [{"type": "object", "properties": {"a": {"type": "string"}}},
                                     {"type": "object", "properties": {"a": {"type": "number"}}}]})"),
            "object<a: any<number, string>>");
}

TEST(Schema, Errors) {
  struct Case {
    std::string_view schema, want;
  };
  // The text after "error: " tells the stage that failed: a document that does not compile, or one
  // that compiles but has no type. A clash between two allOf members names both types, while a
  // clash between allOf and the schema's own type does not. Inside an "items" list the same clash
  // is reported as an unexpected schema type, with the member's JSON.
  static constexpr Case kCases[] = {
      {R"({"allOf": [{"type": "string"}, {"type": "number"}]})",
       "error: type checking: unable to merge these schemas: type mismatch: string and number"},
      {R"({"type": "string", "allOf": [{"type": "number"}]})", "error: type checking: unable to merge these schemas"},
      {R"({"type": 7})", "error: unable to compile the schema: invalid type 7"},
      {R"({"$ref": "#/definitions/missing"})",
       "error: unable to compile the schema: unable to resolve reference #/definitions/missing"},
      {R"(["not", "a", "schema"])",
       "error: unable to compile the schema: invalid schema [\"not\",\"a\",\"schema\"]: expected an object or a "
       "boolean"},
      {R"({"type": "array", "items": [{"allOf": [{"type": "string"}, {"type": "number"}]}]})",
       "error: type checking: unexpected schema type {\"allOf\":[{\"type\":\"string\"},{\"type\":\"number\"}]}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(Converted(c.schema), c.want);
  }
  // Called directly, since Converted always passes the address of a document.
  EXPECT_THAT(loadSchema(nullptr, std::nullopt), HasMessage("no schema as input to compile"));
}

TEST(Schema, SelfReferenceEndsAsARecursiveType) {
  util::Native doc = Doc(R"({"definitions": {"node": {"type": "object", "properties": {
                              "name": {"type": "string"},
                              "children": {"type": "array", "items": {"$ref": "#/definitions/node"}}}}},
                            "$ref": "#/definitions/node"})");
  auto t = loadSchema(&doc, std::nullopt);
  ASSERT_THAT(t, ostrel::IsOk());
  // Printing stops at the recursive node and shows its reference; expanding it would never end.
  EXPECT_EQ((*t)->String(), "object<children: array[recursive(#/definitions/node)], name: string>");
  auto children = types::Select(*t, util::Native::String("children"));
  auto inner = types::Values(children);
  // Must be fatal: the static_cast below is valid only for a type of this kind.
  ASSERT_EQ(inner->kind(), types::TypeKind::kRecursive);
  // Compares shared pointers, so the recursive node has to lead back to the very object loadSchema
  // returned, not to an equal copy.
  EXPECT_EQ(static_cast<const types::Recursive&>(*inner).Unwrap(), *t);
  // Two values of the type compare without end.
  EXPECT_TRUE(detail::unifies(*t, inner));
  // A definition that refers to itself through a one-member allOf (the way a description is put beside
  // a reference) converts as through the reference itself.
  EXPECT_EQ(Converted(R"({"definitions": {"node": {"type": "object", "properties": {
                              "name": {"type": "string"},
                              "children": {"type": "array", "items": {"allOf": [{"$ref": "#/definitions/node"}],
                                                                      "description": "a child"}}}}},
                          "$ref": "#/definitions/node"})"),
            "object<children: array[recursive(#/definitions/node)], name: string>");
  // A reference cycle through unions alone describes nothing and admits any value.
  EXPECT_EQ(Converted(R"({"definitions": {"a": {"anyOf": [{"type": "string"}, {"$ref": "#/definitions/a"}]}},
                          "$ref": "#/definitions/a"})"),
            "any");
}

// Remote references are loaded only from hosts the allow-list names; with no list nothing is fetched.
TEST(Schema, RemoteReferencesNeedAnAllowedHost) {
  int fetches = 0;
  SchemaFetcher fake = [&](const std::string& url) -> ostrel::Result<std::string> {
    ++fetches;
    // The URL arrives without its fragment; "#/properties/id" is applied to the loaded document,
    // which is why the result is "string". Other URLs fail, so the relative "user.json" at the end
    // succeeds only if it resolves against the "$id" to this exact address.
    if (url == "https://schemas.example.com/user.json")
      return std::string(R"({"type": "object", "properties": {"id": {"type": "string"}}})");
    return ostrel::Unexpected(ostrel::Error("not found"));
  };
  constexpr std::string_view kSchema = R"({"$ref": "https://schemas.example.com/user.json#/properties/id"})";
  EXPECT_THAT(Converted(kSchema, std::nullopt, fake),
              StartsWith("error: unable to compile the schema: remote reference loading disabled: "));
  EXPECT_THAT(Converted(kSchema, std::vector<std::string>{}, fake), HasSubstr("remote reference loading disabled"));
  EXPECT_THAT(Converted(kSchema, std::vector<std::string>{"other.example.com"}, fake),
              HasSubstr("remote reference loading disabled"));
  // Covers the three refusals above: no list, an empty list and a list naming another host. Each
  // must be decided before the fetcher is called.
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(Converted(kSchema, std::vector<std::string>{"schemas.example.com"}, fake), "string");
  EXPECT_EQ(fetches, 1);
  // Host names compare without regard to case, as for every other network operation.
  EXPECT_EQ(Converted(kSchema, std::vector<std::string>{"Schemas.Example.COM"}, fake), "string");
  // The second conversion fetches again, as the first one's document is not kept.
  EXPECT_EQ(fetches, 2);
  // References relative to a remote base stay with that host.
  EXPECT_EQ(Converted(R"({"$id": "https://schemas.example.com/root.json", "$ref": "user.json"})",
                      std::vector<std::string>{"schemas.example.com"}, fake),
            "object<id: string>");
}

// An HTTP server on a free loopback port that answers every request with one canned response; it
// stops when destroyed.
class LoopbackServer {
 public:
  // Binding and listening finish before the constructor returns, so URL() has its port and early
  // connections wait in the backlog. On failure the test is marked failed, no thread starts and
  // port_ stays 0.
  explicit LoopbackServer(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        // A failing accept is the loop's only exit, and the destructor relies on it.
        if (c < 0) return;
        std::string request;
        char buf[1024];
        // Searches everything received so far, so a blank line split across two reads is still
        // found. A GET has no body to read after it.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, buf, sizeof(buf));
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        // Counted before the reply is written, so a client that has its response also sees the new
        // count.
        ++requests;
        // write may accept only part of the bytes, so the loop continues from the offset reached.
        for (size_t off = 0; off < response_.size();) {
          const ssize_t n = write(c, response_.data() + off, response_.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        close(c);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept. The join must come before the members go away,
  // because the thread reads response_ and fd_; joinable is false when construction failed.
  ~LoopbackServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> requests{0};

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each entry in `headers` must end with its own CRLF, since "Connection: close" follows directly.
// That header matches the server, which closes after one reply.
std::string Response(std::string_view status, std::string_view headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(headers) + "Connection: close\r\n\r\n" + std::string(body);
}

// The fetcher that serves remote references, against a server on this machine: a listed host is
// fetched, a host not listed is never contacted, and a redirect is not followed.
TEST(Schema, RemoteReferencesFetchedFromAllowedHostsOnly) {
  // libcurl reads proxy settings from the environment; without this, a configured proxy could
  // receive the requests meant for the local server.
  setenv("no_proxy", "127.0.0.1", 1);
  LoopbackServer ok(Response("200 OK", "Content-Type: application/json\r\n",
                             R"({"type": "object", "properties": {"id": {"type": "string"}}})"));
  const std::string ref = R"({"$ref": ")" + ok.URL("/user.json") + R"(#/properties/id"})";
  // The list entry has no port, yet it matches a URL that carries one.
  EXPECT_EQ(Converted(ref, std::vector<std::string>{"127.0.0.1"}), "string");
  EXPECT_EQ(ok.requests.load(), 1);
  // "localhost" usually means the same machine, but hosts are matched by name, not by resolved
  // address.
  EXPECT_THAT(Converted(ref, std::vector<std::string>{"localhost"}), HasSubstr("remote reference loading disabled"));
  EXPECT_THAT(Converted(ref, std::nullopt), HasSubstr("remote reference loading disabled"));
  EXPECT_EQ(ok.requests.load(), 1);

  // The fetcher accepts only status 200, so an unfollowed redirect surfaces as "status 302".
  // Following it would give a different error.
  LoopbackServer moved(Response("302 Found", "Location: http://192.0.2.1/elsewhere.json\r\n", ""));
  EXPECT_THAT(Converted(R"({"$ref": ")" + moved.URL("/user.json") + R"("})", std::vector<std::string>{"127.0.0.1"}),
              HasSubstr("status 302"));
  EXPECT_EQ(moved.requests.load(), 1);
}

TEST(Schema, FetcherRefusesOtherSchemes) {
  // The scheme is checked before any transfer is set up, so no file is opened.
  EXPECT_THAT(FetchSchemaHTTP("file:///etc/passwd"), HasMessage(HasSubstr("only http and https are supported")));
}

TEST(SchemaSet, PutAndGet) {
  SchemaSet ss;
  auto ref = ParseRef("schema.a.b");
  ASSERT_THAT(ref, ostrel::IsOk());
  // `r` points into the parsed term, so `ref` must outlive its uses.
  const Ref& r = *(*ref)->get()->As<Ref>();
  EXPECT_EQ(ss.Get(r), nullptr);
  ss.Put(r, Doc(R"({"type": "string"})"));
  ASSERT_NE(ss.Get(r), nullptr);
  ss.Put(r, util::Native());
  EXPECT_EQ(ss.Get(r), nullptr);  // a stored null counts as none
}

}  // namespace
}  // namespace pexo::ast
