#pragma once
// The policy formatter: prints `lirra` source text and syntax trees in one canonical layout (tab
// indentation, import groups sorted, rules in source order, comments on their lines) and adjusts the
// directive imports (of lirra.v1, lirra.v2 and those under `future`) to the language version the text
// is meant for. The layout follows the rows of the source, never a line width.
//
// Every call is self-contained: it builds its own writer and keeps nothing afterwards, so calls may run
// on any number of threads at once. With SkipCopy the caller's tree is changed and must not be used
// elsewhere during the call.
//
//   Opts opts;
//   opts.LirraVersion = ast::LirraVersion::kV1;
//   auto out = SourceWithOpts("policy.lirra", text, opts);  // canonical text, or the error
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/errors.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/visitor.h"
#include "pexo/types/types.h"

namespace pexo::format {

namespace internal {
struct SrcChecker;
}  // namespace internal

// Options of one formatting call. Copyable value.
struct Opts {
  // Every syntax node is given a default location before printing, so source rows play no part.
  bool UseDefaultLocations = false;
  // The target language version; used when VersionSpan has no lowest version.
  ast::LirraVersion LirraVersion = ast::LirraVersion::kUndefined;
  // An explicit target span, used whenever its lowest version is set.
  ast::LirraVersionSpan VersionSpan;
  // How SourceWithOpts parses the text; may be null.
  std::shared_ptr<const ast::ParserOptions> ParserOptions;
  // Drop directive imports that the target makes redundant (either switch does it).
  bool DropDirectiveImports = false;
  bool DropRedundantImports = false;
  // AstWithOpts works on the caller's tree instead of a deep copy (the caller's tree is then changed).
  bool SkipCopy = false;
  // SourceWithOpts fails unless the text already is in canonical form.
  bool RequireFormatted = false;
  // The capabilities in force; null means the engine's own for the target's lowest version.
  std::shared_ptr<const ast::Capabilities> Capabilities;

  // Set by SourceWithOpts for the verification mode; handed to the writer by AstWithOpts.
  std::shared_ptr<internal::SrcChecker> checker;
};

// The target span (lowest, highest): VersionSpan when its lowest is set; else by LirraVersion,
// undefined giving (v1, v1), v0v1 giving (v0, v1) and any other v giving (v, v).
std::pair<ast::LirraVersion, ast::LirraVersion> targetSpan(const Opts& o);

// Parses `src`, checks it against the target's language version and formats the module. A parse error
// is returned unchanged, compliance errors as one Errors list, an UnformattedError unchanged; any other
// failure reads "<filename>: <error>".
[[nodiscard]] ostrel::Result<std::string> SourceWithOpts(std::string_view filename, std::string_view src, Opts opts);

// Formats a module, package, import, rule, head, body, expression, with modifier, comment, term or bare
// value. A module's text ends with exactly one line break; a term or expression has none. Writer
// failures come back as one Errors list of "lirra_format_error" (and arity "lirra_type_error")
// entries. With SkipCopy the node is changed in place (locations, wildcard names, a module's imports).
[[nodiscard]] ostrel::Result<std::string> AstWithOpts(ast::NodeRef x, Opts opts);

// The failure of the verification mode: the text is not in canonical form. Loc is the element where
// the output first departed from the source, or null.
class UnformattedError final : public ostrel::ErrorRep {
 public:
  explicit UnformattedError(ast::LocationPtr loc) : Loc(std::move(loc)) {}
  // "source is not formatted", or "<file>:<row>: source is not formatted" with a location.
  std::string Message() const override;
  ast::LocationPtr Loc;
};

// The detail of an arity error: the kinds of the operands given and the declared argument types.
class ArityFormatErrDetail final : public ast::ErrorDetails {
 public:
  std::vector<std::string> Have;  // JSON "have"
  std::vector<std::string> Want;  // JSON "want"
  // "have: (a,b)" and "want: (x,y)".
  std::vector<std::string> Lines() const override;
  void MarshalJSONTo(std::string& out) const override;
};

// A "lirra_type_error" at `loc` reading "<name>: arity mismatch" with an ArityFormatErrDetail; the
// variadic argument is not listed among the wanted types.
ast::ErrorPtr ArityFormatMismatchError(const std::vector<ast::TermPtr>& operands, std::string_view name,
                                       ast::LocationPtr loc, const types::Function* fn);

// Future-keyword imports (import future.keywords.in) and the import of all of them (future.keywords).
bool IsFutureKeyword(const ast::Import& imp, std::string_view keyword);
bool IsAllFutureKeywords(const ast::Import& imp);
// The keyword an import names (its alias when it has one, a wildcard reported as "_") and whether the
// import is the future-keyword import of that keyword (never for an aliased import).
std::pair<std::string, bool> WhichFutureKeyword(const ast::Import& imp);
// A copy of the list without the imports whose path starts with the variable `future`.
std::vector<ast::ImportPtr> FilterFutureImports(const std::vector<ast::ImportPtr>& imports);

}  // namespace pexo::format
