/*
 * Turns text into ready test objects: module sources into a compiler, JSON into native values and
 * stores, and results back into JSON. Problems are reported with EXPECT, so a helper marks the
 * test as failed but still returns, and the test goes on with what it got.
 */
#pragma once
// Helpers of the query interface's tests: compilers from module texts, stores from JSON.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pexo/ast/compile.h"
#include "pexo/ast/parser.h"
#include "pexo/lirra/result.h"
#include "pexo/storage/inmem/inmem.h"
#include "pexo/util/unmarshal.h"

namespace pexo::lirra::testutil {

// Compiles the modules; with annotations, their METADATA blocks are processed.
inline std::shared_ptr<ast::Compiler> Compile(const std::vector<std::string>& modules, bool annotations = false) {
  std::map<std::string, ast::ModulePtr> mods;
  for (size_t i = 0; i < modules.size(); ++i) {
    // Names follow the position, mod0.lirra, mod1.lirra and so on, which keeps the map keys
    // distinct.
    std::string name = "mod" + std::to_string(i) + ".lirra";
    ast::ParserOptions popts;
    popts.ProcessAnnotation = annotations;
    auto m = ast::ParseModuleWithOpts(name, modules[i], popts);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
    // A module that fails to parse is left out, and the others are still compiled.
    if (m) mods[name] = *m;
  }
  std::shared_ptr<ast::Compiler> c(ast::NewCompiler().release());
  c->Compile(mods);
  EXPECT_TRUE(c->Errors.empty()) << c->Errors.ErrorText();
  return c;
}

inline util::Native NativeOf(const std::string& json) {
  util::Native v;
  auto st = util::Unmarshal(json, &v);
  EXPECT_TRUE(st.has_value()) << json;
  return v;
}

inline std::shared_ptr<storage::Store> StoreOf(const std::string& json) {
  return std::shared_ptr<storage::Store>(storage::inmem::NewFromObject(NativeOf(json)).release());
}

inline std::string Json(const ResultSet& rs) {
  auto j = rs.MarshalJSON();
  EXPECT_TRUE(j.has_value());
  return j ? *j : std::string();
}

}  // namespace pexo::lirra::testutil
