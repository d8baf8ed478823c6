/*
 * Writes, measures, orders and copies the upper part of the syntax tree, from modules down to
 * heads, and answers questions about rules such as their kind and full path. Text flows through
 * the AppendText overloads from module to rule to head to term, with String first reserving a
 * buffer from the matching StringLength. Compare walks the same nesting, and Equal and RuleSet
 * rest on it. Copying a module rebuilds its rules, imports and package before its annotations,
 * since annotations are attached to the new nodes through a table filled on the way. Rules point
 * back to their module, which must be set, with a package, before RuleRef or RulePath can succeed.
 */
#include "pexo/ast/policy_module.h"

#include <unordered_map>

#include "pexo/ast/engine_stack.h"
#include "pexo/ast/fresh_copy_internal.h"
#include "pexo/ast/annotations.h"
#include "pexo/ast/parser_values.h"
#include "pexo/ast/template_string.h"

namespace pexo::ast {

// Takes the else chain apart in a loop. Left to the members' own destructors, each link would
// destroy the next inside its own destructor, and a long chain could exhaust the stack.
Rule::~Rule() {
  RulePtr next = std::move(Else);
  // A use count of 1 means this chain is the link's only owner. A link that is also held elsewhere
  // ends the loop, so its holder keeps the rest of the chain intact.
  while (next && next.use_count() == 1) {
    // The tail is detached before the link dies, so the link's own destructor finds no Else. For
    // A, B, C: destroying A takes B, moves C out of B, lets B go, then handles C.
    RulePtr after = std::move(next->Else);
    next = std::move(after);
  }
}
namespace {

// Only kV0 selects the old layout; kUndefined is written like the newer versions.
bool IsV0(LirraVersion v) { return v == LirraVersion::kV0; }

// An empty body adds nothing, so the braces written by the caller then enclose two spaces.
ostrel::Status AppendBody(std::string& buf, const Body& b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) buf += "; ";
    OSTREL_RETURN_IF_ERROR(b[i]->AppendText(buf));
  }
  return ostrel::OkStatus();
}

ostrel::Status AppendTerm(std::string& buf, const TermPtr& t) { return t->AppendText(buf); }

// Each annotation becomes two comment lines, the marker and its JSON. The second `# ` covers a
// single line, so the JSON must not contain a line break.
ostrel::Status AppendAnnotations(std::string& buf, const std::vector<AnnotationsPtr>& anns) {
  for (const auto& a : anns) {
    buf += "# METADATA\n# ";
    buf += AnnotationsJSON(*a);
    buf += "\n";
  }
  return ostrel::OkStatus();
}

// The else chain from `r` on, link by link.
ostrel::Status AppendElse(std::string& buf, const Rule* r, LirraVersion v) {
  // Follows the chain in a loop, so its length does not add to the call depth. Each link must have
  // a head, while the head's value is optional.
  for (; r != nullptr; r = r->Else.get()) {
    buf += " else ";
    if (r->Head->Value) {
      buf += "= ";
      OSTREL_RETURN_IF_ERROR(AppendTerm(buf, r->Head->Value));
    }
    buf += IsV0(v) ? " { " : " if { ";
    OSTREL_RETURN_IF_ERROR(AppendBody(buf, r->Body));
    buf += " }";
  }
  return ostrel::OkStatus();
}

// Length estimates that follow the layouts below; they size buffers and never decide the text.
int64_t TermLength(const TermPtr& t) { return t ? t->StringLength() : 0; }
// Counts a separator after the last term too, so the sum is one separator too long, which is
// harmless for a buffer size.
int64_t TermsLength(const std::vector<TermPtr>& ts, int64_t sep) {
  int64_t n = 0;
  for (const auto& t : ts) n += TermLength(t) + sep;
  return n;
}

// A rule outside a module has no version to ask for and is written as kV1.
LirraVersion RuleVersion(const Rule& r) { return r.Module ? r.Module->lirraVersionOf() : LirraVersion::kV1; }

}  // namespace

