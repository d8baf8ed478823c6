#pragma once
// The query compiler: compiles one query body against a compiled Compiler, with the subset of the
// module pipeline that makes sense for a query (16 stages; 15 when compiling for a plan). It keeps what
// the evaluator needs afterwards: the generated variable names of the query, its type environment and
// the indices of its comprehensions.
//
//   auto qc = compiler->QueryCompiler();
//   qc->WithContext(QueryContext().WithPackage(pkg));
//   OSTREL_ASSIGN_OR_RETURN(Body compiled, qc->Compile(query));
//
// A query compiler belongs to one thread; many may compile at once over one compiler, which they only
// read. Errors come back as an Errors list (AsErrors of the returned error); the compiler's own error
// list is never touched.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/ast/comprehension_index.h"
#include "pexo/ast/compile.h"
#include "pexo/ast/policy.h"

namespace pexo::ast {

class QueryCompiler;
class TypeEnv;

// The query stages, in order.
inline constexpr std::string_view QueryStageCheckKeywordOverrides = "CheckKeywordOverrides";
inline constexpr std::string_view QueryStageResolveRefs = "ResolveRefs";
inline constexpr std::string_view QueryStageRewriteLocalVars = "RewriteLocalVars";
inline constexpr std::string_view QueryStageRewriteTemplateStrings = "RewriteTemplateStrings";
inline constexpr std::string_view QueryStageCheckVoidCalls = "CheckVoidCalls";
inline constexpr std::string_view QueryStageRewritePrintCalls = "RewritePrintCalls";
inline constexpr std::string_view QueryStageRewriteExprTerms = "RewriteExprTerms";
inline constexpr std::string_view QueryStageRewriteComprehensionTerms = "RewriteComprehensionTerms";
inline constexpr std::string_view QueryStageRewriteWithValues = "RewriteWithValues";
inline constexpr std::string_view QueryStageCheckUndefinedFuncs = "CheckUndefinedFuncs";
inline constexpr std::string_view QueryStageCheckSafety = "CheckSafety";
inline constexpr std::string_view QueryStageRewriteDynamicTerms = "RewriteDynamicTerms";
inline constexpr std::string_view QueryStageCheckTypes = "CheckTypes";
inline constexpr std::string_view QueryStageCheckUnsafeBuiltins = "CheckUnsafeBuiltins";
inline constexpr std::string_view QueryStageCheckDeprecatedBuiltins = "CheckDeprecatedBuiltins";
inline constexpr std::string_view QueryStageBuildComprehensionIndex = "BuildComprehensionIndex";

// A stage added after a named query stage: takes the body, returns the new body or an error.
using QueryCompilerStage = std::function<ostrel::Result<Body>(QueryCompiler& qc, Body body)>;
struct QueryCompilerStageDefinition {
  std::string Name;
  std::string MetricName;
  QueryCompilerStage Stage;
};

class QueryCompiler {
 public:
  virtual ~QueryCompiler() = default;

  // Compiles a copy of the query; the caller's body is never changed. Fails with an Errors list: "empty
  // query cannot be compiled" for an empty body, else the errors of the first failing stage, cut to the
  // compiler's error limit (with "error limit reached" last).
  [[nodiscard]] virtual ostrel::Result<Body> Compile(const Body& query) = 0;
  // The same, ending early with ctx's own error (ostrel::ErrCanceled or ErrDeadlineExceeded) once ctx
  // has ended: a caller's query can be long enough for its compilation to take a while.
  [[nodiscard]] virtual ostrel::Result<Body> Compile(const ostrel::Context& ctx, const Body& query) = 0;
  // The index of a comprehension term of the compiled query, else of the modules; nullptr when none.
  virtual const ast::ComprehensionIndex* ComprehensionIndex(const Term* term) const = 0;
  // Generated variable name to the name written in the query (after Compile).
  virtual const std::unordered_map<std::string, std::string>& RewrittenVars() const = 0;
  // The query's type environment (after Compile).
  virtual std::shared_ptr<ast::TypeEnv> TypeEnv() const = 0;
  virtual QueryCompiler& WithContext(QueryContext qctx) = 0;
  // Keep print calls in the query (false by default, whatever the compiler's setting).
  virtual QueryCompiler& WithEnablePrintStatements(bool yes) = 0;
  // Hooks under a name that is no query stage never run.
  virtual QueryCompiler& WithStageAfter(std::string_view after, QueryCompilerStageDefinition stage) = 0;
  virtual QueryCompiler& WithStageAfterID(std::string_view after, QueryCompilerStageDefinition stage) = 0;
  // Strict checks for this query only.
  virtual QueryCompiler& WithStrict(bool strict) = 0;
  // Replaces the compiler's set of unsafe built-ins for this query.
  virtual QueryCompiler& WithUnsafeBuiltins(std::set<std::string> names) = 0;
};

}  // namespace pexo::ast
