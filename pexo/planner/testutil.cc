/*
 * Plans policy modules with a query and runs the resulting plan directly, statement by statement,
 * so that its results can be compared as text. PlanModules parses and compiles the sources and
 * hands over to PlanCompiled, which compiles the query and calls the planner. An Interpreter built
 * on the policy then runs a named plan: Run walks the blocks, runStmt carries out a statement on
 * the current frame, and calls go to plan functions or to the evaluator's built-ins. Control flow
 * travels as a number through the nested runBlock and runStmt calls, and an undefined value is a
 * null pointer in a local. Time and seed are fixed for built-ins, so those two inputs are the same
 * on each run.
 */
#include "pexo/planner/testutil.h"

#include <algorithm>

#include "internal/core/format.h"
#include "pexo/ast/builtins.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/parser.h"
#include "pexo/ast/query_compiler.h"
#include "pexo/planner/planner.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/errors.h"
#include "pexo/topdown/support/builtins.h"
#include "pexo/topdown/topdown.h"
#include "pexo/types/types.h"
#include "pexo/util/json.h"

namespace pexo::planner::testutil {

namespace {

using ostrel::Status;

// Signals of a running block, besides a number of levels still to end (0 and up).
constexpr int64_t kGoOn = -1;
constexpr int64_t kReturn = -2;

// Plans may nest calls as deep as the policy's rules do; deeper nesting is a runaway plan.
constexpr int kMaxCallDepth = 200;

ostrel::Error Failure(std::string msg) { return ostrel::Error(std::move(msg)); }

ast::TermPtr T(const ast::ValuePtr& v) { return ast::NewTerm(v); }

// Accepts a null pointer, so an undefined local simply counts as no object.
bool IsObject(const ast::Value* v) { return v != nullptr && v->As<ast::Object>() != nullptr; }

// The element of a collection under a key as the runtime finds it, or nullptr.
ast::ValuePtr Lookup(const ast::Value& source, const ast::Value& key) {
  // An absent key, an index outside the array or a source that is no collection all give nullptr,
  // which callers treat as undefined. For a set the result is the stored member itself.
  if (const auto* o = source.As<ast::Object>()) {
    ast::TermPtr v = o->Get(*T(ast::ValuePtr::Share(const_cast<ast::Value*>(&key))));
    return v ? v->value() : nullptr;
  }
  if (const auto* a = source.As<ast::Array>()) {
    ast::TermPtr v = a->Get(*T(ast::ValuePtr::Share(const_cast<ast::Value*>(&key))));
    return v ? v->value() : nullptr;
  }
  if (const auto* s = source.As<ast::Set>()) {
    const ast::TermPtr* m = s->get(*T(ast::ValuePtr::Share(const_cast<ast::Value*>(&key))));
    return m != nullptr ? (*m)->value() : nullptr;
  }
  return nullptr;
}

// Copies the old entries first and inserts the new one last, so the new value wins when the key is
// already there. The old object is left as it was, since other locals may still refer to it.
ast::ValuePtr ObjectWith(const ast::Object* old, const ast::ValuePtr& key, const ast::ValuePtr& value) {
  auto o = ast::NewObjectWithCapacity((old != nullptr ? old->Len() : 0) + 1);
  if (old != nullptr) old->Foreach([&](const ast::TermPtr& k, const ast::TermPtr& v) { o->Insert(k, v); });
  o->Insert(T(key), T(value));
  return o;
}

// A copy of `old` (a new object when it is none or no object) with `value` at the path.
ast::ValuePtr Upsert(const ast::ValuePtr& old, std::span<const std::string> path, const ast::ValuePtr& value) {
  // The recursion ends where the path does, so an empty path replaces the whole value. With old
  // {"a": {"b": 1}}, path a, c and value 2, the inner step makes {"b": 1, "c": 2} and the outer
  // one puts it under "a". Only objects along the path are copied.
  if (path.empty()) return value;
  const ast::Object* o = old ? old->As<ast::Object>() : nullptr;
  ast::ValuePtr key = ast::StringTerm(path.front())->value();
  ast::ValuePtr child = o != nullptr ? Lookup(*o, *key) : nullptr;
  return ObjectWith(o, key, Upsert(child, path.subspan(1), value));
}

}  // namespace

// The state of one function call or of the plan itself. A null entry in locals means undefined,
// and a null ret means that the function gave no result.
struct Interpreter::Frame {
  std::vector<ast::ValuePtr> locals;
  ast::ValuePtr ret;

