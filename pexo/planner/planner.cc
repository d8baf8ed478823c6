// The planner's driver: query sets and queries, the constant tables, the shared stacks and the
// statement makers.
#include "pexo/planner/planner.h"

#include <algorithm>
#include <ostream>

#include "internal/core/stack_runner.h"
#include "pexo/ast/visit.h"
#include "pexo/ast/visitor.h"
#include "pexo/planner/planner_internal.h"

namespace pexo::planner {

namespace detail {

namespace {

// The native stack Plan runs on. Planning nests one chain of frames per expression, collection element
// and unification step; this is room for queries far beyond any written by hand (array literals of
// several hundred thousand elements), and the pages are only touched as deep as planning goes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kPlanStackBytes = size_t{1} << 30;
// Room checkStack keeps free. Whatever runs between two checks must fit in it, so the builds with
// larger instrumented frames reserve 8 MiB of their 1 GiB.
constexpr size_t kStackReserve = size_t{8} << 20;
#else
constexpr size_t kPlanStackBytes = size_t{256} << 20;
// Here the reserve is 1 MiB of the 256 MiB stack.
constexpr size_t kStackReserve = size_t{1} << 20;
#endif

// Tells which names stay out of the result object. rfind with position 0 is a prefix test:
// "__local3__" is skipped, "x__local" is not.
bool SkippedName(std::string_view name) { return name.rfind("__local", 0) == 0 || name.rfind("$", 0) == 0; }

// The variables of the bodies, call operators and closures left out, without input and data, sorted.
std::vector<ast::Rc<ast::Var>> QueryVars(const std::vector<const ast::Body*>& bodies) {
  ast::VarVisitorParams p;
  p.SkipRefCallHead = true;
  p.SkipClosures = true;
  ast::VarVisitor vis(p);
  for (const ast::Body* b : bodies) vis.WalkBody(*b);
  std::vector<ast::Rc<ast::Var>> out;
  // The sorted order fixes the order in which planQueries creates string constants and object
  // inserts, so the same query gives the same plan.
  for (auto& v : vis.Vars().Sorted()) {
    if (v->name() == "input" || v->name() == "data") continue;
    out.push_back(v);
  }
  return out;
}

}  // namespace

// The policy and its three sections exist from the start, because the planning steps write into
// them without checking. Locals 0 and 1 are taken by input and data in the outermost variable
// frame.
Impl::Impl() : policy(std::make_unique<ir::Policy>()) {
  policy->Static = std::make_unique<ir::Static>();
  policy->Plans = std::make_unique<ir::Plans>();
  policy->Funcs = std::make_unique<ir::Funcs>();
  vars.Put("input", ir::Local(0));
  vars.Put("data", ir::Local(1));
}

// The order matters: queries need the rule tree, and planExterns and buildUnplannedRules read the
// externs and plannedRules as they stand after the queries. Moving the policy out leaves it null,
// which Planner::Plan reads as "already used".
ostrel::Result<std::unique_ptr<ir::Policy>> Impl::Plan() {
  OSTREL_RETURN_IF_ERROR(buildFunctrie());
  OSTREL_RETURN_IF_ERROR(planQueries());
  planExterns();
  if (unplannedRules) OSTREL_RETURN_IF_ERROR(buildUnplannedRules());
  return std::move(policy);
}

// Makes one plan per query set and one block per body. Each body's block ends by adding an object
// of its named variables to the result set.
Status Impl::planQueries() {
  for (const QuerySet& qs : queries) {
    auto p = std::make_unique<ir::Plan>();
    p->Name = qs.Name;
    // The raw pointer stays valid after the move below, since only the owning pointer moves into
    // the vector, not the plan itself.
    plan = p.get();
    policy->Plans->push_back(std::move(p));

    std::vector<const ast::Body*> bodies;
    for (const ast::Body& b : qs.Queries) bodies.push_back(&b);
    // Collects the constants over all bodies of the set before any block is planned. Each body's
    // variables are among them and pass the same name filter, so names.at in the callback below
    // finds its key.
    std::map<std::string, int64_t> names;
    for (const auto& v : QueryVars(bodies)) {
      std::string name = rewrittenVar(qs, v->name());
      if (SkippedName(name)) continue;
      names.emplace(name, getStringConst(name));
    }

    // Bodies of one set restart local numbering here, so their blocks reuse the same numbers; no
    // body may rely on a local set by another.
    const int64_t start = lnext;
    for (const ast::Body& body : qs.Queries) {
      loc = body.empty() ? nullptr : body.front()->Location;
      lnext = start;
      // A frame per body keeps a variable bound in one body from looking bound in the next.
      vars.Push();
      auto block = std::make_unique<ir::Block>();
      curr = block.get();
      // Set when planning gets to the end of the body. If no step calls the callback, the block
      // could yield no result and is dropped below.
      bool reached = false;
      const std::vector<ast::Rc<ast::Var>> qvars = QueryVars({&body});

      OSTREL_RETURN_IF_ERROR(planQuery(body, 0, [&]() -> Status {
        ir::Local r = newLocal();
        appendStmt(MakeObjectStmt(r));
        for (const auto& v : qvars) {
          // With a rewrite of "__local0__" to "x", the value is inserted under "x"; without that
          // entry the name stays "__local0__" and is skipped.
          std::string name = rewrittenVar(qs, v->name());
          if (SkippedName(name)) continue;
          appendStmt(MakeObjectInsert(ir::StringIndex(names.at(name)), vars.GetOpOrEmpty(v->name()), r));
        }
        auto add = Make<ir::ResultSetAddStmt>();
        add->Value = r;
        appendStmt(std::move(add));
        reached = true;
        return ostrel::OkStatus();
      }));

      vars.Pop();
      if (reached) appendBlock(std::move(block));
    }
  }
  return ostrel::OkStatus();
}

// Plans the body from `index` on in continuation style: each expression receives the planning of
// the rest as its callback, so later statements land wherever the earlier expression places its
// success path. For two expressions the calls nest as planExpr(0), planQuery(1), planExpr(1),
// planQuery(2), iter. An empty body goes straight to iter. The native stack grows with the body's
// length, hence the check.
Status Impl::planQuery(const ast::Body& body, size_t index, PlanIter iter) {
  if (index >= body.size()) return iter();
  OSTREL_RETURN_IF_ERROR(checkStack());
  ast::LocationPtr prev = loc;
  loc = body[index]->Location;
  Status st = planExpr(body[index], [&]() -> Status {
    return planQuery(body, index + 1, [&]() -> Status {
      // What iter appends belongs to the caller, so it runs under the caller's location. The
      // expression's own location is put back afterwards, as its planning may still append
      // statements while unwinding.
      ast::LocationPtr found = loc;
      loc = prev;
      Status inner = iter();
      loc = found;
      return inner;
    });
  });
  loc = prev;
  return st;
}

void Impl::planExterns() {
  std::vector<ir::BuiltinFunc> list;
  list.reserve(externs.size());
  for (const auto& [name, b] : externs) list.push_back({name, b ? b->Decl : nullptr});  // std::map: sorted by name
  policy->Static->BuiltinFuncs = std::move(list);
}

// Lists the rules missing from plannedRules. The lookup is by address, so two rules with equal
// text are told apart.
Status Impl::buildUnplannedRules() {
  for (const ast::RulePtr& r : allRules) {
    if (plannedRules.count(r.get()) != 0) continue;
    OSTREL_ASSIGN_OR_RETURN(TermPtr ref, ast::RuleRef(*r));
    ir::UnplannedRule u;
    u.Path = ref->String();
    if (r->Location) u.Location = newLocation(*r->Location);
    policy->UnplannedRules.push_back(std::move(u));
  }
  // Stable, so rules sharing a path keep their order from allRules.
  std::stable_sort(policy->UnplannedRules.begin(), policy->UnplannedRules.end(),
                   [](const ir::UnplannedRule& a, const ir::UnplannedRule& b) { return a.Path < b.Path; });
  return ostrel::OkStatus();
}

void Impl::appendStmtToBlock(ir::StmtPtr s, ir::Block* b) {
  if (loc) {
    // Consecutive statements usually share a location, so the converted form is kept and rebuilt
    // only when loc changes. Without a current location the statement keeps the one it has.
    if (stampedFor != loc) {
      stamped = newLocation(*loc);
      stampedFor = loc;
    }
    s->GetLocation() = stamped;
  }
  b->Stmts.push_back(std::move(s));
}

// Unlike BlockOf, this stamps the current location on the statement.
ir::BlockPtr Impl::blockWithStmt(ir::StmtPtr s) {
  auto b = std::make_unique<ir::Block>();
  appendStmtToBlock(std::move(s), b.get());
  return b;
}

// Interns a string: "a", "b", "a" on an empty table give 0, 1, 0. The index is the position in
// Static->Strings, so the map entry and the append must stay together.
int64_t Impl::getStringConst(std::string_view s) {
  if (auto it = strings.find(s); it != strings.end()) return it->second;
  const auto index = static_cast<int64_t>(policy->Static->Strings.size());
  strings.emplace(std::string(s), index);
  policy->Static->Strings.push_back({std::string(s)});
  return index;
}

int64_t Impl::getFileConst(std::string_view s) {
  if (auto it = files.find(s); it != files.end()) return it->second;
  const auto index = static_cast<int64_t>(policy->Static->Files.size());
  files.emplace(std::string(s), index);
  policy->Static->Files.push_back({std::string(s)});
  // Kept parallel to Static->Files, because newLocation uses the file index to read the name from
  // here.
  fileNames.emplace_back(std::string(s));
  return index;
}

ir::Location Impl::newLocation(const ast::Location& l) {
  // A location without a file, such as one from a query, is filed under "<query>".
  int64_t index = getFileConst(l.File().empty() ? std::string_view("<query>") : std::string_view(l.File()));
  ir::Location out;
  out.SetLocation(index, l.Row, l.Col, fileNames[static_cast<size_t>(index)], l.Text);
  return out;
}

// True if some variable in the term has no local in any frame. A term without variables gives
// false. After the first unseen one, the callback merely returns true.
bool Impl::unseenVars(const TermPtr& t) const {
  bool unseen = false;
  ast::WalkVars(*t, [&](const ast::Var& v) {
    if (unseen) return true;
    if (!vars.Get(v.name())) unseen = true;
    return unseen;
  });
  return unseen;
}

// The implicit leading arguments of a planned function: input, data, then the variables added by
// enclosing FuncStack pushes, outermost first. The order must match the parameters of the function
// called.
std::vector<ir::Operand> Impl::defaultOperands() const {
  std::vector<std::string> names = funcs.vars();
  std::vector<ir::Operand> out;
  out.reserve(static_cast<size_t>(funcs.argVars()));
  for (int64_t i = 0; i < funcs.argVars() && i < static_cast<int64_t>(names.size()); ++i) {
    out.push_back(vars.GetOpOrEmpty(names[static_cast<size_t>(i)]));
  }
  return out;
}

bool Impl::isFunctionOrBuiltin(const ast::Ref& ref) const {
  // A node in the rule tree decides alone: if its arity is 0 the answer is false, even when a
  // built-in has the same name.
  if (const RuleTrie* node = rules.Lookup(ref.span())) return node->Arity() > 0;
  return decls.count(ref.String()) != 0;
}

std::string Impl::rewrittenVar(const QuerySet& qs, std::string_view name) const {
  auto it = qs.RewrittenVars.find(std::string(name));
  return it != qs.RewrittenVars.end() ? it->second : std::string(name);
}

// Turns runaway recursion into an error while there is still stack to return through. It protects
// only paths that call it, so new recursive planning steps need the call too.
Status Impl::checkStack() const {
  if (ostrel::StackRoomLeft() >= kStackReserve) return ostrel::OkStatus();
  return ostrel::Unexpected(ostrel::Error("plan too deep: the query nests beyond what the planner can plan"));
}

void WriteDebugLine(std::ostream& out, const std::string& line) { out << line << '\n'; }

// Stacks.

std::optional<ir::Local> VarStack::Get(std::string_view name) const {
  const std::string key(name);
  // Innermost frame first, so an inner binding hides an outer one of the same name.
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    auto found = it->find(key);
    if (found != it->end()) return found->second;
  }
  return std::nullopt;
}

std::optional<ir::Operand> VarStack::GetOp(std::string_view name) const {
  if (auto l = Get(name)) return ir::Operand(*l);
  return std::nullopt;
}

// The root frame, generation 0, stands for code outside any with scope. Get and Push read
// stack_.back(), so the stack must never be empty.
FuncStack::FuncStack() {
  TaggedPairs root;
  root.vars = {"input", "data"};
  root.vcount = 2;
  root.gen = 0;
  stack_.push_back(std::move(root));
}

std::vector<std::string> FuncStack::vars() const {
  std::vector<std::string> out;
  for (const TaggedPairs& p : stack_) out.insert(out.end(), p.vars.begin(), p.vars.end());
  return out;
}

std::optional<std::string> FuncStack::Get(const std::string& key) const {
  // Looks in the top frame alone: a function recorded before a Push is not found from inside it,
  // as its parameters may differ there.
  auto it = stack_.back().pairs.find(key);
  if (it == stack_.back().pairs.end()) return std::nullopt;
  return it->second;
}

void FuncStack::Push(std::vector<std::string> vars) {
  TaggedPairs p;
  // Must come before the move below, which empties `vars`. Pushing one variable onto the root
  // gives a count of 3, and optimizeLookup then refuses dynamic calls.
  p.vcount = stack_.back().vcount + static_cast<int64_t>(vars.size());
  p.vars = std::move(vars);
  // Taken from a counter rather than the depth, so two sibling scopes get different generations.
  p.gen = next_++;
  stack_.push_back(std::move(p));
}

TermPtr MocksStack::Lookup(const std::string& name) const {
  // Searches the last group only, from its newest frame back; mocks of earlier groups stay hidden.
  // Null means the name is not mocked.
  const auto& group = groups_.back();
  for (auto it = group.rbegin(); it != group.rend(); ++it) {
    auto found = it->find(name);
    if (found != it->end()) return found->second;
  }
  return nullptr;
}

// Statement makers.

ir::StmtPtr MakeBlockStmt(std::vector<ir::BlockPtr> blocks) {
  auto s = Make<ir::BlockStmt>();
  s->Blocks = std::move(blocks);
  return s;
}
// Index 0 ends the innermost level, index n ends n + 1 levels.
ir::StmtPtr MakeBreak(uint32_t index) {
  auto s = Make<ir::BreakStmt>();
  s->Index = index;
  return s;
}
ir::StmtPtr MakeDot(ir::Operand source, ir::Operand key, ir::Local target) {
  auto s = Make<ir::DotStmt>();
  s->Source = source;
  s->Key = key;
  s->Target = target;
  return s;
}
ir::StmtPtr MakeAssignVar(ir::Operand source, ir::Local target) {
  auto s = Make<ir::AssignVarStmt>();
  s->Source = source;
  s->Target = target;
  return s;
}
ir::StmtPtr MakeAssignVarOnce(ir::Operand source, ir::Local target) {
  auto s = Make<ir::AssignVarOnceStmt>();
  s->Source = source;
  s->Target = target;
  return s;
}
ir::StmtPtr MakeReset(ir::Local target) {
  auto s = Make<ir::ResetLocalStmt>();
  s->Target = target;
  return s;
}
ir::StmtPtr MakeIsDefined(ir::Local source) {
  auto s = Make<ir::IsDefinedStmt>();
  s->Source = source;
  return s;
}
ir::StmtPtr MakeIsUndefined(ir::Local source) {
  auto s = Make<ir::IsUndefinedStmt>();
  s->Source = source;
  return s;
}
ir::StmtPtr MakeEqual(ir::Operand a, ir::Operand b) {
  auto s = Make<ir::EqualStmt>();
  s->A = a;
  s->B = b;
  return s;
}
ir::StmtPtr MakeNotEqual(ir::Operand a, ir::Operand b) {
  auto s = Make<ir::NotEqualStmt>();
  s->A = a;
  s->B = b;
  return s;
}
ir::StmtPtr MakeObjectStmt(ir::Local target) {
  // The ir:: is needed: inside this namespace the bare name is this function, not the statement
  // type.
  auto s = Make<ir::MakeObjectStmt>();
  s->Target = target;
  return s;
}
ir::StmtPtr MakeSetStmt(ir::Local target) {
  auto s = Make<ir::MakeSetStmt>();
  s->Target = target;
  return s;
}
ir::StmtPtr MakeArrayStmt(int32_t capacity, ir::Local target) {
  auto s = Make<ir::MakeArrayStmt>();
  s->Capacity = capacity;
  s->Target = target;
  return s;
}
ir::StmtPtr MakeObjectInsert(ir::Operand key, ir::Operand value, ir::Local obj) {
  auto s = Make<ir::ObjectInsertStmt>();
  s->Key = key;
  s->Value = value;
  s->Object = obj;
  return s;
}
ir::StmtPtr MakeSetAdd(ir::Operand value, ir::Local set) {
  auto s = Make<ir::SetAddStmt>();
  s->Value = value;
  s->Set = set;
  return s;
}
ir::StmtPtr MakeCall(std::string func, std::vector<ir::Operand> args, ir::Local result) {
  auto s = Make<ir::CallStmt>();
  s->Func = std::move(func);
  s->Args = std::move(args);
  s->Result = result;
  return s;
}
// The BlockOf overloads set no location; use appendStmtToBlock or blockWithStmt where one is
// wanted.
ir::BlockPtr BlockOf(std::vector<ir::StmtPtr> stmts) {
  auto b = std::make_unique<ir::Block>();
  b->Stmts = std::move(stmts);
  return b;
}
ir::BlockPtr BlockOf(ir::StmtPtr s) {
  auto b = std::make_unique<ir::Block>();
  b->Stmts.push_back(std::move(s));
  return b;
}
ir::BlockPtr BlockOf(ir::StmtPtr s, ir::StmtPtr t) {
  auto b = BlockOf(std::move(s));
  b->Stmts.push_back(std::move(t));
  return b;
}

// Copies the terms into a new reference just to print it, which is why optimizeLookup calls it
// only with debug on.
std::string RefText(ast::TermSpan ref) { return ast::Ref::New(ast::TermList(ref))->String(); }

}  // namespace detail

