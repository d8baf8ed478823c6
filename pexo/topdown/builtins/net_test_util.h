#pragma once
// The query harness of the network, key and document built-in tests: runs one query that binds x,
// with an input document of native data (key texts and tokens from testdata/), and gives the value
// of x, "undefined", or "<code>|<message>" of the evaluation error.
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "pexo/ast/capabilities.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/topdown.h"
#include "pexo/util/native.h"

namespace pexo::topdown::builtins::testing {

// Every family registers before the first test of the program runs.
[[maybe_unused]] inline const bool kFamiliesRegistered = (RegisterFamilies(), true);

// The bytes of a file below the test's source folder.
inline std::string ReadTestFile(const std::string& rel) {
  const char* dir = std::getenv("OSTREL_TEST_SRCDIR");
  std::ifstream in(std::string(dir != nullptr ? dir : ".") + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string EvalQuery(const std::string& query, const util::Native* input = nullptr,
                             const std::function<void(Query&)>& tweak = nullptr,
                             std::shared_ptr<const ast::Capabilities> caps = nullptr,
                             const ostrel::Context& ctx = ostrel::Context()) {
  auto compiler = ast::NewCompiler();
  if (caps != nullptr) compiler->WithCapabilities(std::move(caps));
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
    auto v = ast::InterfaceToValue(*input);
    if (!v) return "input: " + v.error().message();
    q.WithInput(ast::NewTerm(*v));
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

// The text form of a term written in policy notation (so expectations can be written loosely).
inline std::string Canon(const std::string& term) {
  auto t = ast::ParseTerm(term);
  return t ? (*t)->String() : "bad expectation: " + term;
}

}  // namespace pexo::topdown::builtins::testing