  ast::ValuePtr Get(ir::Local l) const {
    // A local that was not set yet may lie beyond the vector; it reads as undefined, just like one
    // that was reset.
    return l.V >= 0 && static_cast<size_t>(l.V) < locals.size() ? locals[l.V] : nullptr;
  }
  void Set(ir::Local l, ast::ValuePtr v) {
    if (l.V < 0) return;
    // The vector grows on demand: setting local 5 in an empty frame makes six entries, the first
    // five undefined.
    if (static_cast<size_t>(l.V) >= locals.size()) locals.resize(static_cast<size_t>(l.V) + 1);
    locals[l.V] = std::move(v);
  }
};

// The tables keep raw pointers to the policy's functions and built-in declarations, so these must
// stay in place while the interpreter is in use. Only functions with a path enter mapping_, which
// serves dynamic calls; the rest can be reached by name alone.
Interpreter::Interpreter(const ir::Policy& policy) : policy_(policy) {
  if (policy_.Funcs) {
    for (const ir::FuncPtr& f : *policy_.Funcs) {
      funcs_[f->Name] = f.get();
      if (!f->Path.empty()) mapping_[f->Path] = f.get();
    }
  }
  if (policy_.Static) {
    for (const ir::BuiltinFunc& b : policy_.Static->BuiltinFuncs) builtins_[b.Name] = &b;
  }
}

ostrel::Result<ast::ValuePtr> Interpreter::Run(std::string_view plan, const ast::ValuePtr& input,
                                               const ast::ValuePtr& data) {
  const ir::Plan* p = nullptr;
  if (policy_.Plans) {
    for (const ir::PlanPtr& candidate : *policy_.Plans) {
      // The search does not stop at the first match, so of several plans with the same name the
      // last one runs.
      if (candidate->Name == plan) p = candidate.get();
    }
  }
  if (p == nullptr) return ostrel::Unexpected(Failure(ostrel::Format("no plan %q", plan)));
  // A new result set is made instead of clearing the old one, so a set returned by an earlier run
  // keeps its members. The counters start again as well.
  results_ = ast::NewSet();
  steps_ = 0;
  depth_ = 0;
  Frame f;
  // Locals 0 and 1 are reserved for input and data. A null input leaves local 0 undefined.
  f.Set(ir::Local(0), input);
  f.Set(ir::Local(1), data);
  for (const ir::BlockPtr& b : p->Blocks) {
    OSTREL_ASSIGN_OR_RETURN(int64_t r, runBlock(*b, f));
    // A result of 0 only ends the block, and the next one runs. Anything above 0 would have to end
    // a level outside the plan, where there is none.
    if (r > 0) return ostrel::Unexpected(Failure("break beyond the plan's blocks"));
    if (r == kReturn) return ostrel::Unexpected(Failure("return outside a function"));
  }
  return ast::ValuePtr(results_);
}

ostrel::Result<int64_t> Interpreter::runBlock(const ir::Block& b, Frame& f) {
  for (const ir::StmtPtr& s : b.Stmts) {
    OSTREL_ASSIGN_OR_RETURN(int64_t r, runStmt(*s, f));
    // The number is passed up unchanged, and the statement that holds the block decides what it
    // means. Thus 0 tells the holder that the block ended early, kGoOn that it ran to its end.
    if (r != kGoOn) return r;
  }
  return kGoOn;
}

// For operands that must have a value: an undefined local is an error here, not a failed
// condition. Statements that allow for undefined use Frame::Get or the maybe helper instead.
ostrel::Result<ast::ValuePtr> Interpreter::read(const ir::Operand& op, const Frame& f) const {
  if (const auto* l = std::get_if<ir::Local>(&op.Value)) {
    ast::ValuePtr v = f.Get(*l);
    if (!v) return ostrel::Unexpected(Failure(ostrel::Format("read of undefined local %d", l->V)));
    return v;
  }
  if (const auto* b = std::get_if<ir::Bool>(&op.Value)) return ast::BooleanTerm(b->V)->value();
  const auto& si = std::get<ir::StringIndex>(op.Value);
  if (!policy_.Static || si.V < 0 || static_cast<size_t>(si.V) >= policy_.Static->Strings.size()) {
    return ostrel::Unexpected(Failure(ostrel::Format("string index %d outside the table", si.V)));
  }
  return ast::StringTerm(policy_.Static->Strings[static_cast<size_t>(si.V)].Value)->value();
}

// Returns what the enclosing block should do: kGoOn for the next statement, 0 to end this block, n
// above 0 to end n further levels, kReturn to leave the function. A condition that does not hold
// or an undefined result is thus a number; an error is kept for plans that are malformed or values
// in conflict.
ostrel::Result<int64_t> Interpreter::runStmt(const ir::Stmt& stmt, Frame& f) {
  ++steps_;
  using K = ir::StmtKind;
  // The value of an operand that may be undefined (a local), for the statements that then stop.
  auto maybe = [&](const ir::Operand& op) -> ast::ValuePtr {
    if (const auto* l = std::get_if<ir::Local>(&op.Value)) return f.Get(*l);
    auto v = read(op, f);
    return v ? *v : nullptr;
  };
  // Ends `levels` levels beyond the block of a holder statement: the holder's own result.
  auto outOf = [](int64_t r, int64_t own) -> int64_t { return r == kReturn ? kReturn : r - own; };

  switch (stmt.kind()) {
    case K::kReturnLocalStmt: {
      const auto& s = static_cast<const ir::ReturnLocalStmt&>(stmt);
      // The source may be undefined; ret is then null and the caller sees an undefined call.
      f.ret = f.Get(s.Source);
      return kReturn;
    }
    case K::kCallStmt: {
      const auto& s = static_cast<const ir::CallStmt&>(stmt);
      std::vector<ast::ValuePtr> args;
      ast::ValuePtr result;
      // Plan functions come first, so one with the name of a built-in is called in its place.
      if (auto it = funcs_.find(s.Func); it != funcs_.end()) {
        for (const ir::Operand& a : s.Args) {
          // Plan functions take the input local, which is undefined without input.
          if (std::holds_alternative<ir::Local>(a.Value)) {
            args.push_back(f.Get(std::get<ir::Local>(a.Value)));
          } else {
            OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, read(a, f));
            args.push_back(v);
          }
        }
        OSTREL_ASSIGN_OR_RETURN(result, callFunc(*it->second, std::move(args)));
      } else {
        // Unlike plan functions, built-ins get no undefined arguments: read stops the run with an
        // error first.
        for (const ir::Operand& a : s.Args) {
          OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, read(a, f));
          args.push_back(v);
        }
        bool isVoid = false;
        OSTREL_ASSIGN_OR_RETURN(result, callBuiltin(s.Func, args, &isVoid));
        // A built-in without a declared result goes on regardless of what came back, and s.Result
        // stays untouched. This must come before the null check, which would end the block.
        if (isVoid) return kGoOn;
      }
      if (!result) return 0;
      f.Set(s.Result, result);
      return kGoOn;
    }
    case K::kCallDynamicStmt: {
      const auto& s = static_cast<const ir::CallDynamicStmt&>(stmt);
      std::vector<std::string> path;
      for (const ir::Operand& op : s.Path) {
        OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, read(op, f));
        const auto* str = v->As<ast::StringValue>();
        // A path part that is no string cannot name a function, so the call counts as undefined,
        // the same as a path missing from mapping_.
        if (str == nullptr) return 0;
        path.emplace_back(str->text());
      }
      auto it = mapping_.find(path);
      if (it == mapping_.end()) return 0;
      std::vector<ast::ValuePtr> args;
      for (ir::Local l : s.Args) args.push_back(f.Get(l));
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr result, callFunc(*it->second, std::move(args)));
      // The two kinds of miss differ. Without a function at the path only the current block ends,
      // and the plan can go on behind it; a function that was found but gave no result ends three
      // more levels. With plain block statements around the call, the 3 becomes 2, 1 and 0 on its
      // way out.
      if (!result) return 3;
      f.Set(s.Result, result);
      return kGoOn;
    }
    case K::kBlockStmt: {
      const auto& s = static_cast<const ir::BlockStmt&>(stmt);
      for (const ir::BlockPtr& b : s.Blocks) {
        OSTREL_ASSIGN_OR_RETURN(int64_t r, runBlock(*b, f));
        // A block that ends early does not stop its siblings, which is how a plan tries
        // alternatives one after another.
        if (r == kGoOn || r == 0) continue;
        // The statement uses up one level. A break with index 1 inside the block arrives as 1 and
        // leaves as 0, which ends the block around this statement; index 2 leaves as 1 and ends
        // one more.
        return outOf(r, 1);
      }
      return kGoOn;
    }
    case K::kBreakStmt:
      return static_cast<int64_t>(static_cast<const ir::BreakStmt&>(stmt).Index);
    case K::kDotStmt: {
      const auto& s = static_cast<const ir::DotStmt&>(stmt);
      ast::ValuePtr src = maybe(s.Source);
      // Constants have no elements, so a source that is not a local is undefined, as is an
      // undefined local. The key, in contrast, has to be defined.
      if (!src || !std::holds_alternative<ir::Local>(s.Source.Value)) return 0;
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr key, read(s.Key, f));
      ast::ValuePtr v = Lookup(*src, *key);
      if (!v) return 0;
      f.Set(s.Target, v);
      return kGoOn;
    }
    case K::kLenStmt: {
      const auto& s = static_cast<const ir::LenStmt&>(stmt);
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, read(s.Source, f));
      int64_t n = 0;
      if (const auto* a = v->As<ast::Array>()) {
        n = static_cast<int64_t>(a->Len());
      } else if (const auto* o = v->As<ast::Object>()) {
        n = static_cast<int64_t>(o->Len());
      } else if (const auto* st = v->As<ast::Set>()) {
        n = static_cast<int64_t>(st->Len());
      } else if (const auto* str = v->As<ast::StringValue>()) {
        // Strings are measured in code points: bytes of the form 10xxxxxx continue a UTF-8
        // sequence and are not counted. "é" is C3 A9, where C3 counts and A9 does not, giving 1.
        // Values without a length, such as numbers, leave n at 0.
        for (unsigned char c : str->text()) n += (c & 0xC0) != 0x80 ? 1 : 0;
      }
      f.Set(s.Target, ast::IntNumberTerm(n)->value());
      return kGoOn;
    }
    case K::kScanStmt: {
      const auto& s = static_cast<const ir::ScanStmt&>(stmt);
      ast::ValuePtr src = f.Get(s.Source);
      // Scanning something undefined is the same as scanning an empty collection: the body does
      // not run and the block goes on.
      if (!src) return kGoOn;
      // The elements are gathered before the body runs, so the loop does not depend on what the
      // body later stores in the source local.
      std::vector<std::pair<ast::ValuePtr, ast::ValuePtr>> elems;
      if (const auto* a = src->As<ast::Array>()) {
        for (size_t i = 0; i < a->Len(); ++i) {
          elems.emplace_back(ast::IntNumberTerm(static_cast<int64_t>(i))->value(), a->Elem(i)->value());
        }
      } else if (const auto* o = src->As<ast::Object>()) {
        for (const ast::TermPtr& k : o->Keys()) elems.emplace_back(k->value(), o->Get(*k)->value());
      } else if (const auto* st = src->As<ast::Set>()) {
        // A set has no separate keys; the member serves as both key and value.
        for (const auto& m : st->Slice()) elems.emplace_back(m.term->value(), m.term->value());
      }
      for (const auto& [k, v] : elems) {
        f.Set(s.Key, k);
        f.Set(s.Value, v);
        OSTREL_ASSIGN_OR_RETURN(int64_t r, runBlock(*s.Block, f));
        // Here 0 ends the current element only and moves on to the next one.
        if (r == kGoOn || r == 0) continue;
        // The loop is a level of its own next to its body, so 1 ends the scan and the block goes
        // on behind it. From 2 on both levels are deducted: 2 becomes 0 and ends the block around
        // the scan.
        if (r == 1) return kGoOn;
        return outOf(r, 2);
      }
      return kGoOn;
    }
    case K::kNotStmt: {
      const auto& s = static_cast<const ir::NotStmt&>(stmt);
      OSTREL_ASSIGN_OR_RETURN(int64_t r, runBlock(*s.Block, f));
      // The outcome is inverted: a body that ran to its end makes the negation fail, one that
      // stopped early makes it hold. Larger breaks and returns pass through and are not negated.
      if (r == kGoOn) return 0;
      if (r == 0) return kGoOn;
      return outOf(r, 1);
    }
    case K::kAssignIntStmt: {
      const auto& s = static_cast<const ir::AssignIntStmt&>(stmt);
      f.Set(s.Target, ast::IntNumberTerm(s.Value)->value());
      return kGoOn;
    }
    case K::kAssignVarStmt: {
      const auto& s = static_cast<const ir::AssignVarStmt&>(stmt);
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, read(s.Source, f));
      f.Set(s.Target, v);
      return kGoOn;
    }
    case K::kAssignVarOnceStmt: {
      const auto& s = static_cast<const ir::AssignVarOnceStmt&>(stmt);
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, read(s.Source, f));
      ast::ValuePtr old = f.Get(s.Target);
      if (!old) {
        f.Set(s.Target, v);
      } else if (ast::Compare(old.get(), v.get()) != 0) {
        // Assigning an equal value again is allowed; only a different one is a conflict. A reset
        // local counts as unassigned and takes a new value.
        return ostrel::Unexpected(Failure("var assignment conflict"));
      }
      return kGoOn;
    }
    case K::kResetLocalStmt:
      f.Set(static_cast<const ir::ResetLocalStmt&>(stmt).Target, nullptr);
      return kGoOn;
    case K::kMakeNullStmt:
      f.Set(static_cast<const ir::MakeNullStmt&>(stmt).Target, ast::NullTerm()->value());
      return kGoOn;
    case K::kMakeNumberIntStmt: {
      const auto& s = static_cast<const ir::MakeNumberIntStmt&>(stmt);
      f.Set(s.Target, ast::IntNumberTerm(s.Value)->value());
      return kGoOn;
    }
    case K::kMakeNumberRefStmt: {
      const auto& s = static_cast<const ir::MakeNumberRefStmt&>(stmt);
      if (!policy_.Static || s.Index < 0 || static_cast<size_t>(s.Index) >= policy_.Static->Strings.size()) {
        return ostrel::Unexpected(Failure("number index outside the string table"));
      }
      f.Set(s.Target, ast::NumberTerm(policy_.Static->Strings[static_cast<size_t>(s.Index)].Value)->value());
      return kGoOn;
    }
    case K::kMakeArrayStmt:
      // The capacity in the statement is only a hint and is not used; the array starts out empty.
      f.Set(static_cast<const ir::MakeArrayStmt&>(stmt).Target, ast::NewArray(std::vector<ast::TermPtr>{}));
      return kGoOn;
    case K::kMakeObjectStmt:
      f.Set(static_cast<const ir::MakeObjectStmt&>(stmt).Target, ast::NewObject());
      return kGoOn;
    case K::kMakeSetStmt:
      f.Set(static_cast<const ir::MakeSetStmt&>(stmt).Target, ast::NewSet());
      return kGoOn;
    case K::kEqualStmt:
    case K::kNotEqualStmt: {
      const bool eq = stmt.kind() == K::kEqualStmt;
      const ir::Operand& a =
          eq ? static_cast<const ir::EqualStmt&>(stmt).A : static_cast<const ir::NotEqualStmt&>(stmt).A;
      const ir::Operand& b =
          eq ? static_cast<const ir::EqualStmt&>(stmt).B : static_cast<const ir::NotEqualStmt&>(stmt).B;
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr va, read(a, f));
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr vb, read(b, f));
      const bool same = ast::Compare(va.get(), vb.get()) == 0;
      // One test serves both kinds. For "not equal" with 1 and 2, same and eq are both false,
      // hence equal to each other, and the block goes on; with 1 and 1 they differ and it ends.
      return same == eq ? kGoOn : 0;
    }
    case K::kIsArrayStmt:
    case K::kIsObjectStmt:
    case K::kIsSetStmt: {
      const ir::Operand* op = nullptr;
      if (stmt.kind() == K::kIsArrayStmt) op = &static_cast<const ir::IsArrayStmt&>(stmt).Source;
      if (stmt.kind() == K::kIsObjectStmt) op = &static_cast<const ir::IsObjectStmt&>(stmt).Source;
      if (stmt.kind() == K::kIsSetStmt) op = &static_cast<const ir::IsSetStmt&>(stmt).Source;
      // Booleans and string constants cannot be collections, so the answer is known without
      // reading them.
      if (!std::holds_alternative<ir::Local>(op->Value)) return 0;
      ast::ValuePtr v = maybe(*op);
      if (!v) return 0;
      bool is = stmt.kind() == K::kIsArrayStmt    ? v->As<ast::Array>() != nullptr
                : stmt.kind() == K::kIsObjectStmt ? IsObject(v.get())
                                                  : v->As<ast::Set>() != nullptr;
      return is ? kGoOn : 0;
    }
    case K::kIsDefinedStmt:
      return f.Get(static_cast<const ir::IsDefinedStmt&>(stmt).Source) ? kGoOn : 0;
    case K::kIsUndefinedStmt:
      return f.Get(static_cast<const ir::IsUndefinedStmt&>(stmt).Source) ? 0 : kGoOn;
    case K::kArrayAppendStmt: {
      const auto& s = static_cast<const ir::ArrayAppendStmt&>(stmt);
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, read(s.Value, f));
      ast::ValuePtr arr = f.Get(s.Array);
      const auto* a = arr ? arr->As<ast::Array>() : nullptr;
      if (a == nullptr) return ostrel::Unexpected(Failure("append to a local that holds no array"));
      // The appended array is a new value stored back into the local; the append does not change
      // it in place.
      f.Set(s.Array, a->Append(T(v)));
      return kGoOn;
    }
    case K::kObjectInsertStmt:
    case K::kObjectInsertOnceStmt: {
      const bool once = stmt.kind() == K::kObjectInsertOnceStmt;
      const ir::Operand& keyOp = once ? static_cast<const ir::ObjectInsertOnceStmt&>(stmt).Key
                                      : static_cast<const ir::ObjectInsertStmt&>(stmt).Key;
      const ir::Operand& valueOp = once ? static_cast<const ir::ObjectInsertOnceStmt&>(stmt).Value
                                        : static_cast<const ir::ObjectInsertStmt&>(stmt).Value;
      ir::Local target = once ? static_cast<const ir::ObjectInsertOnceStmt&>(stmt).Object
                              : static_cast<const ir::ObjectInsertStmt&>(stmt).Object;
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr key, read(keyOp, f));
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr value, read(valueOp, f));
      ast::ValuePtr obj = f.Get(target);
      const auto* o = obj ? obj->As<ast::Object>() : nullptr;
      if (o == nullptr) return ostrel::Unexpected(Failure("insert into a local that holds no object"));
      if (once) {
        // A key that is present is left alone when the values are equal and stops the run when
        // they differ. The plain insert skips this check and replaces the value.
        if (ast::ValuePtr old = Lookup(*o, *key)) {
          if (ast::Compare(old.get(), value.get()) != 0) return ostrel::Unexpected(Failure("object insert conflict"));
          return kGoOn;
        }
      }
      f.Set(target, ObjectWith(o, key, value));
      return kGoOn;
    }
    case K::kObjectMergeStmt: {
      const auto& s = static_cast<const ir::ObjectMergeStmt&>(stmt);
      ast::ValuePtr a = f.Get(s.A);
      ast::ValuePtr b = f.Get(s.B);
      if (!IsObject(a.get()) || !IsObject(b.get())) {
        // The target is cleared explicitly, since it may hold a value from an earlier loop pass.
        // Merging with something undefined therefore does not end the block; a later statement has
        // to test the target.
        f.Set(s.Target, nullptr);
        return kGoOn;
      }
      ast::Rc<ast::Object> merged = a->As<ast::Object>()->Merge(*b->As<ast::Object>());
      f.Set(s.Target, merged ? ast::ValuePtr(merged) : nullptr);
      return kGoOn;
    }
    case K::kSetAddStmt: {
      const auto& s = static_cast<const ir::SetAddStmt&>(stmt);
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, read(s.Value, f));
      ast::ValuePtr set = f.Get(s.Set);
      const auto* st = set ? set->As<ast::Set>() : nullptr;
      if (st == nullptr) return ostrel::Unexpected(Failure("add to a local that holds no set"));
      // The set is copied for each add, so other holders of the old one are unaffected. Building n
      // members this way copies 0 + 1 + ... + (n-1) of them, 3 copies for three adds, which suits
      // small inputs only.
      auto out = ast::NewSetWithCapacity(st->Len() + 1);
      st->Foreach([&](const ast::TermPtr& t) { out->Add(t); });
      out->Add(T(v));
      f.Set(s.Set, out);
      return kGoOn;
    }
    case K::kWithStmt: {
      const auto& s = static_cast<const ir::WithStmt&>(stmt);
      OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, read(s.Value, f));
      std::vector<std::string> path;
      for (int64_t i : s.Path) {
        if (!policy_.Static || i < 0 || static_cast<size_t>(i) >= policy_.Static->Strings.size()) {
          return ostrel::Unexpected(Failure("with path index outside the string table"));
        }
        path.push_back(policy_.Static->Strings[static_cast<size_t>(i)].Value);
      }
      // The old value is kept for the time of the block. Upsert builds a new value along the path,
      // so putting this pointer back undoes the replacement completely.
      ast::ValuePtr saved = f.Get(s.Local);
      f.Set(s.Local, Upsert(saved, path, v));
      auto r = runBlock(*s.Block, f);
      f.Set(s.Local, saved);
      // The error is checked only after the local is restored; the usual return macro on runBlock
      // would skip that step.
      if (!r) return ostrel::Unexpected(r.error());
      if (*r == kGoOn) return kGoOn;
      // A body that ended early makes the whole statement undefined and ends the surrounding block
      // too, whereas a block statement would carry on.
      if (*r == 0) return 0;
      return outOf(*r, 1);
    }
    case K::kNopStmt:
      return kGoOn;
    case K::kResultSetAddStmt: {
      const auto& s = static_cast<const ir::ResultSetAddStmt&>(stmt);
      ast::ValuePtr v = f.Get(s.Value);
      if (!v) return ostrel::Unexpected(Failure("result of an undefined local"));
      // Results gather in the interpreter, not in the frame, and equal results collapse into one
      // member.
      results_->Add(T(v));
      return kGoOn;
    }
  }
  return ostrel::Unexpected(Failure("unknown statement kind"));
}

