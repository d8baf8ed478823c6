/*
 * Checks the runtime term through its JSON text, with the process environment swapped for a fixed
 * list so that the expected string does not depend on the machine.
 */
#include "pexo/runtime/info/info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/convert.h"
#include "pexo/lirra/version.h"
#include "pexo/util/json.h"

extern char** environ;

namespace pexo::runtime::info {
namespace {

using ::ostrel::IsOk;

std::string JSONOf(const ast::TermPtr& t) {
  auto v = ast::JSON(*t->value());
  EXPECT_THAT(v, IsOk());
  return v ? util::MustMarshalJSON(*v) : "";
}

// Runs `f` with the process environment replaced by `entries`.
template <class F>
void WithEnviron(std::vector<std::string> entries, F f) {
  // The pointers refer to the buffers of `entries`, which this function owns by value, so they
  // stay valid while `f` runs.
  std::vector<char*> ptrs;
  for (auto& e : entries) ptrs.push_back(e.data());
  ptrs.push_back(nullptr);
  char** saved = environ;
  environ = ptrs.data();
  f();
  // A failed ASSERT inside `f` returns from the lambda only, so the real environment is still put
  // back.
  environ = saved;
}

TEST(RuntimeInfo, MembersInOrderAndEnvironment) {
  // The three entries cover a plain pair, a value that contains "=" and an entry without one.
  WithEnviron({"A=1", "B=x=y", "NOEQ"}, [] {
    auto t = NewWithOptions(R"({"services": {"s": {"credentials": {"bearer": {"token": "t"}}}}})", true, false);
    ASSERT_THAT(t, IsOk());
    std::string j = JSONOf(*t);
    // The configuration is carried unchanged, credentials included; the entry without "=" maps to null.
    EXPECT_EQ(j, R"({"authorization_enabled":true,"commit":")" + lirra::version::Get().Commit +
                     R"(","config":{"services":{"s":{"credentials":{"bearer":{"token":"t"}}}}},)"
                     R"("env":{"A":"1","B":"x=y","NOEQ":null},"skip_known_schema_check":false,"version":"1.22.4"})");

    auto none = NewWithOptions(std::nullopt, false, true);
    ASSERT_THAT(none, IsOk());
    EXPECT_THAT(JSONOf(*none), ::testing::Not(::testing::HasSubstr(R"("config")")));
  });
  // Malformed configuration text must give an error, not a term that lacks "config".
  EXPECT_FALSE(NewWithOptions("{not: [json", false, false).has_value());
}

}  // namespace
}  // namespace pexo::runtime::info
