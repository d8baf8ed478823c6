// The formatter's entry points: options and target span, the preparation pass over the tree (syntax
// flags, wildcard names, default locations), the import adjustment per language version, the
// verification mode and the errors.
#include "pexo/format/format.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/expressions.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/scalars.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"
#include "pexo/ast/version_check.h"
#include "pexo/format/writer.h"

namespace pexo::format {

using ast::ImportPtr;
using ast::LirraVersion;
using internal::kDefaultFile;
using ostrel::Error;
using ostrel::Result;

// Errors.

std::string UnformattedError::Message() const {
  if (Loc == nullptr) return "source is not formatted";
  return ostrel::Format("%s:%d: source is not formatted", Loc->File(), Loc->Row);
}

// Two lines, types joined by commas without spaces, such as "have: (string,number)" and "want:
// (string)".
std::vector<std::string> ArityFormatErrDetail::Lines() const {
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ",";
      out += v[i];
    }
    return out;
  };
  return {"have: (" + join(Have) + ")", "want: (" + join(Want) + ")"};
}

// Builds the object by hand with `have` before `want`; an empty list comes out as [] and not as
// null.
void ArityFormatErrDetail::MarshalJSONTo(std::string& out) const {
  auto list = [&](const std::vector<std::string>& v) {
    out += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ",";
      ostrel::AppendJSONString(out, v[i], {.keep_invalid_utf8 = true});
    }
    out += "]";
  };
  out += "{\"have\":";
  list(Have);
  out += ",\"want\":";
  list(Want);
  out += "}";
}

ast::ErrorPtr ArityFormatMismatchError(const std::vector<ast::TermPtr>& operands, std::string_view name,
                                       ast::LocationPtr loc, const types::Function* fn) {
  auto detail = std::make_shared<ArityFormatErrDetail>();
  for (const auto& t : operands) detail->Have.emplace_back(t == nullptr ? "???" : ast::ValueName(*t->get()));
  if (fn != nullptr) {
    for (const auto& a : fn->Args()) detail->Want.push_back(a == nullptr ? "???" : a->String());
  }
  auto e = std::make_shared<ast::Error>();
  e->Code = std::string(ast::kTypeErr);
  e->Location = std::move(loc);
  e->Message = ostrel::Format("%s: %s", name, "arity mismatch");
  e->Details = std::move(detail);
  return e;
}

// Future-keyword imports.

namespace {

// Null covers both an import without a path and a path that is not a reference, so the predicates
// below need only one test.
const ast::Ref* PathRef(const ast::Import& imp) {
  return imp.Path == nullptr ? nullptr : imp.Path->get()->As<ast::Ref>();
}

bool IsVarNamed(const ast::TermPtr& t, std::string_view name) {
  const auto* v = t == nullptr ? nullptr : t->get()->As<ast::Var>();
  return v != nullptr && v->name() == name;
}

bool IsStringNamed(const ast::TermPtr& t, std::string_view s) {
  const auto* v = t == nullptr ? nullptr : t->get()->As<ast::StringValue>();
  return v != nullptr && v->text() == s;
}

// The path is exactly `head.second` (a variable and a string).
bool PathIs(const ast::Import& imp, std::string_view head, std::string_view second) {
  const ast::Ref* r = PathRef(imp);
  return r != nullptr && r->size() == 2 && IsVarNamed((*r)[0], head) && IsStringNamed((*r)[1], second);
}

bool isLirraV1Compatible(const ast::Import& imp) { return PathIs(imp, "lirra", "v1"); }
bool isLirraV2Compatible(const ast::Import& imp) { return PathIs(imp, "lirra", "v2"); }

// Matches anything whose path starts with `future`, so it is wider than IsFutureKeyword and
// IsAllFutureKeywords, which compare the whole path.
bool isFutureKeywordImport(const ast::Import& imp) {
  const ast::Ref* r = PathRef(imp);
  return r != nullptr && !r->empty() && IsVarNamed((*r)[0], "future");
}

}  // namespace