ostrel::Result<ast::ValuePtr> Interpreter::callFunc(const ir::Func& fn, std::vector<ast::ValuePtr> args) {
  if (args.size() != fn.Params.size()) {
    return ostrel::Unexpected(
        Failure(ostrel::Format("%s takes %d arguments, called with %d", fn.Name, fn.Params.size(), args.size())));
  }
  // The plan itself runs at depth 0, so 200 nested calls are accepted and the 201st is refused.
  // Runaway recursion thus ends in an error instead of exhausting the native stack.
  if (++depth_ > kMaxCallDepth) return ostrel::Unexpected(Failure("call depth exceeded in " + fn.Name));
  Frame f;
  // Each call has its own frame, so recursive calls do not share locals. Arguments may be null,
  // and the parameter is then undefined.
  for (size_t i = 0; i < args.size(); ++i) f.Set(fn.Params[i], args[i]);
  for (size_t i = 0; i < fn.Blocks.size(); ++i) {
    auto r = runBlock(*fn.Blocks[i], f);
    if (!r) {
      --depth_;
      return ostrel::Unexpected(r.error());
    }
    // The first block that returns settles the result. Blocks that just end, early or not, lead to
    // the next one, and if none returns, ret stays null and the call is undefined.
    if (*r == kReturn) break;
    if (*r > 0) {
      --depth_;
      return ostrel::Unexpected(Failure("break beyond the blocks of " + fn.Name));
    }
  }
  --depth_;
  return f.ret;
}

