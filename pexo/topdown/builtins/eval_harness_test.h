#pragma once
// The table harness of the built-in tests: each case is a query that binds x to a built-in's result on
// literal operands, and the expected value of x or the expected error code and message (strict
// built-in errors).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/topdown.h"
#include "pexo/util/unmarshal.h"

namespace pexo::topdown::builtins::harness {

// Every family registers before the first test of the program runs.
[[maybe_unused]] inline const bool kFamiliesRegistered = (RegisterFamilies(), true);

struct Case {
  const char* query;  // binds x
  const char* want;   // the value of x as a term; nullptr when an error is expected
  const char* errCode = nullptr;
  const char* errMsg = nullptr;  // the whole message
  const char* input = nullptr;   // the input document (a term), for operands the type checker cannot see
};

class ValuesTest : public ::testing::Test {
 protected:
  // The value of x, "undefined", or "<code>|<message>" of the evaluation error.
  static std::string Eval(const char* query, const std::function<void(Query&)>& tweak = nullptr,
                          const char* input = nullptr, const ostrel::Context& ctx = ostrel::Context()) {
    auto compiler = ast::NewCompiler();
    compiler->Compile({});
    auto body = ast::ParseBody(query);
    if (!body) return "parse: " + body.error().message();
    auto qc = compiler->QueryCompiler();
    auto compiled = qc->Compile(**body);
    if (!compiled) return "compile: " + compiled.error().message();
    auto store = storage::inmem::NewFromObject(util::Native::EmptyMap());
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
constexpr const char* kBudget = "eval_budget_error";

}  // namespace pexo::topdown::builtins::harness
