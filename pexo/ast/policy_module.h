#pragma once
// The top of the syntax tree: modules, packages, imports, comments, rules, heads and annotation blocks.
// Trees carry no locks: any number of threads may read one tree; a tree that several threads can reach
// is not changed; a copy may be changed by its owner. Locations are shared by copies, never changed
// after parsing.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pexo/ast/internal/tokens.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ast/location/location.h"
#include "pexo/ast/errors.h"
#include "pexo/ast/policy.h"

namespace pexo::ast {

struct Module;
struct Rule;
struct Annotations;

using BodyPtr = std::shared_ptr<Body>;
using ModulePtr = std::shared_ptr<Module>;
using RulePtr = std::shared_ptr<Rule>;
using AnnotationsPtr = std::shared_ptr<Annotations>;

struct Package {
  TermPtr Path;  // a reference: `data` followed by one string per part of the name
  LocationPtr Location;
  const LocationPtr& Loc() const { return Location; }
  void SetLoc(LocationPtr l) { Location = std::move(l); }
};
using PackagePtr = std::shared_ptr<Package>;

struct Import {
  TermPtr Path;       // a variable or a reference
  std::string Alias;  // empty when there is none
  LocationPtr Location;
  const LocationPtr& Loc() const { return Location; }
  void SetLoc(LocationPtr l) { Location = std::move(l); }
  LocationPtr AliasLocation;
};
using ImportPtr = std::shared_ptr<Import>;

struct Comment {
  std::string Text;  // after the "#"
  LocationPtr Location;
  const LocationPtr& Loc() const { return Location; }
  void SetLoc(LocationPtr l) { Location = std::move(l); }
};
using CommentPtr = std::shared_ptr<Comment>;

// The flags stand together after the other fields, so that a head (one per rule) takes no padding.
struct Head {
  std::string Name;
  std::vector<TermPtr> Reference;
  std::vector<TermPtr> Args;
  TermPtr Key;
  TermPtr Value;
  LocationPtr Location;
  const LocationPtr& Loc() const { return Location; }
  void SetLoc(LocationPtr l) { Location = std::move(l); }
  // The keywords the source wrote for this head, in order; further bodies of one rule share the list.
  std::shared_ptr<std::vector<internal::Token>> keywords = std::make_shared<std::vector<internal::Token>>();
  bool HasReference = false;  // the reference list is present (possibly empty)
  bool HasArgs = false;       // written with parentheses, even `f()`
  bool Assign = false;
  bool generatedValue = false;
};
using HeadPtr = std::shared_ptr<Head>;

struct Rule {
  // Unlinks the else chain one rule at a time, so that a long chain is not destroyed recursively.
  ~Rule();
  HeadPtr Head;
  ast::Body Body;
  RulePtr Else;
  LocationPtr Location;
  const LocationPtr& Loc() const { return Location; }
  void SetLoc(LocationPtr l) { Location = std::move(l); }
  std::vector<AnnotationsPtr> Annotations;
  ast::Module* Module = nullptr;  // not owned; set for the rule and its else chain
  bool Default = false;
  bool generatedBody = false;
};

// Orders: lists element by element, a prefix first; terms by the value order; an absent node first.
// Locations, comments, keywords, generated flags and back links take no part.
int Compare(const Package* a, const Package* b);
int Compare(const Import* a, const Import* b);
int Compare(const Head* a, const Head* b);
int Compare(const Rule* a, const Rule* b);
int Compare(const Annotations* a, const Annotations* b);
int Compare(const Module* a, const Module* b);
bool Equal(const Rule* a, const Rule* b);
bool Equal(const Module* a, const Module* b);
bool Equal(const Comment* a, const Comment* b);

// Deep copies; locations are shared with the original.
PackagePtr Copy(const Package& p);
ImportPtr Copy(const Import& i);
CommentPtr Copy(const Comment& c);
HeadPtr Copy(const Head& h);
RulePtr Copy(const Rule& r);
// Every rule of the copy, down each else chain, points to the copy.
ModulePtr Copy(const Module& m);
// A deep copy that holds nothing of the original: every location and every string, number and variable
// value gets a record of its own (shared within the copy where the original shares it), so that
// keeping the copy keeps no memory of the original alive once that is given up.
ModulePtr CopyDetached(const Module& m);

// The name under which an import is visible: its alias, or the last element of its path.
std::string ImportName(const Import& i);
// No error, or one of "invalid path %v: ..." for a path that cannot be imported.
[[nodiscard]] ostrel::Status IsValidImportPath(const TermPtr& path);

// A head named `name`, with an optional key and value: NewHead("p"), NewHead("p", k), NewHead("p", k, v).
HeadPtr NewHead(std::string_view name, TermPtr key = nullptr, TermPtr value = nullptr);
// The head reference: Reference, or the one-variable reference of Name when it is empty.
std::vector<TermPtr> HeadRef(const Head& h);
bool HasDynamicRef(const Head& h);
enum class DocKind { CompleteDoc = 0, PartialSetDoc = 1, PartialObjectDoc = 2 };
enum class RuleKind { SingleValueRules = 0, MultiValueRules = 1 };
DocKind GetDocKind(const Head& h);
// Fails with "unreachable" for a head with neither key nor value.
[[nodiscard]] ostrel::Result<RuleKind> GetRuleKind(const Head& h);
// The rule's full reference (package path extended by the head) and its path (cut at the first
// non-ground term). Fail with "assertion failed" for a rule without module.
[[nodiscard]] ostrel::Result<TermPtr> RuleRef(const Rule& r);
[[nodiscard]] ostrel::Result<TermPtr> RulePath(const Rule& r);

// A list of distinct rules.
class RuleSet : public std::vector<RulePtr> {
 public:
  void Add(RulePtr r);
  bool Contains(const Rule& r) const;
  RuleSet Diff(const RuleSet& other) const;
  bool Equal(const RuleSet& other) const;
  RuleSet Merge(const RuleSet& other) const;
  std::string String() const;
};
// The module's rules whose head name is `name`, in order, without repeats.
RuleSet ModuleRuleSet(const Module& m, std::string_view name);

// Text forms. Rules print `if` and `contains` by the language version (v0: " { " and "[key]").
[[nodiscard]] ostrel::Status AppendText(std::string& buf, const Package* p);
[[nodiscard]] ostrel::Status AppendText(std::string& buf, const Import& i);
[[nodiscard]] ostrel::Status AppendText(std::string& buf, const Head& h, LirraVersion v);
[[nodiscard]] ostrel::Status AppendText(std::string& buf, const Rule& r, LirraVersion v);
[[nodiscard]] ostrel::Status AppendText(std::string& buf, const Module* m);
// Length estimates of the text forms (METADATA lines left out): they size the buffers of String.
int64_t StringLength(const Package* p);
int64_t StringLength(const Import& i);
int64_t StringLength(const Head& h, LirraVersion v);
int64_t StringLength(const Rule& r, LirraVersion v);
int64_t StringLength(const Module* m);
std::string String(const Package& p);
std::string String(const Import& i);
std::string String(const Head& h);
// With the version of the rule's module (v1 when it has none).
std::string String(const Rule& r);
std::string String(const Module& m);
std::string String(const Comment& c);

struct Module {
  PackagePtr Package;
  std::vector<ImportPtr> Imports;
  std::vector<AnnotationsPtr> Annotations;
  std::vector<RulePtr> Rules;
  std::vector<CommentPtr> Comments;
  LirraVersionSpan lirraVersion;

  // The single version the span reads back as.
  LirraVersion lirraVersionOf() const { return lirraVersion.Version(); }
};

}  // namespace pexo::ast