ostrel::Result<ast::ValuePtr> Interpreter::callBuiltin(const std::string& name, const std::vector<ast::ValuePtr>& args,
                                                       bool* isVoid) {
  auto decl = builtins_.find(name);
  // The policy must declare the built-in even when the evaluator knows it, as the declaration
  // tells whether the call has a result value.
  if (decl == builtins_.end()) return ostrel::Unexpected(Failure(ostrel::Format("undefined function: %q", name)));
  *isVoid = !decl->second->Decl || decl->second->Decl->Result() == nullptr;
  if (topdown::GetBuiltinFunc(name) == nullptr) {
    return ostrel::Unexpected(Failure(ostrel::Format("no implementation of %q", name)));
  }
  return CallEvaluatorBuiltin(name, args);
}

namespace {

class CountingSeed : public topdown::ByteReader {
 public:
  ostrel::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Counts up from 0x5a and carries on across reads: a first read of 16 bytes gives 5a to 69,
    // the next starts at 6a. After ff the counter wraps to 00.
    for (uint8_t& b : buf) b = next_++;
    return buf.size();
  }

 private:
  uint8_t next_ = 0x5a;
};

}  // namespace

std::shared_ptr<topdown::ByteReader> FixedSeed() { return std::make_shared<CountingSeed>(); }