ostrel::Status AppendText(std::string& buf, const Package* p) {
  if (p == nullptr) {
    buf += "<illegal nil package>";
    // Nil and too short paths are written as visible markers and not returned as errors, so
    // printing a damaged tree still succeeds.
    return ostrel::OkStatus();
  }
  auto elems = detail::RefElems(p->Path);
  // The first path element is the root and is never printed, so at least one more is needed. A
  // path of data, a, b prints the part from a on.
  if (elems.size() < 2) {
    buf += "package <illegal path \"";
    if (p->Path) OSTREL_RETURN_IF_ERROR(p->Path->AppendText(buf));
    buf += "\">";
    return ostrel::OkStatus();
  }
  buf += "package ";
  buf += detail::RefText(elems.subspan(1));
  return ostrel::OkStatus();
}

ostrel::Status AppendText(std::string& buf, const Import& i) {
  buf += "import ";
  if (i.Path) OSTREL_RETURN_IF_ERROR(i.Path->AppendText(buf));
  if (!i.Alias.empty()) {
    buf += " as ";
    buf += i.Alias;
  }
  return ostrel::OkStatus();
}

ostrel::Status AppendText(std::string& buf, const Head& h, LirraVersion v) {
  // The flag decides, not the length of Reference; a head without it prints its plain name.
  if (h.HasReference) {
    buf += detail::RefText(TermSpan(h.Reference.data(), h.Reference.size()));
  } else {
    buf += h.Name;
  }
  bool wrote_contains = false;
  // Arguments come first, so a head that has them does not reach the key layouts of the next
  // branch.
  if (!h.Args.empty()) {
    buf += "(";
    for (size_t i = 0; i < h.Args.size(); ++i) {
      if (i > 0) buf += ", ";
      OSTREL_RETURN_IF_ERROR(AppendTerm(buf, h.Args[i]));
    }
    buf += ")";
  } else if (h.Reference.size() == 1 && h.Key) {
    if (IsV0(v)) {
      buf += "[";
      OSTREL_RETURN_IF_ERROR(AppendTerm(buf, h.Key));
      buf += "]";
    } else {
      buf += " contains ";
      OSTREL_RETURN_IF_ERROR(AppendTerm(buf, h.Key));
      wrote_contains = true;
    }
  }
  if (h.Value) {
    buf += h.Assign ? " := " : " = ";
    // A head with a value ends here, so the `contains` form below is for heads without one.
    return AppendTerm(buf, h.Value);
  }
  // Covers a key that goes with a longer reference, as in `a.b contains x`, where Name is empty.
  // The flag keeps the key from being written twice.
  if (!wrote_contains && h.Name.empty() && h.Key) {
    buf += " contains ";
    OSTREL_RETURN_IF_ERROR(AppendTerm(buf, h.Key));
  }
  return ostrel::OkStatus();
}

ostrel::Status AppendText(std::string& buf, const Rule& r, LirraVersion v) {
  OSTREL_RETURN_IF_ERROR(AppendAnnotations(buf, r.Annotations));
  if (r.Default) buf += "default ";
  OSTREL_RETURN_IF_ERROR(AppendText(buf, *r.Head, v));
  // A default rule prints no body, even if the record holds one.
  if (!r.Default) {
    buf += IsV0(v) ? " { " : " if { ";
    OSTREL_RETURN_IF_ERROR(AppendBody(buf, r.Body));
    buf += " }";
  }
  return AppendElse(buf, r.Else.get(), v);
}

ostrel::Status AppendText(std::string& buf, const Module* m) {
  if (m == nullptr) {
    buf += "<nil module>";
    return ostrel::OkStatus();
  }
  for (const auto& a : m->Annotations) {
    // Only annotations for the package as a whole are written at the top. The rules write the ones
    // they hold themselves, directly above their heads.
    if (a->Scope == "package" || a->Scope == "subpackages") {
      buf += "# METADATA\n# ";
      buf += AnnotationsJSON(*a);
      buf += "\n";
    }
  }
  OSTREL_RETURN_IF_ERROR(AppendText(buf, m->Package.get()));
  // One newline ends the package line, and each import or rule starts with another. The first of a
  // group thus follows an empty line, and the rest follow directly.
  buf += "\n";
  if (!m->Imports.empty()) {
    for (const auto& i : m->Imports) {
      buf += "\n";
      OSTREL_RETURN_IF_ERROR(AppendText(buf, *i));
    }
    buf += "\n";
  }
  // One version is settled for the module and used for each rule, so the layouts do not mix.
  const LirraVersion v = m->lirraVersion.Max();
  for (const auto& r : m->Rules) {
    buf += "\n";
    OSTREL_RETURN_IF_ERROR(AppendText(buf, *r, v));
  }
  return ostrel::OkStatus();
}