// The length must be exactly three: `future.keywords.in` matches "in", while `future.keywords`
// alone is left to IsAllFutureKeywords.
bool IsFutureKeyword(const ast::Import& imp, std::string_view keyword) {
  const ast::Ref* r = PathRef(imp);
  return r != nullptr && r->size() == 3 && IsVarNamed((*r)[0], "future") && IsStringNamed((*r)[1], "keywords") &&
         IsStringNamed((*r)[2], keyword);
}

bool IsAllFutureKeywords(const ast::Import& imp) { return PathIs(imp, "future", "keywords"); }

// Gives the name the import binds and whether it is a plain future keyword. `future.keywords.in`
// yields {"in", true} and `data.foo` yields {"foo", false}; with an alias the result is the alias
// and false, even for a keyword path.
std::pair<std::string, bool> WhichFutureKeyword(const ast::Import& imp) {
  std::string name;
  if (!imp.Alias.empty()) {
    name = imp.Alias;
  } else if (imp.Path != nullptr) {
    const ast::Value* v = imp.Path->get();
    if (const auto* var = v->As<ast::Var>()) {
      name = std::string(var->name());
    } else if (const auto* r = v->As<ast::Ref>()) {
      if (r->size() == 1) {
        if (const auto* hv = (*r)[0]->get()->As<ast::Var>()) name = std::string(hv->name());
      } else if (r->size() > 1) {
        const ast::TermPtr& last = (*r)[r->size() - 1];
        if (const auto* s = last->get()->As<ast::StringValue>()) {
          name = std::string(s->text());
        } else {
          name = last->String();
        }
      }
    }
  }
  // Names that start with `$` are internal, so they are given out as the wildcard `_`.
  if (!name.empty() && name[0] == '$') name = "_";
  if (!imp.Alias.empty()) return {name, false};
  return {name, IsFutureKeyword(imp, name)};
}

std::vector<ImportPtr> FilterFutureImports(const std::vector<ImportPtr>& imports) {
  std::vector<ImportPtr> out;
  out.reserve(imports.size());
  for (const auto& i : imports) {
    if (!isFutureKeywordImport(*i)) out.push_back(i);
  }
  return out;
}

// An explicit VersionSpan wins over the single version. Without either, both ends are v1; kV0V1
// widens to v0 through v1, and another single version is both the low and the high end.
std::pair<LirraVersion, LirraVersion> targetSpan(const Opts& o) {
  if (o.VersionSpan.Min() != LirraVersion::kUndefined) return {o.VersionSpan.Min(), o.VersionSpan.Max()};
  switch (o.LirraVersion) {
    case LirraVersion::kUndefined:
      return {LirraVersion::kV1, LirraVersion::kV1};
    case LirraVersion::kV0V1:
      return {LirraVersion::kV0, LirraVersion::kV1};
    default:
      return {o.LirraVersion, o.LirraVersion};
  }
}

