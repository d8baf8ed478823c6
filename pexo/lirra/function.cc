/*
 * Adapts a caller's implementation to the evaluator's calling form. Each call goes through the
 * closure that Wrap builds: memoize answers from the evaluation's cache or runs the
 * implementation, then finishFunction turns a failure into an evaluation error or hands the term
 * to the iterator. Register puts the declaration and closure into process-wide tables, while
 * Function1 puts them into one query object. The closures keep no outcomes themselves, since memo
 * entries live in the cache of the context passed with the call.
 */
#include "pexo/lirra/function.h"

#include "internal/core/error.h"
#include "pexo/ast/builtins.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::lirra {

namespace {

using Impl = std::function<ostrel::Result<ast::TermPtr>(const topdown::BuiltinContext&, std::span<const ast::TermPtr>)>;

// One remembered outcome.
struct memo {
  // Null together with an empty err records a call that succeeded without a result.
  ast::TermPtr term;
  std::optional<ostrel::Error> err;
};

// Memo keys start with a byte no other user of the per-evaluation cache writes, so that they never meet
// another built-in's entries.
constexpr char kMemoKeyKind = '\x01';

// Writes the length, a colon and the text: name "f1" with operand 2 gives "2:f11:2", name "f" with
// operand 12 gives "1:f2:12".
void AppendPart(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

ostrel::Result<ast::TermPtr> memoize(const Function& decl, const topdown::BuiltinContext& bctx,
                                     std::span<const ast::TermPtr> operands, const Impl& impl) {
  if (!decl.Memoize || bctx.Cache == nullptr) return impl(bctx, operands);
  // Operands past the declared arity stay out of the key, so variadic calls that differ only there
  // share an outcome. Without a declaration every operand counts.
  size_t keyed = decl.Decl ? decl.Decl->Arity() : operands.size();
  std::string key = MemoKey(decl.Name, operands, keyed);
  if (auto hit = bctx.Cache->Get(key)) {
    // The cast relies on the key's leading byte: what is stored under it must be a memo.
    const memo& m = *static_cast<const memo*>(hit.get());
    if (m.err) return ostrel::Unexpected(*m.err);
    return m.term;
  }
  auto out = impl(bctx, operands);
  auto m = std::make_shared<memo>();
  if (out) {
    m->term = *out;
  } else {
    m->err = out.error();
  }
  bctx.Cache->Put(std::move(key), m);
  return out;
}

// The order of the checks matters: halt, then bound, then budget error, and only what is left
// becomes an ordinary built-in error, which non-strict evaluation may treat as undefined.
ostrel::Status finishFunction(const std::string& name, const ast::LocationPtr& loc, ostrel::Result<ast::TermPtr> out,
                              topdown::BuiltinIter iter) {
  if (!out) {
    const ostrel::Error& err = out.error();
    const HaltError* halt = ostrel::As<HaltError>(err);
    if (halt != nullptr) {
      // Shares ownership of the whole error but points at the halt inside it, so the cause stays
      // alive while the messages wrapped around it are dropped.
      ostrel::Error h(std::shared_ptr<const ostrel::ErrorRep>(err.rep_ptr(), halt));
      ostrel::Error e = topdown::NewError(topdown::BuiltinErr, loc, name + ": " + halt->Message(), &h);
      return ostrel::Unexpected(topdown::NewHalt(e));
    }
    // A bound the function hit, or was told of by what it asked, ends the evaluation in every mode as
    // the engine's own bounds do: a budget error, never an undefined result that `not` would negate.
    if (topdown::builtins::AsBoundErr(err) != nullptr) {
      return ostrel::Unexpected(topdown::NewError(topdown::BudgetErr, loc, name + ": " + err.message(), &err));
    }
    // Passed on unchanged, so its message does not get a second name prefix.
    if (topdown::IsCode(err, topdown::BudgetErr)) return ostrel::Unexpected(err);
    return ostrel::Unexpected(topdown::NewError(topdown::BuiltinErr, loc, name + ": " + err.message(), &err));
  }
  // No term means success without calling iter: the call is undefined, and `not` over it holds.
  if (!*out) return ostrel::OkStatus();
  return iter(*out);
}

// Memoizes the raw outcome before finishing it, so a replayed failure still carries the location
// of the current call.
topdown::BuiltinFunc Wrap(Function decl, Impl impl) {
  return [decl = std::move(decl), impl = std::move(impl)](const topdown::BuiltinContext& bctx,
                                                          std::span<const ast::TermPtr> operands,
                                                          topdown::BuiltinIter iter) -> ostrel::Status {
    return finishFunction(decl.Name, bctx.Location, memoize(decl, bctx, operands, impl), iter);
  };
}

// An operand of a call that passed fewer than the declared operands (only reachable without a
// type check) is null.
const ast::TermPtr& At(std::span<const ast::TermPtr> ops, size_t i) {
  static const ast::TermPtr null = ast::NullTerm();
  return i < ops.size() ? ops[i] : null;
}

void Register(const Function& decl, Impl impl) {
  auto b = std::make_shared<ast::Builtin>();
  b->Name = decl.Name;
  b->Description = decl.Description;
  b->Decl = decl.Decl;
  b->Nondeterministic = decl.Nondeterministic;
  // The wrapper reads the location and the cache from the context, so the context must be
  // supplied.
  b->CanSkipBctx = false;
  // A declaration the catalogue refuses (variadic with result) leaves the name unknown to policies.
  (void)ast::RegisterBuiltin(ast::BuiltinPtr(b));
  topdown::RegisterBuiltinFunc(decl.Name, Wrap(decl, std::move(impl)));
}

Impl From1(Builtin1 f) {
  return
      [f = std::move(f)](const topdown::BuiltinContext& b, std::span<const ast::TermPtr> o) { return f(b, At(o, 0)); };
}

}  // namespace

std::string MemoKey(std::string_view name, std::span<const ast::TermPtr> operands, size_t keyed) {
  std::string key(1, kMemoKeyKind);
  AppendPart(key, name);
  for (size_t i = 0; i < keyed && i < operands.size(); ++i) AppendPart(key, operands[i]->String());
  return key;
}

void RegisterBuiltin1(const Function& decl, Builtin1 impl) { Register(decl, From1(std::move(impl))); }

void RegisterBuiltin2(const Function& decl, Builtin2 impl) {
  Register(decl, [f = std::move(impl)](const topdown::BuiltinContext& b, std::span<const ast::TermPtr> o) {
    return f(b, At(o, 0), At(o, 1));
  });
}

void RegisterBuiltin3(const Function& decl, Builtin3 impl) {
  Register(decl, [f = std::move(impl)](const topdown::BuiltinContext& b, std::span<const ast::TermPtr> o) {
    return f(b, At(o, 0), At(o, 1), At(o, 2));
  });
}

void RegisterBuiltin4(const Function& decl, Builtin4 impl) {
  Register(decl, [f = std::move(impl)](const topdown::BuiltinContext& b, std::span<const ast::TermPtr> o) {
    return f(b, At(o, 0), At(o, 1), At(o, 2), At(o, 3));
  });
}

void RegisterBuiltinDyn(const Function& decl, BuiltinDyn impl) { Register(decl, std::move(impl)); }

// Wraps once, when the option is made; applying it stores one declaration in both maps of the
// query object, replacing entries of the same name. The description is not carried over.
Option Function1(const Function& decl, Builtin1 impl) {
  topdown::BuiltinFunc wrapped = Wrap(decl, From1(std::move(impl)));
  return [decl, wrapped](Lirra& r) {
    auto b = std::make_shared<ast::Builtin>();
    b->Name = decl.Name;
    b->Decl = decl.Decl;
    b->Nondeterministic = decl.Nondeterministic;
    LirraState& s = r.mutable_state();
    s.builtinDecls[decl.Name] = b;
    s.builtinFuncs[decl.Name] = topdown::Builtin{b, wrapped};
  };
}

}  // namespace pexo::lirra