int64_t StringLength(const Package* p) {
  // The length of the marker text that AppendText writes for a null package.
  if (p == nullptr) return 21;
  // The 8 is `package ` with its space. The path is counted with its unprinted root, so the
  // estimate may run over.
  return 8 + TermLength(p->Path);
}

int64_t StringLength(const Import& i) {
  // `import ` is 7 characters and ` as ` is 4, the latter counted only with an alias.
  return 7 + TermLength(i.Path) + (i.Alias.empty() ? 0 : 4 + static_cast<int64_t>(i.Alias.size()));
}

int64_t StringLength(const Head& h, LirraVersion v) {
  int64_t n = h.HasReference ? TermsLength(h.Reference, 1) : static_cast<int64_t>(h.Name.size());
  if (!h.Args.empty()) n += 2 + TermsLength(h.Args, 2);
  // Brackets take 2 characters and ` contains ` takes 10. The key is counted even when it is
  // already part of the reference, which can only make the estimate larger.
  if (h.Key) n += TermLength(h.Key) + (IsV0(v) ? 2 : 10);
  if (h.Value) n += TermLength(h.Value) + 4;
  return n;
}

int64_t StringLength(const Rule& r, LirraVersion v) {
  int64_t n = 0;
  for (const Rule* cur = &r; cur != nullptr; cur = cur->Else.get()) {
    // An else link counts 8: ` else ` (6) and `= ` (2).
    if (cur != &r) n += 8 + TermLength(cur->Head->Value);
    // Only the first link prints its head, plus the 8 characters of `default ` where that applies.
    n += cur == &r ? StringLength(*r.Head, v) + (r.Default ? 8 : 0) : 0;
    // A default rule has no body to count, but the loop still moves on to its else chain.
    if (cur == &r && r.Default) continue;
    // In v0 the body is framed by ` { ` and ` }`, 3 + 2 = 5; the added `if` makes it 6 + 2 = 8.
    n += (IsV0(v) ? 5 : 8) + cur->Body.StringLength();
  }
  return n;
}

int64_t StringLength(const Module* m) {
  if (m == nullptr) return 12;
  // The 2 is for the newlines after the package line and after the imports. Annotations are not
  // counted, so the buffer grows when there are some.
  int64_t n = StringLength(m->Package.get()) + 2;
  for (const auto& i : m->Imports) n += 1 + StringLength(*i);
  const LirraVersion v = m->lirraVersion.Max();
  for (const auto& r : m->Rules) n += 1 + StringLength(*r, v);
  return n;
}

namespace {
template <class Fn>
std::string Render(int64_t estimate, Fn&& fn) {
  std::string buf;
  if (estimate > 0) buf.reserve(static_cast<size_t>(estimate));
  // A failure yields an empty string and drops the partial text, unlike Expr::String, which
  // returns what was written so far.
  if (!fn(buf)) return "";
  return buf;
}
}  // namespace

std::string String(const Package& p) {
  return Render(StringLength(&p), [&](std::string& b) { return AppendText(b, &p).has_value(); });
}
std::string String(const Import& i) {
  return Render(StringLength(i), [&](std::string& b) { return AppendText(b, i).has_value(); });
}
std::string String(const Head& h) {
  // A head has no link to its module, so no version is known; kUndefined leads to the `contains`
  // layout.
  return Render(StringLength(h, LirraVersion::kUndefined),
                [&](std::string& b) { return AppendText(b, h, LirraVersion::kUndefined).has_value(); });
}
std::string String(const Rule& r) {
  return Render(StringLength(r, RuleVersion(r)),
                [&](std::string& b) { return AppendText(b, r, RuleVersion(r)).has_value(); });
}
std::string String(const Module& m) {
  return WithEngineRoom(
      [&] { return Render(StringLength(&m), [&](std::string& b) { return AppendText(b, &m).has_value(); }); });
}
std::string String(const Comment& c) { return "#" + c.Text; }

}  // namespace pexo::ast

