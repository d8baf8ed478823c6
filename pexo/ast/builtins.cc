/*
 * Builds the default built-in records from the catalogue's rows and files them in one process-wide
 * registry that answers lookups by name or infix operator. There are two layers: the default
 * records, which stay as built, and the registry, which is seeded from them on first use and which
 * later registrations extend or override. A registration interns the parts of the name, then
 * changes the registry under its exclusive lock and raises a generation number that tells callers
 * to drop remembered answers. Ref, Expr and Call build syntax on the interned head variables,
 * while accessors such as Equality read the default layer and so never see a replacement.
 */
#include "pexo/ast/builtins.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/core/mutex.h"
#include "internal/core/thread_annotations.h"
#include "pexo/ast/builtins_internal.h"
#include "pexo/ast/interning.h"
#include "pexo/ast/term.h"
#include "pexo/types/types.h"
#include "pexo/util/json_string.h"

namespace pexo::ast {
namespace {

// The registry. Invariants:
//   (1) `list` holds one record per name, in the order the names were first registered.
//   (2) `position[n]` is the index in `list` of the record named n.
//   (3) every record of `list` is filed in `by_key` under its name, and under its infix operator
//       unless a later record took that key.
struct Registry {
  // Held exclusively while the three containers change together, so a reader holding it shared
  // never finds them disagreeing.
  ostrel::SharedMutex mu;
  std::vector<BuiltinPtr> list GUARDED_BY(mu);
  std::map<std::string, size_t, std::less<>> position GUARDED_BY(mu);
  // The transparent comparator lets a lookup search with a string_view without building a string.
  std::map<std::string, BuiltinPtr, std::less<>> by_key GUARDED_BY(mu);
};

// Variable values of the first name parts of registered built-ins, so that every Ref of a built-in
// shares one value per head. Written only by registration.
struct HeadVars {
  // Registry set-up takes this lock while it holds the registry's, so code that holds this one
  // must not go on to take the registry's.
  ostrel::SharedMutex mu;
  std::unordered_map<std::string, Rc<Var>> vars GUARDED_BY(mu);
};

// Never destroyed, so it stays usable while other static objects are torn down at exit.
HeadVars& Heads() {
  static auto* h = new HeadVars;
  return *h;
}

// A name whose head was never registered falls through to InternedVarValue, after the shared lock
// is released, and is not added to the map.
Rc<Var> HeadVar(std::string_view name) {
  {
    HeadVars& h = Heads();
    ostrel::SharedLock lock(h.mu);
    auto it = h.vars.find(std::string(name));
    if (it != h.vars.end()) return it->second;
  }
  return InternedVarValue(name);
}

// Interns the texts of a name's parts when the name is registered: every part as a string, the first
// part as a variable.
void InternName(const Builtin& b) {
  // "io.jwt.decode" gives the strings "io", "jwt" and "decode" and the variable "io". The views
  // point into b, which must stay unchanged during the call.
  std::vector<std::string_view> parts;
  std::string_view name = b.Name;
  // The operator is interned whole; only the name is split at its dots.
  if (!b.Infix.empty()) parts.push_back(b.Infix);
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  InternStringTerm(std::span<const std::string_view>(parts.data(), parts.size()));
  std::vector<std::string_view> vars;
  if (!b.Infix.empty()) vars.push_back(b.Infix);
  vars.push_back(name.substr(0, name.find('.')));
  HeadVars& h = Heads();
  ostrel::MutexLock lock(h.mu);
  for (std::string_view v : vars) {
    std::string key(v);
    // The first value stored for a head stays, so io.jwt.decode_verify and io.jwt.encode_sign
    // share the one for "io".
    if (h.vars.find(key) == h.vars.end()) h.vars.emplace(key, InternedVarValue(v));
  }
}

// Set-up alone raises this once per default record. A caller that keeps answers should read the
// number before it looks up: a change that lands in between then shows as a newer number next
// time.
std::atomic<uint64_t> registry_generation{0};

// Requires a non-null record whose name has been through InternName. The number is raised under
// the exclusive lock, so a reader who sees the new value and then looks up waits until the change
// is complete.
void RegisterLocked(Registry& r, BuiltinPtr b) REQUIRES(r.mu) {
  registry_generation.fetch_add(1, std::memory_order_release);
  auto pos = r.position.find(b->Name);
  if (pos != r.position.end()) {
    // A second record of a known name takes the first one's place everywhere.
    BuiltinPtr old = r.list[pos->second];
    // Two records may share an operator, as internal.member_2 and internal.member_3 share "in",
    // and the key belongs to the one registered last. Comparing the records keeps a replacement
    // from removing a key that another record now holds.
    if (!old->Infix.empty()) {
      auto it = r.by_key.find(old->Infix);
      if (it != r.by_key.end() && it->second == old) r.by_key.erase(it);
    }
    // Overwriting in place keeps the registration order and leaves every index in `position`
    // valid.
    r.list[pos->second] = b;
  } else {
    // The size is read before the push, so it is the index the record is about to get: with 206
    // records filed, the next one gets 206.
    r.position.emplace(b->Name, r.list.size());
    r.list.push_back(b);
  }
  r.by_key[b->Name] = b;
  // Names and operators share one key space, and this assignment takes the key from whichever
  // record held it.
  if (!b->Infix.empty()) r.by_key[b->Infix] = b;
}

std::vector<std::string> CategoryList(detail::Category c) {
  std::vector<std::string> out;
  for (std::string_view s : detail::CategoryNames(c)) out.emplace_back(s);
  return out;
}

// The default records by name, in declaration order of the rows.
struct Defaults {
  std::vector<BuiltinPtr> registration_order;
  // The keys are views of the records' own Name strings, so they hold only while
  // registration_order keeps those records alive and unchanged.
  std::unordered_map<std::string_view, const Builtin*> by_name;
};

const Defaults& DefaultRecords() {
  static const Defaults* d = [] {
    auto* out = new Defaults;
    // Rows are first made into records by name, then picked in registration order, since the two
    // tables may be ordered differently. A row whose name is not in the order list is left out.
    std::unordered_map<std::string_view, BuiltinPtr> made;
    for (const detail::BuiltinRow& row : detail::DefaultBuiltinRows()) {
      auto b = std::make_shared<Builtin>();
      b->Name = std::string(row.name);
      b->Description = std::string(row.description);
      b->Categories = CategoryList(row.category);
      b->Infix = std::string(row.infix);
      b->Relation = (row.flags & detail::kRelation) != 0;
      b->Deprecated = (row.flags & detail::kDeprecated) != 0;
      // The row flag has the opposite sense: a row without kNeedsContext gives true here, whereas
      // a record filled in by hand starts at false.
      b->CanSkipBctx = (row.flags & detail::kNeedsContext) == 0;
      b->Nondeterministic = (row.flags & detail::kNondeterministic) != 0;
      // The rows are fixed data that the catalogue's tests parse in full; a row that did not parse
      // would leave its record without a declaration rather than stop the process.
      if (auto decl = detail::ParseDecl(row)) b->Decl = *std::move(decl);
      made.emplace(row.name, b);
    }
    for (std::string_view name : detail::DefaultRegistrationOrder()) {
      auto it = made.find(name);
      if (it == made.end()) continue;  // the tables' test keeps both lists in step
      out->registration_order.push_back(it->second);
      out->by_name.emplace(it->second->Name, it->second.get());
    }
    return out;
  }();
  return *d;
}

const ostrel::Error& ErrNonVoidVariadic() {
  static const auto* e = new ostrel::Error("illegal value: non-void variadic functions not supported");
  return *e;
}

// The static initialiser runs once even when several threads arrive together, and the others wait,
// so nobody sees a half-filled registry. The lock inside it is there because RegisterLocked
// requires it.
Registry& TheRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    ostrel::MutexLock lock(reg->mu);
    reg->list.reserve(206);
    for (const BuiltinPtr& b : DefaultRecords().registration_order) {
      InternName(*b);
      RegisterLocked(*reg, b);
    }
    return reg;
  }();
  return *r;
}