namespace {

// The file name kDefaultFile marks the location as made up; AstWithOpts checks for that before it
// reports a file. The location holds its own copy of the node's text.
ast::LocationPtr DefaultLocation(std::string text) {
  auto loc = ast::NewLocation();
  loc->Text = ast::LocationText(std::move(text));
  loc->SetFile(std::string(kDefaultFile));
  loc->Row = 1;
  loc->Col = 1;
  return loc;
}

// Import adjustment.

ast::LocationPtr nextImportLoc(const std::vector<ImportPtr>& imports, const ast::Import& imp) {
  // Places a new import one row below the last `future` or `lirra.v1` import: with those on rows 3
  // and 5 it gets row 6. Imports without a location are passed over, and if none qualifies the
  // default row 1 stays.
  int row = -1;
  for (const auto& i : imports) {
    if (i->Location == nullptr) continue;
    if (isFutureKeywordImport(*i) || isLirraV1Compatible(*i)) row = std::max(row, i->Location->Row);
  }
  if (row < 0) return DefaultLocation(ast::String(imp));
  auto loc = DefaultLocation(ast::String(imp));
  loc->Row = row + 1;
  return loc;
}

void AppendImport(std::vector<ImportPtr>& imports, ast::TermPtr path) {
  auto imp = std::make_shared<ast::Import>();
  imp->Path = std::move(path);
  // The path has to be set by now, since the location's text is the printed import, and the row is
  // computed from the list before the new entry joins it.
  imp->Location = nextImportLoc(imports, *imp);
  imports.push_back(std::move(imp));
}

ast::TermPtr RefPath(std::string_view head, std::initializer_list<std::string_view> rest) {
  ast::TermList terms;
  terms.push_back(ast::VarTerm(head));
  for (std::string_view s : rest) terms.push_back(ast::StringTerm(s));
  return ast::RefTerm(terms);
}

void ensureLirraImport(std::vector<ImportPtr>& imports, std::string_view version) {
  for (const auto& i : imports) {
    if (PathIs(*i, "lirra", version)) return;
  }
  AppendImport(imports, RefPath("lirra", {version}));
}

// Adds nothing if all keywords or this one are already imported. An import of `every` also covers
// `in`, so `in` gets no line of its own then.
void ensureFutureKeywordImport(std::vector<ImportPtr>& imports, std::string_view kw) {
  for (const auto& i : imports) {
    if (IsAllFutureKeywords(*i) || IsFutureKeyword(*i, kw) || (kw == "in" && IsFutureKeyword(*i, "every"))) return;
  }
  const std::string text = "future.keywords." + std::string(kw);
  auto t = ast::ParseTerm(text);
  // If the text does not parse as a term, the same path is built by hand, so an import is added
  // either way.
  AppendImport(imports, t ? *t : RefPath("future", {"keywords", kw}));
}

void RemoveIf(std::vector<ImportPtr>& imports, bool (*pred)(const ast::Import&)) {
  imports.erase(std::remove_if(imports.begin(), imports.end(), [&](const ImportPtr& i) { return pred(*i); }),
                imports.end());
}

// Decides by the ends of the target span which language and keyword imports the module needs.
// `used` comes from the preparation pass and is an ordered set, so added keywords always appear in
// the same order.
std::vector<ImportPtr> formatImports(std::vector<ImportPtr> imports, LirraVersion lowest, LirraVersion highest,
                                     const std::set<std::string>& used, bool drop) {
  // The whole target is v2 here. Without drop the imports stay as they were; with it the language
  // imports and all `future` ones go.
  if (lowest == LirraVersion::kV2) {
    if (!drop) return imports;
    RemoveIf(imports, [](const ast::Import& i) { return isLirraV1Compatible(i) || isLirraV2Compatible(i); });
    return FilterFutureImports(imports);
  }
  if (highest == LirraVersion::kV2) {
    // The v2 import is added before the others are removed, because nextImportLoc takes its row
    // from the v1 and `future` imports still in the list.
    ensureLirraImport(imports, "v2");
    RemoveIf(imports, isLirraV1Compatible);
    return FilterFutureImports(imports);
  }
  bool hasV2 = false;
  for (const auto& i : imports) hasV2 = hasV2 || isLirraV2Compatible(*i);
  // A v2 import makes the v1 one redundant, as does a target that starts at v1 when drop is set.
  // Otherwise a span over two versions gets `lirra.v1`, so one text can serve both.
  if (hasV2 || (lowest == LirraVersion::kV1 && drop)) {
    RemoveIf(imports, isLirraV1Compatible);
  } else if (lowest != highest) {
    ensureLirraImport(imports, "v1");
  }
  // Computed after the changes above, so a `lirra.v1` import that was just added counts and one
  // just removed does not.
  bool langImport = hasV2;
  for (const auto& i : imports) langImport = langImport || isLirraV1Compatible(*i);
  // With no language import and a top version other than v1, each used keyword needs its own
  // import, and existing ones stay.
  if (highest != LirraVersion::kV1 && !langImport) {
    for (const std::string& kw : used) ensureFutureKeywordImport(imports, kw);
    return imports;
  }
  if (drop || langImport) imports = FilterFutureImports(imports);
  // `not`, `and` and `or` are imported even for v1, unless v2 is imported. A v1 module that uses
  // `every` and `or`, with drop set, loses its `future` imports and then gets `future.keywords.or`
  // back.
  if (!hasV2) {
    for (const std::string& kw : used) {
      if (kw == "not" || kw == "and" || kw == "or") ensureFutureKeywordImport(imports, kw);
    }
  }
  return imports;
}

// The preparation pass.

std::string NodeText(ast::NodeRef n) {
  // Source text for a made-up location. Kinds without a case here give an empty string.
  std::string out;
  switch (n.kind()) {
    case ast::NodeRef::Kind::kPackage:
      return ast::String(*n.package());
    case ast::NodeRef::Kind::kImport:
      return ast::String(*n.import());
    case ast::NodeRef::Kind::kComment:
      return ast::String(*n.comment());
    case ast::NodeRef::Kind::kRule:
      return ast::String(*n.rule());
    case ast::NodeRef::Kind::kHead:
      return ast::String(*n.head());
    case ast::NodeRef::Kind::kExpr:
      return n.expr()->String();
    case ast::NodeRef::Kind::kWith:
      return n.with()->String();
    case ast::NodeRef::Kind::kTerm:
      return n.term()->String();
    case ast::NodeRef::Kind::kSomeDecl:
      (void)n.some()->AppendText(out);
      return out;
    case ast::NodeRef::Kind::kEvery:
      (void)n.every()->AppendText(out);
      return out;
    case ast::NodeRef::Kind::kLogicalAnd:
      (void)n.logicalAnd()->AppendText(out);
      return out;
    case ast::NodeRef::Kind::kLogicalOr:
      (void)n.logicalOr()->AppendText(out);
      return out;
    case ast::NodeRef::Kind::kValue:
      return n.value()->String();
    default:
      return out;
  }
}

// The node's location field, when it has one that the formatter may set.
ast::LocationPtr* LocField(ast::NodeRef n) {
  // The walk hands out const nodes, so the const is cast away to let the caller fill the field in.
  // Terms return null because visit sets their location itself.
  switch (n.kind()) {
    case ast::NodeRef::Kind::kPackage:
      return &const_cast<ast::Package*>(n.package())->Location;
    case ast::NodeRef::Kind::kImport:
      return &const_cast<ast::Import*>(n.import())->Location;
    case ast::NodeRef::Kind::kComment:
      return &const_cast<ast::Comment*>(n.comment())->Location;
    case ast::NodeRef::Kind::kRule:
      return &const_cast<ast::Rule*>(n.rule())->Location;
    case ast::NodeRef::Kind::kHead:
      return &const_cast<ast::Head*>(n.head())->Location;
    case ast::NodeRef::Kind::kExpr:
      return &const_cast<ast::Expr*>(n.expr())->Location;
    case ast::NodeRef::Kind::kWith:
      return &const_cast<ast::With*>(n.with())->Location;
    case ast::NodeRef::Kind::kSomeDecl:
      return &const_cast<ast::SomeDecl*>(n.some())->Location;
    case ast::NodeRef::Kind::kEvery:
      return &const_cast<ast::Every*>(n.every())->Location;
    case ast::NodeRef::Kind::kLogicalAnd:
      return &const_cast<ast::LogicalAnd*>(n.logicalAnd())->Location;
    case ast::NodeRef::Kind::kLogicalOr:
      return &const_cast<ast::LogicalOr*>(n.logicalOr())->Location;
    case ast::NodeRef::Kind::kValue:
      if (const auto* no = n.valueAs<ast::Not>()) {
        // Immortal nodes are not to be modified, so no field is offered for them.
        if (no->IsImmortal()) return nullptr;
        return &const_cast<ast::Not*>(no)->Location;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// State of one walk over the tree. It refers to the caller's options and to the FmtOpts it fills,
// so the walk has to finish before AstWithOpts moves those into the writer.
struct Prep {
  const Opts& o;
  internal::FmtOpts& fo;
  std::set<std::string> used;
  struct Wild {
    // Points at the term where the wildcard was first met, so that it can be renamed later; the
    // tree must stay in place during the walk.
    ast::Term* first = nullptr;
    bool renamed = false;
  };
  std::unordered_map<std::string, Wild> wildcards;

  // A wildcard met once keeps its name. When the same one turns up again, the uses must stay
  // linked, which separate `_` would not show, so they get a visible name: `$0` becomes `_0`, and
  // `$_a` becomes `_a` because its underscore is already there.
  void unmangleWildcardVar(ast::Term& t) {
    const auto* v = t.get()->As<ast::Var>();
    if (v == nullptr || !v->IsWildcard()) return;
    const std::string name(v->name());
    auto it = wildcards.find(name);
    if (it == wildcards.end()) {
      wildcards.emplace(name, Wild{&t, false});
      return;
    }
    const std::string rest = name.substr(1);
    const std::string visible = !rest.empty() && rest[0] == '_' ? rest : "_" + rest;
    // The second sighting renames the first term as well, once. If both are the same object, the
    // SetValue below takes care of it.
    if (!it->second.renamed && it->second.first != &t) {
      it->second.first->SetValue(ast::Var::New(visible));
      it->second.renamed = true;
    }
    t.SetValue(ast::Var::New(visible));
  }

  bool visit(ast::NodeRef n) {
    using K = ast::NodeRef::Kind;
    switch (n.kind()) {
      case K::kRule: {
        if (n.rule()->Head == nullptr) break;
        const ast::Head& h = *n.rule()->Head;
        const size_t len = ast::HeadRef(h).size();
        // Set for heads such as `a.b.c`, with a reference longer than two, and for two-part heads
        // with a key but no value.
        if (len > 2 || (len == 2 && h.Key != nullptr && h.Value == nullptr)) fo.refHeads = true;
        break;
      }
      case K::kBody:
        return false;
      case K::kImport: {
        const ast::Import& imp = *n.import();
        // An aliased keyword import returns false here and so adds nothing to futureKeywords.
        auto [kw, ok] = WhichFutureKeyword(imp);
        if (ok) fo.futureKeywords.push_back(kw);
        if (isLirraV1Compatible(imp)) {
          // A language import brings in both `contains` and `if`, while the single keyword imports
          // further down set just their own flag.
          fo.contains = fo.ifs = true;
        } else if (isLirraV2Compatible(imp)) {
          fo.lirraV2Imported = fo.contains = fo.ifs = true;
        } else if (IsAllFutureKeywords(imp)) {
          fo.contains = fo.ifs = true;
        } else if (IsFutureKeyword(imp, "contains")) {
          fo.contains = true;
        } else if (IsFutureKeyword(imp, "if")) {
          fo.ifs = true;
        }
        break;
      }
      case K::kExpr: {
        const ast::Expr& e = *n.expr();
        const auto* terms = e.CallTerms();
        const ast::Builtin* op = terms != nullptr && !terms->empty() ? internal::lookupOperator(*(*terms)[0]) : nullptr;
        const size_t nops = terms != nullptr && !terms->empty() ? terms->size() - 1 : 0;
        // The operand count has to fit as well: `in` is recorded only for calls that
        // writeInOperator would print as `x in xs` or `k, v in xs`, not for one with an extra
        // operand.
        if (op != nullptr &&
            ((op->Name == ast::Member().Name && nops == 2) || (op->Name == ast::MemberWithKey().Name && nops == 3))) {
          used.insert("in");
        } else if (ast::IsEvery(e)) {
          used.insert("every");
        } else if (ast::IsNot(e)) {
          used.insert("not");
        } else if (ast::IsAnd(e)) {
          used.insert("and");
        } else if (ast::IsOr(e)) {
          used.insert("or");
        }
        // Kept outside the chain above because a negated `and` or `or` needs two keywords, its own
        // and `not`.
        if (e.Negated && (ast::IsAnd(e) || ast::IsOr(e))) used.insert("not");
        break;
      }
      case K::kTerm: {
        auto* t = const_cast<ast::Term*>(n.term());
        // Immortal terms must keep both name and location, so the visit ends before anything is
        // changed.
        if (t->IsImmortal()) return false;
        // Comes before the default location is made, since that location's text is the term's
        // printed form and should show the new name.
        unmangleWildcardVar(*t);
        if (!fo.anyLocalVar) {
          if (const auto* v = t->get()->As<ast::Var>(); v != nullptr && v->IsGenerated()) fo.anyLocalVar = true;
        }
        if (o.UseDefaultLocations || t->Loc() == nullptr) {
          t->SetLoc(DefaultLocation(t->String()));
          fo.anyDefaultLoc = true;
        }
        return false;
      }
      default:
        break;
    }
    // With UseDefaultLocations even real locations are replaced; otherwise only missing ones are
    // filled in.
    if (ast::LocationPtr* f = LocField(n); f != nullptr && (o.UseDefaultLocations || *f == nullptr)) {
      *f = DefaultLocation(NodeText(n));
    }
    return false;
  }
};

// A copy of the node of the same kind, held by `keep`; the reference to it.
ast::NodeRef CopyNode(ast::NodeRef x, std::shared_ptr<void>& keep) {
  using K = ast::NodeRef::Kind;
  // NodeRef does not own its node, so the copy lives only as long as `keep`; the caller has to
  // hold that until writing is done.
  auto hold = [&](auto p) {
    keep = p;
    return ast::NodeRef(*p);
  };
  switch (x.kind()) {
    case K::kModule:
      return hold(ast::Copy(*x.module()));
    case K::kPackage:
      return hold(ast::Copy(*x.package()));
    case K::kImport:
      return hold(ast::Copy(*x.import()));
    case K::kComment:
      return hold(ast::Copy(*x.comment()));
    case K::kRule:
      return hold(ast::Copy(*x.rule()));
    case K::kHead:
      return hold(ast::Copy(*x.head()));
    case K::kBody:
      return hold(std::make_shared<ast::Body>(x.body()->Copy()));
    case K::kExpr:
      return hold(x.expr()->Copy());
    case K::kWith:
      return hold(x.with()->Copy());
    case K::kTerm: {
      auto t = std::make_shared<ast::TermPtr>(x.term()->Copy());
      keep = t;
      return ast::NodeRef(**t);
    }
    // A value has no location of its own, so its copy is wrapped in a term. The kind changes from
    // kValue to kTerm, and later switches see a term.
    case K::kValue: {
      auto t = std::make_shared<ast::TermPtr>(ast::NewTerm(ast::CopyValue(*x.value())));
      keep = t;
      return ast::NodeRef(**t);
    }
    default:
      return x;
  }
}

// Cuts a run of line breaks at the end to a single one: "a\n\n\n" becomes "a\n". Text that does
// not end in a line break is returned unchanged and gains none.
std::string squashTrailingNewlines(std::string s) {
  if (s.empty() || s.back() != '\n') return s;
  size_t n = s.size();
  while (n > 0 && s[n - 1] == '\n') --n;
  s.resize(n + 1);
  return s;
}

}  // namespace

namespace {

std::string_view KindName(ast::NodeRef x) {
  switch (x.kind()) {
    case ast::NodeRef::Kind::kSomeDecl:
      return "some declaration";
    case ast::NodeRef::Kind::kEvery:
      return "every";
    case ast::NodeRef::Kind::kLogicalAnd:
      return "and";
    case ast::NodeRef::Kind::kLogicalOr:
      return "or";
    case ast::NodeRef::Kind::kArgs:
      return "argument list";
    case ast::NodeRef::Kind::kAnnotations:
      return "annotations";
    default:
      return "<nil>";
  }
}

}  // namespace

// Copies the tree if asked, walks it to collect flags and fill in locations, then writes it and
// turns collected errors into the result. With SkipCopy the caller's own tree is changed: names,
// locations and, for a module, the import list.
Result<std::string> AstWithOpts(ast::NodeRef x, Opts opts) {
  using K = ast::NodeRef::Kind;
  switch (x.kind()) {
    case K::kModule:
    case K::kPackage:
    case K::kImport:
    case K::kComment:
    case K::kRule:
    case K::kHead:
    case K::kBody:
    case K::kExpr:
    case K::kWith:
    case K::kTerm:
    case K::kValue:
      break;
    default:
      return ostrel::Unexpected(ostrel::Errorf("not an ast element: %s", KindName(x)));
  }
  std::shared_ptr<void> copy;
  // Taken before the copy, which turns a value into a term; afterwards the kind no longer tells.
  const bool wasValue = x.kind() == ast::NodeRef::Kind::kValue;
  ast::TermPtr valueTerm;
  if (!opts.SkipCopy) {
    x = CopyNode(x, copy);
  } else if (wasValue) {
    // Even without a copy a value needs a term around it, and valueTerm keeps that one alive until
    // the function returns.
    valueTerm = ast::NewTerm(x.value()->Share());
    x = ast::NodeRef(*valueTerm);
  }
  const bool bareValue = wasValue;

  const auto [lowest, highest] = targetSpan(opts);
  internal::FmtOpts fo;
  // A target that reaches beyond v0 has these on from the start; for v0 only the walk can turn on
  // `contains` and `if`, from the module's imports.
  if (highest != LirraVersion::kV0) fo.lirraV1 = fo.contains = fo.ifs = true;
  if (highest == LirraVersion::kV2) fo.lirraV2 = true;
  // Keywords in references depend on the low end of the span, because the output must also be
  // readable at the oldest targeted version.
  const LirraVersion capsVersion = lowest == LirraVersion::kUndefined ? LirraVersion::kV1 : lowest;
  if (opts.Capabilities != nullptr) {
    fo.allowKeywordsInRefs = opts.Capabilities->ContainsFeatureAt(ast::kFeatureKeywordsInRefs, capsVersion);
  } else {
    static const ast::Capabilities* byVersion[5] = {};
    static std::once_flag once[5];
    const auto k = static_cast<size_t>(capsVersion) % 5;
    // Each version's table is built once, even with several threads formatting, and is never
    // freed. The read below is ordered after call_once, so it sees the finished pointer.
    std::call_once(once[k],
                   [&] { byVersion[k] = new ast::Capabilities(ast::CapabilitiesForThisVersion({capsVersion})); });
    fo.allowKeywordsInRefs = byVersion[k]->ContainsFeatureAt(ast::kFeatureKeywordsInRefs, capsVersion);
  }

  Prep prep{opts, fo, {}, {}};
  // Runs before the writer takes over the flags and before formatImports, which depends on
  // prep.used.
  ast::WalkNodes(x, [&](ast::NodeRef n) { return prep.visit(n); });
  if (bareValue) {
    // A bare value prints through a term with an empty location.
    const_cast<ast::Term*>(x.term())->SetLoc(ast::NewLocation());
  }

  internal::Writer w;
  w.opts = std::move(fo);
  w.check = opts.checker.get();

  // Single nodes are written with an empty comment list; a module goes through writeModule, which
  // takes none.
  internal::Comments none;
  ostrel::Status st = ostrel::OkStatus();
  switch (x.kind()) {
    case K::kExpr:
      st = w.writeExpr(*x.expr(), none);
      break;
    case K::kPackage:
      st = w.writePackage(*x.package(), none);
      break;
    case K::kWith:
      st = w.writeWith(*x.with(), none, false);
      break;
    case K::kImport: {
      // The pointer is made with an empty owner, so the vector does not free the node, which still
      // belongs to the tree.
      std::vector<ImportPtr> one{
          std::shared_ptr<ast::Import>(std::shared_ptr<void>(), const_cast<ast::Import*>(x.import()))};
      st = w.writeImports(one, none);
      break;
    }
    case K::kComment: {
      std::vector<ast::CommentPtr> one{
          std::shared_ptr<ast::Comment>(std::shared_ptr<void>(), const_cast<ast::Comment*>(x.comment()))};
      st = w.writeComments(one);
      break;
    }
    case K::kRule:
      st = w.writeRule(*const_cast<ast::Rule*>(x.rule()), false, none);
      break;
    case K::kBody:
      // A body's error is returned as it is, without passing through formatError.
      if (auto s = w.writeBody(*x.body(), none); !s) return ostrel::Unexpected(s.error());
      break;
    case K::kTerm:
      st = w.writeTerm(x.term()->Share(), none);
      break;
    case K::kModule: {
      auto* m = const_cast<ast::Module*>(x.module());
      const bool drop = opts.DropDirectiveImports || opts.DropRedundantImports;
      // The imports are settled between the walk and the writing, once the used keywords are known
      // and before writeModule prints them.
      m->Imports = formatImports(m->Imports, lowest, highest, prep.used, drop);
      st = w.writeModule(*m);
      // An UnformattedError goes out unchanged so that SourceWithOpts can recognize it by type;
      // other errors are collected through formatError.
      if (!st && ostrel::As<UnformattedError>(st.error()) != nullptr) return ostrel::Unexpected(st.error());
      break;
    }
    case K::kHead:
      st = w.writeHead(*const_cast<ast::Head*>(x.head()), false, false, none);
      break;
    default:
      return ostrel::Unexpected(ostrel::Errorf("not an ast element: %s", NodeText(x)));
  }
  if (!st) w.formatError(st.error());
  // Checked apart from the status, because arity mismatches land in errs while the writer still
  // reports success.
  if (!w.errs.empty()) return ostrel::Unexpected(ast::ToError(w.errs));
  std::string out = squashTrailingNewlines(std::move(w.buf));
  if (x.kind() == K::kModule && opts.checker != nullptr) {
    // The whole text must match, its tail included (comments after the last rule, blank lines).
    const std::string src = squashTrailingNewlines(opts.checker->src);
    if (src != out) {
      size_t i = 0;
      while (i < src.size() && i < out.size() && src[i] == out[i]) ++i;
      auto loc = ast::NewLocation();
      // The texts agree up to i, so line breaks counted in the output give the source row too. For
      // "a\nb" against "a\nc", i is 2 and the row is 2.
      loc->Row = 1 + static_cast<int>(std::count(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(i), '\n'));
      const ast::Module* m = x.module();
      // A made-up package location has no real file name, so the file is then left unset.
      if (m->Package != nullptr && m->Package->Location != nullptr &&
          !internal::IsDefaultLoc(m->Package->Location.get())) {
        loc->SetFile(m->Package->Location->File());
      }
      return ostrel::Unexpected(Error(std::make_shared<UnformattedError>(loc)));
    }
  }
  return out;
}

// Parses the text, checks it against the top version of the span, then formats it. Parse and
// version errors return before anything is written.
Result<std::string> SourceWithOpts(std::string_view filename, std::string_view src, Opts opts) {
  const auto [lowest, highest] = targetSpan(opts);
  ast::ParserOptions po;
  // The caller's parser options win. Otherwise a v1 or v2 low end selects the parser version, and
  // one still undefined after that becomes v1.
  if (opts.ParserOptions != nullptr) {
    po = *opts.ParserOptions;
  } else if (lowest == LirraVersion::kV1 || lowest == LirraVersion::kV2) {
    po.lirraVersion = lowest;
  }
  if (po.lirraVersion == LirraVersion::kUndefined) po.lirraVersion = LirraVersion::kV1;
  // The module is created in this function and nobody else holds it, so it can be changed in place
  // without a copy.
  opts.SkipCopy = true;
  OSTREL_ASSIGN_OR_RETURN(ast::ModulePtr m, ast::ParseModuleWithOpts(filename, src, po));
  if (highest != LirraVersion::kV0) {
    ast::VersionCheckOptions vc{true, true, true, true, true, false, false, false};
    ast::Errors errs = highest == LirraVersion::kV2 ? ast::CheckLirraV2Module(*m, vc) : ast::CheckLirraV1Module(*m, vc);
    if (!errs.empty()) return ostrel::Unexpected(ast::ToError(std::move(errs)));
  }
  if (opts.RequireFormatted) {
    opts.checker = std::make_shared<internal::SrcChecker>();
    // The checker keeps its own copy of the source, which the writer and the final comparison in
    // AstWithOpts both use.
    opts.checker->src = std::string(src);
  }
  auto out = AstWithOpts(ast::NodeRef(*m), opts);
  if (out) return out;
  // Already carries its own file and row, so it is passed on as is; other errors are prefixed with
  // the file name.
  if (ostrel::As<UnformattedError>(out.error()) != nullptr) return out;
  return ostrel::Unexpected(ostrel::Wrap(out.error(), "%s", filename));
}

}  // namespace pexo::format