namespace pexo::ast {
namespace {

int CmpTerm(const TermPtr& a, const TermPtr& b) {
  if (a.get() == b.get()) return 0;
  // Absent terms must be sorted out before the dereference below; they come before present ones.
  if (!a) return -1;
  if (!b) return 1;
  return TermValueCompare(*a, *b);
}

int CmpTerms(TermSpan a, TermSpan b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = CmpTerm(a[i], b[i]); c != 0) return c;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int CmpTerms(const std::vector<TermPtr>& a, const std::vector<TermPtr>& b) {
  return CmpTerms(TermSpan(a.data(), a.size()), TermSpan(b.data(), b.size()));
}

// Works on lists of shared pointers and hands the raw pointers to cmp, which therefore has to deal
// with null itself.
template <class T, class Cmp>
int CmpList(const std::vector<T>& a, const std::vector<T>& b, Cmp cmp) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = cmp(a[i].get(), b[i].get()); c != 0) return c;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int CmpStr(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  // string_view::compare promises only a sign, so the result is brought down to -1, 0 or 1 like
  // the other comparisons here.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Settles a comparison that the pointers alone can decide. When done comes back false, both
// records are present and distinct and the caller goes on to the fields; the returned 0 then means
// nothing.
template <class T>
int Absent(const T* a, const T* b, bool* done) {
  *done = true;
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  *done = false;
  return 0;
}

std::vector<TermPtr> CopyTerms(const std::vector<TermPtr>& ts) {
  std::vector<TermPtr> out;
  out.reserve(ts.size());
  // Null entries are kept, so the positions in the list do not shift.
  for (const auto& t : ts) out.push_back(t ? t->Copy() : t);
  return out;
}

}  // namespace

int Compare(const Package* a, const Package* b) {
  bool done;
  int c = Absent(a, b, &done);
  if (done) return c;
  return CmpTerms(detail::RefElems(a->Path), detail::RefElems(b->Path));
}

int Compare(const Import* a, const Import* b) {
  bool done;
  int c = Absent(a, b, &done);
  if (done) return c;
  if (int x = CmpTerm(a->Path, b->Path); x != 0) return x;
  return CmpStr(a->Alias, b->Alias);
}

int Compare(const Head* a, const Head* b) {
  bool done;
  int c = Absent(a, b, &done);
  if (done) return c;
  // A head written with `:=` sorts before one written with `=`, whatever their names. Arguments
  // come next, then reference, name, key and value.
  if (a->Assign != b->Assign) return a->Assign ? -1 : 1;
  if (int x = CmpTerms(a->Args, b->Args); x != 0) return x;
  if (int x = CmpTerms(a->Reference, b->Reference); x != 0) return x;
  if (int x = CmpStr(a->Name, b->Name); x != 0) return x;
  if (int x = CmpTerm(a->Key, b->Key); x != 0) return x;
  return CmpTerm(a->Value, b->Value);
}

int Compare(const Rule* a, const Rule* b) {
  bool done;
  int c = Absent(a, b, &done);
  if (done) return c;
  if (int x = Compare(a->Head.get(), b->Head.get()); x != 0) return x;
  // Among rules with equal heads, the default rule sorts last.
  if (a->Default != b->Default) return a->Default ? 1 : -1;
  if (int x = a->Body.Compare(b->Body); x != 0) return x;
  if (int x = CmpList(a->Annotations, b->Annotations,
                      [](const Annotations* p, const Annotations* q) { return Compare(p, q); });
      x != 0) {
    return x;
  }
  // The else chains are compared link by link through recursion. Location and the module link are
  // not looked at, so rules from different modules can be equal.
  return Compare(a->Else.get(), b->Else.get());
}

int Compare(const Module* a, const Module* b) {
  bool done;
  int c = Absent(a, b, &done);
  if (done) return c;
  if (int x = Compare(a->Package.get(), b->Package.get()); x != 0) return x;
  if (int x = CmpList(a->Imports, b->Imports, [](const Import* p, const Import* q) { return Compare(p, q); }); x != 0) {
    return x;
  }
  if (int x = CmpList(a->Annotations, b->Annotations,
                      [](const Annotations* p, const Annotations* q) { return Compare(p, q); });
      x != 0) {
    return x;
  }
  // Rules are compared last and in order, so two modules with the same rules in a different
  // sequence are not equal. Comments and the language version do not count.
  return CmpList(a->Rules, b->Rules, [](const Rule* p, const Rule* q) { return Compare(p, q); });
}

bool Equal(const Rule* a, const Rule* b) { return a == b || Compare(a, b) == 0; }
bool Equal(const Module* a, const Module* b) { return a == b || Compare(a, b) == 0; }
bool Equal(const Comment* a, const Comment* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  // Comments are equal only at equal locations, whereas rules and modules ignore where they were
  // written.
  return ast::Equal(a->Location.get(), b->Location.get()) && a->Text == b->Text;
}

PackagePtr Copy(const Package& p) {
  // The record is copied as a whole, which still shares the path; the next step replaces that with
  // a copy of its own.
  auto out = std::make_shared<Package>(p);
  if (out->Path) out->Path = out->Path->Copy();
  out->Location = detail::CopyLoc(p.Location);
  return out;
}

ImportPtr Copy(const Import& i) {
  auto out = std::make_shared<Import>(i);
  if (out->Path) out->Path = out->Path->Copy();
  out->Location = detail::CopyLoc(i.Location);
  out->AliasLocation = detail::CopyLoc(i.AliasLocation);
  return out;
}

CommentPtr Copy(const Comment& c) {
  auto out = std::make_shared<Comment>(c);
  out->Location = detail::CopyLoc(c.Location);
  return out;
}

HeadPtr Copy(const Head& h) {
  auto out = std::make_shared<Head>(h);
  out->Reference = CopyTerms(h.Reference);
  out->Args = CopyTerms(h.Args);
  if (out->Key) out->Key = out->Key->Copy();
  if (out->Value) out->Value = out->Value->Copy();
  out->Location = detail::CopyLoc(h.Location);
  // The copy gets a new empty list. Keeping the copied pointer would let tokens added through one
  // head appear in the other.
  out->keywords = std::make_shared<std::vector<internal::Token>>();
  return out;
}

RulePtr Copy(const Rule& r) {
  // Module is carried over too, so the copy still names the original's module until copyModule
  // sets it anew.
  auto out = std::make_shared<Rule>(r);
  out->Location = detail::CopyLoc(r.Location);
  out->Head = Copy(*r.Head);
  out->Body = r.Body.Copy();
  out->Annotations.clear();
  // Each annotation is copied with the new rule as its node; a plain copy would go on pointing to
  // the original rule.
  for (const auto& a : r.Annotations) out->Annotations.push_back(Copy(*a, out.get()));
  if (r.Else) out->Else = Copy(*r.Else);
  return out;
}

namespace {
ModulePtr copyModule(const Module& m);
}  // namespace

ModulePtr Copy(const Module& m) {
  return WithEngineRoom([&] { return copyModule(m); });
}

ModulePtr CopyDetached(const Module& m) {
  return WithEngineRoom([&] {
    // The scope object lives until copyModule has returned, so it covers each copy made inside.
    const detail::FreshCopyScope fresh;
    return copyModule(m);
  });
}

namespace {
ModulePtr copyModule(const Module& m) {
  // Starting from a full copy keeps the fields that are not rebuilt below, such as the language
  // version. Clearing a list only drops the copy's references and leaves the original's nodes
  // alone.
  auto out = std::make_shared<Module>(m);
  // Every rule of the copy, down the else chains, points to the copy, so no back link can outlive
  // the module it names.
  // The copy of each statement by its original, so that every annotation finds its node at once.
  std::unordered_map<const void*, AnnotatedNode> copies;
  copies.reserve(m.Annotations.empty() ? 0 : m.Imports.size() + m.Rules.size() + 1);
  out->Rules.clear();
  for (const auto& r : m.Rules) {
    auto c = Copy(*r);
    for (Rule* x = c.get(); x != nullptr; x = x->Else.get()) x->Module = out.get();
    // Only the first rule of each else chain is entered, under the original's address. An
    // annotation whose node is a later link finds no entry.
    if (!m.Annotations.empty()) copies.emplace(r.get(), c.get());
    out->Rules.push_back(std::move(c));
  }
  out->Imports.clear();
  for (const auto& i : m.Imports) {
    out->Imports.push_back(Copy(*i));
    copies.emplace(i.get(), out->Imports.back().get());
  }
  if (m.Package) {
    out->Package = Copy(*m.Package);
    copies.emplace(m.Package.get(), out->Package.get());
  }
  out->Annotations.clear();
  // Has to come after rules, imports and package, since the table must hold all their copies by
  // now.
  for (const auto& a : m.Annotations) {
    const void* from = NodePtr(a->node);
    // An annotation with no node, or with a node missing from the table, gets an empty node, so it
    // never points back into the original module.
    auto it = from == nullptr ? copies.end() : copies.find(from);
    out->Annotations.push_back(Copy(*a, it == copies.end() ? AnnotatedNode() : it->second));
  }
  out->Comments.clear();
  for (const auto& c : m.Comments) out->Comments.push_back(Copy(*c));
  return out;
}
}  // namespace

// An alias wins; otherwise the last path element gives the name. `data.a.b` is known as b and
// plain `input` as input; an empty path gives an empty name.
std::string ImportName(const Import& i) {
  if (!i.Alias.empty()) return i.Alias;
  if (detail::IsVar(i.Path)) return std::string(detail::VarName(i.Path));
  auto e = detail::RefElems(i.Path);
  // A lone element is the root variable, while later elements are strings, so the two are read
  // differently.
  if (e.size() == 1) return std::string(detail::VarName(e[0]));
  if (!e.empty()) return std::string(detail::StringValue(e.back()));
  return "";
}

ostrel::Status IsValidImportPath(const TermPtr& path) {
  // The root must be a variable, not a string that happens to spell data or input.
  auto root_ok = [](const TermPtr& t) {
    return detail::IsVar(t) && (detail::VarName(t) == "data" || detail::VarName(t) == "input");
  };
  if (detail::IsVar(path)) {
    if (root_ok(path)) return ostrel::OkStatus();
    return ostrel::Unexpected(
        ostrel::Errorf("invalid path %s: path must begin with input or data", detail::Text(path)));
  }
  if (detail::IsRef(path)) {
    auto e = detail::RefElems(path);
    // The empty test must come first, as root_ok reads the first element.
    if (e.empty() || !root_ok(e[0])) {
      return ostrel::Unexpected(
          ostrel::Errorf("invalid path %s: path must begin with input or data", detail::Text(path)));
    }
    // Starts after the root, which is a variable. `data.a.b` passes, while `data.a[x]` fails
    // because x is not a string.
    for (size_t i = 1; i < e.size(); ++i) {
      if (!detail::IsString(e[i])) {
        return ostrel::Unexpected(ostrel::Errorf("invalid path %s: path elements must be strings", detail::Text(path)));
      }
    }
    return ostrel::OkStatus();
  }
  return ostrel::Unexpected(ostrel::Errorf("invalid path %s: path must be ref or var", detail::Text(path)));
}

HeadPtr NewHead(std::string_view name, TermPtr key, TermPtr value) {
  auto h = std::make_shared<Head>();
  h->Name = std::string(name);
  h->Reference = {detail::VarT(name, nullptr)};
  h->HasReference = true;
  h->Key = std::move(key);
  h->Value = std::move(value);
  // With both key and value the reference becomes name and key, as in `p[k] = v`. With a key alone
  // it keeps one element, which is what the text of a head tests before it writes the key
  // separately.
  if (h->Key && h->Value) h->Reference = {detail::VarT(name, nullptr), h->Key};
  return h;
}

std::vector<TermPtr> HeadRef(const Head& h) {
  if (!h.Reference.empty()) return h.Reference;
  // A head without a reference is treated as a reference of its name alone, so callers need not
  // tell the two apart.
  return {detail::VarT(h.Name, nullptr)};
}

// The same test as Ref::Dynamic over the head's reference, without building the reference: the
// evaluator asks it for every rule it evaluates.
bool HasDynamicRef(const Head& h) {
  if (h.Reference.empty()) return false;
  const TermPtr& head = h.Reference[0];
  if (head && head->get()->kind() == ValueKind::kCall) return false;
  // The first element is the rule's own name and is skipped. `p[x]` is dynamic because x is not
  // constant; `p.a` is not.
  for (size_t i = 1; i < h.Reference.size(); ++i) {
    if (!IsConstant(*h.Reference[i]->get())) return true;
  }
  return false;
}

DocKind GetDocKind(const Head& h) {
  // A key alone makes a set, a key with a value makes an object. Without a key, a non-constant
  // reference such as `p[x] := 1` still makes an object, and anything else is one complete
  // document.
  if (h.Key) return h.Value ? DocKind::PartialObjectDoc : DocKind::PartialSetDoc;
  return HasDynamicRef(h) ? DocKind::PartialObjectDoc : DocKind::CompleteDoc;
}

ostrel::Result<RuleKind> GetRuleKind(const Head& h) {
  // The value is tested first, so a head with key and value counts as single-valued even though
  // GetDocKind calls it a partial object. A head with neither is an error.
  if (h.Value) return RuleKind::SingleValueRules;
  if (h.Key) return RuleKind::MultiValueRules;
  return ostrel::Unexpected(ostrel::Error("unreachable"));
}

namespace {

ostrel::Result<TermPtr> RuleRefImpl(const Rule& r, bool ground_prefix) {
  // The result starts with the package path, so a rule that is not attached to a module with a
  // package cannot be named.
  if (r.Module == nullptr || !r.Module->Package) return ostrel::Unexpected(ostrel::Error("assertion failed"));
  std::vector<TermPtr> head = HeadRef(*r.Head);
  if (head.empty() || !detail::IsVar(head[0])) return ostrel::Unexpected(ostrel::Error("assertion failed"));
  if (ground_prefix) {
    // Starts at 1 so the rule's name always stays, and stops at the first term that is not ground:
    // `p.a[x].b` is cut to `p.a`.
    size_t n = 1;
    while (n < head.size() && head[n]->IsGround()) ++n;
    head.resize(n);
  }
  auto pkg = detail::RefElems(r.Module->Package->Path);
  std::vector<TermPtr> out(pkg.begin(), pkg.end());
  // Behind the package path the name is an element and no longer the root, so the variable turns
  // into a string that keeps its location. Rule p in package path data, a gives `data.a.p`.
  out.push_back(detail::StringT(detail::VarName(head[0]), head[0]->Loc()));
  for (size_t i = 1; i < head.size(); ++i) out.push_back(head[i]);
  return detail::RefT(std::move(out), nullptr);
}

}  // namespace

ostrel::Result<TermPtr> RuleRef(const Rule& r) { return RuleRefImpl(r, false); }
ostrel::Result<TermPtr> RulePath(const Rule& r) { return RuleRefImpl(r, true); }

// Compares by content with each rule already held, so a duplicate is dropped and the earlier one
// stays. Each call scans the whole set, which makes building large sets quadratic.
void RuleSet::Add(RulePtr r) {
  for (const auto& have : *this) {
    if (ast::Equal(have.get(), r.get())) return;
  }
  push_back(std::move(r));
}

bool RuleSet::Contains(const Rule& r) const {
  for (const auto& have : *this) {
    if (ast::Equal(have.get(), &r)) return true;
  }
  return false;
}

RuleSet RuleSet::Diff(const RuleSet& other) const {
  RuleSet out;
  for (const auto& r : *this) {
    if (!other.Contains(*r)) out.Add(r);
  }
  return out;
}

// Both directions are needed: for {a} and {a, b} the first difference is empty and only the second
// shows b. The order of insertion does not matter.
bool RuleSet::Equal(const RuleSet& other) const { return Diff(other).empty() && other.Diff(*this).empty(); }

RuleSet RuleSet::Merge(const RuleSet& other) const {
  RuleSet out;
  // This set's rules go in first, so where both hold an equal rule the instance from this set is
  // kept.
  for (const auto& r : *this) out.Add(r);
  for (const auto& r : other) out.Add(r);
  return out;
}

std::string RuleSet::String() const {
  std::string out = "{";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ", ";
    out += ast::String(*(*this)[i]);
  }
  return out + "}";
}

RuleSet ModuleRuleSet(const Module& m, std::string_view name) {
  RuleSet out;
  for (const auto& r : m.Rules) {
    // Matches the Name field and not the reference. The rules found are shared with the module,
    // and equal ones appear once.
    if (r->Head->Name == name) out.Add(r);
  }
  return out;
}

}  // namespace pexo::ast