ostrel::Result<ast::ValuePtr> CallEvaluatorBuiltin(const std::string& name, std::span<const ast::ValuePtr> args) {
  // The families have to be registered before the lookup, which would otherwise not find their
  // functions.
  topdown::builtins::RegisterFamilies();
  const topdown::BuiltinFunc* fn = topdown::GetBuiltinFunc(name);
  if (fn == nullptr) return ostrel::Unexpected(Failure(ostrel::Format("no implementation of %q", name)));
  const ast::Builtin* b = ast::LookupBuiltin(name);
  std::vector<ast::TermPtr> ops;
  for (const ast::ValuePtr& a : args) ops.push_back(T(a));
  // Cache, seed and metadata are local to the call, and the context only points to them, so they
  // must outlive the call below. Each call starts with an empty cache and the same seed bytes,
  // which keeps its result independent of earlier calls.
  topdown::builtins::Cache cache;
  std::shared_ptr<topdown::ByteReader> seed = FixedSeed();
  topdown::BuiltinContext bctx;
  bctx.Cache = &cache;
  bctx.TimeNs = kFixedTimeNs;
  bctx.Seed = seed.get();
  std::map<std::string, std::string> meta;
  bctx.RequestMetadata = &meta;
  const bool relation = b != nullptr && b->Relation;
  std::vector<ast::TermPtr> outs;
  Status st = (*fn)(bctx, ops, [&](const ast::TermPtr& t) -> Status {
    outs.push_back(t);
    return ostrel::OkStatus();
  });
  if (!st) {
    // A halt is unwrapped so that the caller gets the underlying error. Outputs collected before
    // an error are dropped in all three cases.
    if (const topdown::Halt* h = topdown::AsHalt(st.error())) return ostrel::Unexpected(h->Err);
    // A bound that is hit ends the evaluation; any other error of the built-in leaves its call undefined.
    if (topdown::builtins::AsBoundErr(st.error()) != nullptr) return ostrel::Unexpected(st.error());
    return ast::ValuePtr(nullptr);
  }
  // A relation gives all its outputs as one array, so having none is an empty array and still
  // defined. For other built-ins the first output is the value, and none means undefined.
  if (relation) return ast::ValuePtr(ast::NewArray(std::move(outs)));
  if (outs.empty()) return ast::ValuePtr(nullptr);
  return outs.front()->value();
}