Planner::Planner() : impl_(std::make_unique<detail::Impl>()) {}
// Defaulted here, where Impl is complete; the header only declares it, and unique_ptr cannot
// delete an incomplete type.
Planner::~Planner() = default;
// A moved-from planner has no Impl and must be assigned to before any other call.
Planner::Planner(Planner&&) noexcept = default;
Planner& Planner::operator=(Planner&&) noexcept = default;

Planner New() { return Planner(); }

Planner& Planner::WithQueries(std::vector<QuerySet> queries) {
  // Replaces the earlier list, so a second call does not add to the first; the modules and
  // declarations below work the same way.
  impl_->queries = std::move(queries);
  return *this;
}

Planner& Planner::WithModules(std::vector<ast::ModulePtr> modules) {
  impl_->modules = std::move(modules);
  return *this;
}

Planner& Planner::WithBuiltinDecls(std::map<std::string, ast::BuiltinPtr> decls) {
  impl_->decls = std::move(decls);
  return *this;
}

Planner& Planner::WithUnplannedRules(bool yes) {
  impl_->unplannedRules = yes;
  return *this;
}

Planner& Planner::WithDebug(std::ostream* w) {
  if (w != nullptr) impl_->debug = w;
  return *this;
}

ostrel::Result<std::unique_ptr<ir::Policy>> Planner::Plan() {
  if (!impl_->policy) return ostrel::Unexpected(ostrel::Error("planner already used: a planner plans once"));
  // Optional because the result is first built inside the lambda, on the other stack. It is empty
  // if the thread did not start, so that case returns before the dereference.
  std::optional<ostrel::Result<std::unique_ptr<ir::Policy>>> out;
  if (!ostrel::RunWithStack(detail::kPlanStackBytes, [&] { out.emplace(impl_->Plan()); })) {
    return ostrel::Unexpected(ostrel::Error("cannot start the planning thread"));
  }
  return std::move(*out);
}

}  // namespace pexo::planner
