/*
 * Turns the import list of a query into parser options in two separate passes. Both view an import
 * path as a span of terms, compare its leading terms with fixed names and skip paths that belong
 * to something else. The first pass builds fresh options and can fail; the second adjusts the
 * options it is handed.
 */
#include "pexo/lirra/future.h"

#include "internal/core/error.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/scalars.h"

namespace pexo::lirra {

namespace {

// The terms of an import path: a reference's terms, or the single variable.
ast::TermSpan PathTerms(const ast::TermPtr& path, ast::TermPtr* single) {
  if (const auto* r = path->get()->As<ast::Ref>()) return r->span();
  *single = path;
  // The span covers the caller's variable, not a local, so `single` must live for as long as the
  // span is read.
  return ast::TermSpan(single, 1);
}

bool IsVar(const ast::TermPtr& t, std::string_view name) {
  const auto* v = t->get()->As<ast::Var>();
  return v != nullptr && v->name() == name;
}

bool IsString(const ast::TermPtr& t, std::string_view s) {
  const auto* v = t->get()->As<ast::StringValue>();
  return v != nullptr && v->text() == s;
}

}  // namespace

ostrel::Status ParserOptionsFromFutureImports(const std::vector<ast::ImportPtr>& imports, ast::ParserOptions* out) {
  ast::ParserOptions opts;
  for (const auto& imp : imports) {
    ast::TermPtr single;
    ast::TermSpan path = PathTerms(imp->Path, &single);
    if (path.empty() || !IsVar(path[0], "future")) continue;
    if (path.size() >= 2 && !IsString(path[1], "keywords")) {
      *out = opts;
      return ostrel::Unexpected(ostrel::Error("unknown future import: " + ast::String(*imp)));
    }
    // A bare `future.keywords` ends the loop: the flag replaces the keywords gathered so far, and
    // later imports are not looked at.
    if (path.size() == 2) {
      ast::ParserOptions all;
      all.AllFutureKeywords = true;
      *out = all;
      return ostrel::OkStatus();
    }
    if (path.size() == 3) {
      if (!imp->Alias.empty()) {
        *out = opts;
        return ostrel::Unexpected(ostrel::Error("alias not supported"));
      }
      // For example, `future.keywords.in` adds "in"; a repeated import adds its keyword again.
      if (const auto* s = path[2]->get()->As<ast::StringValue>()) opts.FutureKeywords.emplace_back(s->text());
    }
  }
  *out = opts;
  return ostrel::OkStatus();
}

ast::ParserOptions ParserOptionsWithLirraVersionImports(const std::vector<ast::ImportPtr>& imports,
                                                        ast::ParserOptions opts) {
  for (const auto& imp : imports) {
    ast::TermPtr single;
    ast::TermSpan path = PathTerms(imp->Path, &single);
    if (path.size() != 2 || !IsVar(path[0], "lirra")) continue;
    ast::LirraVersion target;
    if (IsString(path[1], "v1")) {
      target = ast::LirraVersion::kV1;
    } else if (IsString(path[1], "v2")) {
      target = ast::LirraVersion::kV2;
    } else {
      continue;
    }
    ast::LirraVersion cur =
        opts.lirraVersion == ast::LirraVersion::kUndefined ? ast::LirraVersion::kV1 : opts.lirraVersion;
    // When no raised span comes back the version stays untouched, so an undefined one remains
    // undefined.
    auto raised = ast::LirraVersionSpan::FromVersion(cur).RaisedTo(target);
    if (raised) opts.lirraVersion = raised->Max();
  }
  return opts;
}

}  // namespace pexo::lirra