// Expects a compiler that has already compiled its modules, because both the query compiler and
// the list of modules to plan are taken from it.
ostrel::Result<std::unique_ptr<ir::Policy>> PlanCompiled(ast::Compiler& c, std::string_view query,
                                                         const PlanOptions& opts) {
  ast::ParserOptions popts;
  popts.lirraVersion = opts.Version;
  OSTREL_ASSIGN_OR_RETURN(ast::BodyPtr body, ast::ParseBodyWithOpts(query, popts));
  std::unique_ptr<ast::QueryCompiler> qc = c.QueryCompiler();
  OSTREL_ASSIGN_OR_RETURN(ast::Body compiled, qc->Compile(*body));

  QuerySet qs;
  qs.Name = "eval";
  qs.Queries.push_back(std::move(compiled));
  // Read after Compile, as the rewriting of the query's variables takes place there.
  qs.RewrittenVars = qc->RewrittenVars();
  std::vector<ast::ModulePtr> modules;
  for (const auto& [name, m] : c.Modules) modules.push_back(m);  // by module name
  std::map<std::string, ast::BuiltinPtr> decls;
  for (const ast::BuiltinPtr& b : ast::RegisteredBuiltins()) decls[b->Name] = b;

  Planner p = New();
  p.WithQueries({std::move(qs)}).WithModules(std::move(modules)).WithBuiltinDecls(std::move(decls));
  p.WithUnplannedRules(opts.UnplannedRules).WithDebug(opts.Debug);
  return p.Plan();
}