// An unknown name gives a shared empty record, with no name and no declaration, so the accessors
// below can return a reference.
const Builtin& DefaultNamed(std::string_view name) {
  static const Builtin* missing = new Builtin{};
  const Builtin* b = DefaultBuiltin(name);
  return b != nullptr ? *b : *missing;
}

}  // namespace

Rc<ast::Ref> Builtin::Ref() const {
  // The shared head values are made when the registry is first set up.
  static_cast<void>(TheRegistry());
  // For "io.jwt.decode" there are two dots, so room for three terms: the variable io, then the
  // strings "jwt" and "decode". A name without dots gives the variable alone.
  std::string_view name = Name;
  size_t dots = 0;
  for (char c : name) dots += c == '.';
  std::vector<TermPtr> terms;
  terms.reserve(dots + 1);
  size_t dot = name.find('.');
  terms.push_back(NewTerm(HeadVar(name.substr(0, dot))));
  while (dot != std::string_view::npos) {
    size_t start = dot + 1;
    dot = name.find('.', start);
    // For the last part `dot` is npos, which as a length takes the rest of the name.
    terms.push_back(InternedTerm(name.substr(start, dot == std::string_view::npos ? dot : dot - start)));
  }
  return NewRef(TermList(std::move(terms)));
}

// The operator goes first and the operands follow, so two operands give three terms.
ExprPtr Builtin::Expr(std::vector<TermPtr> operands) const {
  std::vector<TermPtr> terms;
  terms.reserve(operands.size() + 1);
  terms.push_back(NewTerm(Ref()));
  for (TermPtr& t : operands) terms.push_back(std::move(t));
  auto e = std::make_shared<ast::Expr>();
  e->Terms = std::move(terms);
  return e;
}

