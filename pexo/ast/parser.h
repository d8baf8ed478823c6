#pragma once
// The parser of the policy language: a recursive-descent parser over the scanner's tokens that builds
// the syntax tree. A Parser serves one parse on one thread; the entry points below build their own
// parser per call and may run on many threads at once.
//
//   auto mod = ParseModule("policy.lirra", text);
//   if (!mod) return mod.error();  // an Errors list with located "lirra_parse_error" entries
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/errors.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ast/policy_module.h"

namespace pexo::ast {

struct ParserOptions {
  // The capabilities that decide which future keywords and features exist; when absent the engine's
  // own for the language version are used.
  std::shared_ptr<const Capabilities> capabilities;
  // Parse METADATA comment blocks into annotation statements.
  bool ProcessAnnotation = false;
  // Activate every allowed future keyword from the start.
  bool AllFutureKeywords = false;
  // Future keywords to activate from the start; each must be allowed.
  std::vector<std::string> FutureKeywords;
  // Parse no rules: statements are then only packages, imports and bodies.
  bool SkipRules = false;
  // The language version; undefined means v1.
  LirraVersion lirraVersion = LirraVersion::kUndefined;

  LirraVersion EffectiveLirraVersion() const {
    return lirraVersion == LirraVersion::kUndefined ? LirraVersion::kV1 : lirraVersion;
  }
};

// The source-line detail of a parse error: the line holding the error position and the caret under it.
class ParserErrorDetail final : public ErrorDetails {
 public:
  ParserErrorDetail(std::string line, int idx) : Line(std::move(line)), Idx(idx) {}
  std::vector<std::string> Lines() const override;
  void MarshalJSONTo(std::string& out) const override;

  std::string Line;
  int Idx = 0;
};

// The detail for an error at `offset` of `text`.
std::shared_ptr<ParserErrorDetail> NewParserErrorDetail(std::string_view text, int offset);

// One top-level result of the parser.
using Statement = std::variant<PackagePtr, ImportPtr, RulePtr, BodyPtr, CommentPtr, AnnotationsPtr>;

struct ParseResult {
  std::vector<Statement> statements;
  std::vector<CommentPtr> comments;
  Errors errors;
};

class ParserImpl;

class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Parser& WithFilename(std::string filename);
  Parser& WithText(std::string text);
  Parser& WithProcessAnnotation(bool on);
  Parser& WithFutureKeywords(std::vector<std::string> kws);
  Parser& WithAllFutureKeywords(bool on);
  Parser& WithCapabilities(std::shared_ptr<const Capabilities> caps);
  Parser& WithSkipRules(bool on);
  Parser& WithLirraVersion(LirraVersion v);
  // The nesting limit in levels (see kDefaultMaxRecursionDepth); it can only be lowered: zero or less,
  // or more than the default, keeps the default.
  Parser& WithMaxRecursionDepth(int depth);

  // Runs the whole parse. Statements parsed before an error are returned too.
  ParseResult Parse();

 private:
  std::unique_ptr<ParserImpl> impl_;
};

// The limits of every parse, the same on every thread: a parse runs on a thread with a stack of
// EngineStackBytes (pexo/ast/engine_stack.h), which holds the deepest input these limits let through.
// Input beyond them ends with "max parsing recursion depth exceeded".
//
// Nesting levels open while parsing: each term inside another (array, set and object members, call
// arguments, reference brackets, comprehension heads), each body (rule, else, comprehension, every,
// not) and each parenthesised term or group opens one. At most this many.
inline constexpr int kDefaultMaxRecursionDepth = 1000;
// The message of a parse stopped by these limits.
inline constexpr std::string_view kParseDepthMessage = "max parsing recursion depth exceeded";
// Whether a parse failed because its input went past these limits (a bound of the parser's own, not
// a fault of the text).
bool IsParseDepthError(const ostrel::Error& err);
// Levels of the parsed tree of one statement: each term, body and else branch lies one level below the
// node holding it, so besides the nesting above each link of an operator chain («a + b + c» nests to
// the left) and of an else chain adds one. At most this many.
inline constexpr int kMaxTreeLevels = 10000;

struct StatementsResult {
  std::vector<Statement> statements;
  std::vector<CommentPtr> comments;
};

[[nodiscard]] ostrel::Result<StatementsResult> ParseStatementsWithOpts(std::string_view filename, std::string_view text,
                                                                       const ParserOptions& opts);
[[nodiscard]] ostrel::Result<StatementsResult> ParseStatements(std::string_view filename, std::string_view text);
[[nodiscard]] ostrel::Result<Statement> ParseStatementWithOpts(std::string_view text, const ParserOptions& opts);
[[nodiscard]] ostrel::Result<Statement> ParseStatement(std::string_view text);
[[nodiscard]] ostrel::Result<ModulePtr> ParseModuleWithOpts(std::string_view filename, std::string_view text,
                                                            const ParserOptions& opts);
[[nodiscard]] ostrel::Result<ModulePtr> ParseModule(std::string_view filename, std::string_view text);
[[nodiscard]] ostrel::Result<BodyPtr> ParseBodyWithOpts(std::string_view text, const ParserOptions& opts);
[[nodiscard]] ostrel::Result<BodyPtr> ParseBody(std::string_view text);
[[nodiscard]] ostrel::Result<PackagePtr> ParsePackage(std::string_view text);
[[nodiscard]] ostrel::Result<std::vector<ImportPtr>> ParseImports(std::string_view text);
[[nodiscard]] ostrel::Result<TermPtr> ParseTerm(std::string_view text);
[[nodiscard]] ostrel::Result<TermPtr> ParseRef(std::string_view text);

// Rules from top-level expressions of older sources («p = 1», «f(x) = y», «p[x]», «a.b.c»).
[[nodiscard]] ostrel::Result<RulePtr> ParseRuleFromBody(Module* module, const Body& body);
[[nodiscard]] ostrel::Result<RulePtr> ParseRuleFromExpr(Module* module, const Expr& expr);

}  // namespace pexo::ast