ostrel::Result<std::unique_ptr<ir::Policy>> PlanModules(const std::vector<std::string>& modules, std::string_view query,
                                                        const PlanOptions& opts) {
  std::map<std::string, ast::ModulePtr> mods;
  ast::ParserOptions popts;
  popts.lirraVersion = opts.Version;
  for (size_t i = 0; i < modules.size(); ++i) {
    std::string name = ostrel::Format("mod%d.lirra", i);
    OSTREL_ASSIGN_OR_RETURN(ast::ModulePtr m, ast::ParseModuleWithOpts(name, modules[i], popts));
    // The generated names are unique, but the map sorts them as text: with eleven modules,
    // mod10.lirra comes before mod2.lirra.
    mods[name] = m;
  }
  std::unique_ptr<ast::Compiler> c = ast::NewCompiler();
  // The mode is set before Compile so that the modules are compiled for planning.
  c->WithEvalMode(ast::CompilerEvalMode::EvalModeIR);
  c->Compile(mods);
  if (c->Failed()) return ostrel::Unexpected(Failure(c->Errors.ErrorText()));
  return PlanCompiled(*c, query, opts);
}

std::string ResultText(const ast::Value& results) {
  std::vector<std::string> lines;
  if (const auto* s = results.As<ast::Set>()) {
    s->Foreach([&](const ast::TermPtr& t) {
      auto n = ast::JSON(*t->get());
      // A member that cannot be turned into JSON becomes an error line, so it shows up in a
      // comparison instead of vanishing.
      lines.push_back(n ? util::MustMarshalJSON(*n) : "error: " + n.error().message());
    });
  }
  // Sorting makes the text independent of set order. It compares text, not values, so the results
  // 2 and 10 come out as 10, then 2. An empty set, or a value that is no set, gives an empty
  // string.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace pexo::planner::testutil