TermPtr Builtin::Call(std::vector<TermPtr> operands) const {
  std::vector<TermPtr> terms;
  terms.reserve(operands.size() + 1);
  terms.push_back(NewTerm(Ref()));
  for (TermPtr& t : operands) terms.push_back(std::move(t));
  return CallTerm(TermList(std::move(terms)));
}

ostrel::Result<BuiltinPtr> Builtin::Minimal() const {
  // Works on a copy, so the shared record is untouched; the infix operator and the flags carry
  // over.
  auto out = std::make_shared<Builtin>(*this);
  out->Description.clear();
  out->Categories.clear();
  if (Decl != nullptr) {
    types::FuncArgs args = Decl->FuncArgs();
    if (args.Variadic != nullptr) {
      if (Decl->NamedResult() != nullptr) return ostrel::Unexpected(ErrNonVoidVariadic());
      out->Decl = types::NewVariadicFunction(std::move(args.Args), std::move(args.Variadic), nullptr);
    } else {
      out->Decl = types::NewFunction(std::move(args.Args), Decl->Result());
    }
  }
  return BuiltinPtr(std::move(out));
}

// Operands count from 0 without the operator: with two declared arguments, index 2 is the output.
// Casting the arity to signed keeps a negative index from matching.
bool Builtin::IsTargetPos(int64_t index) const {
  return Decl != nullptr && index == static_cast<int64_t>(Decl->Arity());
}

ostrel::Result<std::string> Builtin::MarshalJSON() const {
  // The name is written unconditionally, so each later member can start with a comma. If the
  // declaration fails to serialise, the partial text is dropped and the error returned.
  std::string out = "{\"name\":";
  util::AppendJSONString(out, Name);
  if (!Description.empty()) {
    out += ",\"description\":";
    util::AppendJSONString(out, Description);
  }
  if (!Categories.empty()) {
    out += ",\"categories\":[";
    for (size_t i = 0; i < Categories.size(); ++i) {
      if (i > 0) out += ',';
      util::AppendJSONString(out, Categories[i]);
    }
    out += ']';
  }
  if (Decl != nullptr) {
    OSTREL_ASSIGN_OR_RETURN(std::string decl, Decl->MarshalJSON());
    out += ",\"decl\":";
    out += decl;
  }
  if (!Infix.empty()) {
    out += ",\"infix\":";
    util::AppendJSONString(out, Infix);
  }
  if (Relation) out += ",\"relation\":true";
  if (Deprecated) out += ",\"deprecated\":true";
  if (Nondeterministic) out += ",\"nondeterministic\":true";
  out += '}';
  return out;
}

