// The evaluator's minimal built-in set: the comparison operators, integer arithmetic, count and
// membership, enough for the evaluator's own tests. Registered under their catalogue names; the
// built-in families replace and extend these implementations.
#include "pexo/topdown/builtins/builtins.h"
#include "pexo/topdown/topdown.h"

namespace pexo::topdown::detail {
namespace {

using ast::TermPtr;
using ostrel::Status;

BuiltinFunc Compare(bool (*pred)(int)) {
  return [pred](const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) -> Status {
    return iter(ast::BooleanTerm(pred(ast::Compare(ops[0]->get(), ops[1]->get()))));
  };
}

enum class Arith { kPlus, kMinus, kMul };

BuiltinFunc Arithmetic(Arith op) {
  return [op](const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) -> Status {
    OSTREL_ASSIGN_OR_RETURN(const ast::Number* a, builtins::NumberOperand(*ops[0]->get(), 1));
    OSTREL_ASSIGN_OR_RETURN(const ast::Number* b, builtins::NumberOperand(*ops[1]->get(), 2));
    auto ai = a->Int64();
    auto bi = b->Int64();
    if (ai && bi) {
      int64_t r = 0;
      bool overflow = false;
      switch (op) {
        case Arith::kPlus: overflow = __builtin_add_overflow(*ai, *bi, &r); break;
        case Arith::kMinus: overflow = __builtin_sub_overflow(*ai, *bi, &r); break;
        case Arith::kMul: overflow = __builtin_mul_overflow(*ai, *bi, &r); break;
      }
      if (!overflow) return iter(ast::IntNumberTerm(r));
    }
    auto af = a->Float64();
    auto bf = b->Float64();
    if (!af || !bf) return ostrel::Unexpected(ostrel::Error("illegal value"));
    double r = op == Arith::kPlus ? *af + *bf : op == Arith::kMinus ? *af - *bf : *af * *bf;
    OSTREL_ASSIGN_OR_RETURN(ast::Rc<ast::Number> n, ast::NewFloat64NumberValue(r));
    return iter(ast::NewTerm(n));
  };
}

Status Count(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  const ast::Value* v = ops[0]->get();
  size_t n = 0;
  if (const auto* a = v->As<ast::Array>()) {
    n = a->Len();
  } else if (const auto* o = v->As<ast::Object>()) {
    n = o->Len();
  } else if (const auto* s = v->As<ast::Set>()) {
    n = s->Len();
  } else if (const auto* str = v->As<ast::StringValue>()) {
    std::string_view t = str->text();
    for (unsigned char c : t) n += (c & 0xC0) != 0x80;
  } else {
    return ostrel::Unexpected(builtins::NewOperandTypeErr(1, *v, {"array", "object", "set", "string"}));
  }
  return iter(ast::IntNumberTerm(static_cast<int64_t>(n)));
}

// x in coll
Status Member(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  const ast::Value* c = ops[1]->get();
  bool found = false;
  if (const auto* s = c->As<ast::Set>()) {
    found = s->Contains(*ops[0]);
  } else if (const auto* a = c->As<ast::Array>()) {
    found = a->Until([&](const TermPtr& e) { return ast::ValueEqual(*e->get(), *ops[0]->get()); });
  } else if (const auto* o = c->As<ast::Object>()) {
    found = o->Until([&](const TermPtr&, const TermPtr& v) { return ast::ValueEqual(*v->get(), *ops[0]->get()); });
  }
  return iter(ast::BooleanTerm(found));
}

// k, v in coll
Status MemberWithKey(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  const ast::Value* c = ops[2]->get();
  bool found = false;
  if (c->As<ast::Array>() || c->As<ast::Object>()) {
    TermPtr v = ops[2]->Get(ops[0]);
    found = v && ast::ValueEqual(*v->get(), *ops[1]->get());
  } else if (const auto* s = c->As<ast::Set>()) {
    found = s->Contains(*ops[0]) && ast::ValueEqual(*ops[0]->get(), *ops[1]->get());
  }
  return iter(ast::BooleanTerm(found));
}

// trace(note): a note for the query's tracers; always true.
Status TraceNote(const BuiltinContext& bctx, std::span<const TermPtr> ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view note, builtins::StringOperand(*ops[0]->get(), 1));
  if (bctx.TraceEnabled && bctx.QueryTracers != nullptr) {
    Event e;
    e.Op = std::string(NoteOp);
    e.Location = bctx.Location;
    e.QueryID = bctx.QueryID;
    e.ParentID = bctx.ParentID;
    e.Message = std::string(note);
    for (QueryTracer* t : *bctx.QueryTracers) t->TraceEvent(e);
  }
  return iter(ast::BooleanTerm(true));
}

}  // namespace

void RegisterMinimalBuiltins() {
  RegisterBuiltinFunc("trace", TraceNote);
  RegisterBuiltinFunc("equal", Compare([](int c) { return c == 0; }));
  RegisterBuiltinFunc("neq", Compare([](int c) { return c != 0; }));
  RegisterBuiltinFunc("lt", Compare([](int c) { return c < 0; }));
  RegisterBuiltinFunc("lte", Compare([](int c) { return c <= 0; }));
  RegisterBuiltinFunc("gt", Compare([](int c) { return c > 0; }));
  RegisterBuiltinFunc("gte", Compare([](int c) { return c >= 0; }));
  RegisterBuiltinFunc("plus", Arithmetic(Arith::kPlus));
  RegisterBuiltinFunc("minus", Arithmetic(Arith::kMinus));
  RegisterBuiltinFunc("mul", Arithmetic(Arith::kMul));
  RegisterBuiltinFunc("count", Count);
  RegisterBuiltinFunc("internal.member_2", Member);
  RegisterBuiltinFunc("internal.member_3", MemberWithKey);
}

}  // namespace pexo::topdown::detail