const Builtin* LookupBuiltin(std::string_view name) { return LookupBuiltinPtr(name).get(); }

uint64_t BuiltinRegistryGeneration() {
  // Set-up runs first so that the number already counts the defaults; otherwise a caller could
  // read 0 and see it change at its first lookup.
  TheRegistry();
  return registry_generation.load(std::memory_order_acquire);
}

BuiltinPtr LookupBuiltinPtr(std::string_view name) {
  Registry& r = TheRegistry();
  ostrel::SharedLock lock(r.mu);
  auto it = r.by_key.find(name);
  return it == r.by_key.end() ? nullptr : it->second;
}

// The empty deleter means that dropping the last reference does not free the caller's record.
ostrel::Status RegisterBuiltin(const Builtin* b) {
  // The caller keeps the record alive for the process.
  return RegisterBuiltin(BuiltinPtr(b, [](const Builtin*) {}));
}

ostrel::Status RegisterBuiltin(BuiltinPtr b) {
  // A null record counts as success and registers nothing.
  if (b == nullptr) return ostrel::OkStatus();
  // Checked before interning and locking, so a refused record leaves the registry, the head
  // variables and the generation number as they were.
  if (b->Decl != nullptr && b->Decl->Variadic() != nullptr && b->Decl->NamedResult() != nullptr) {
    return ostrel::Unexpected(ErrNonVoidVariadic());
  }
  Registry& r = TheRegistry();
  // Must come before the record becomes visible, so that Ref on a record just looked up finds its
  // shared head.
  InternName(*b);
  ostrel::MutexLock lock(r.mu);
  RegisterLocked(r, std::move(b));
  return ostrel::OkStatus();
}

std::vector<BuiltinPtr> RegisteredBuiltins() {
  Registry& r = TheRegistry();
  ostrel::SharedLock lock(r.mu);
  // Returns a copy made under the lock; later registrations do not show in it.
  return r.list;
}

std::vector<std::string> BuiltinMapKeys() {
  Registry& r = TheRegistry();
  ostrel::SharedLock lock(r.mu);
  std::vector<std::string> keys;
  keys.reserve(r.by_key.size());
  // The map is ordered, so the keys come out sorted, not in registration order.
  for (const auto& [k, v] : r.by_key) keys.push_back(k);
  return keys;
}

const std::vector<BuiltinPtr>& DefaultBuiltinList() { return DefaultRecords().registration_order; }

// Needs no lock, because the default records do not change once built.
const Builtin* DefaultBuiltin(std::string_view name) {
  const auto& m = DefaultRecords().by_name;
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

const Builtin& Equality() { return DefaultNamed("eq"); }
const Builtin& Assign() { return DefaultNamed("assign"); }
const Builtin& Member() { return DefaultNamed("internal.member_2"); }
const Builtin& MemberWithKey() { return DefaultNamed("internal.member_3"); }
const Builtin& Equal() { return DefaultNamed("equal"); }
const Builtin& Print() { return DefaultNamed("print"); }
const Builtin& InternalPrint() { return DefaultNamed("internal.print"); }
const Builtin& InternalTestCase() { return DefaultNamed("internal.test_case"); }
const Builtin& InternalTemplateString() { return DefaultNamed("internal.template_string"); }
const Builtin& LirraMetadataChain() { return DefaultNamed("lirra.metadata.chain"); }
const Builtin& LirraMetadataRule() { return DefaultNamed("lirra.metadata.rule"); }
const Builtin& Walk() { return DefaultNamed("walk"); }

const std::vector<const Builtin*>& PartialEvalSkippedBuiltins() {
  static const auto* list = new std::vector<const Builtin*>{
      DefaultBuiltin("rand.intn"),
      DefaultBuiltin("uuid.rfc4122"),
      DefaultBuiltin("io.jwt.decode_verify"),
      DefaultBuiltin("io.jwt.encode_sign_raw"),
      DefaultBuiltin("io.jwt.encode_sign"),
      DefaultBuiltin("time.now_ns"),
      DefaultBuiltin("http.send"),
      DefaultBuiltin("pexo.runtime"),
      DefaultBuiltin("net.lookup_ip_addr"),
  };
  return *list;
}

}  // namespace pexo::ast
