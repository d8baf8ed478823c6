// internal.print (the lines of print statements, to the query's print hook) and
// internal.template_string (the text of a template string). Both take an array of parts, each a
// primitive value or the set of values an expression took, and walk the cross product of the parts.
#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/errors.h"

namespace pexo::topdown::builtins {
namespace {

// The text of a value in a line: strings as they are, other values in their written form.
std::string PartText(const ast::Value& v) {
  if (const auto* s = v.As<ast::StringValue>()) return std::string(s->text());
  return v.String();
}

bool Primitive(const ast::Value& v) {
  return v.As<ast::Null>() != nullptr || v.As<ast::Boolean>() != nullptr || v.As<ast::Number>() != nullptr ||
         v.As<ast::StringValue>() != nullptr;
}

// Fills slot i and the later ones with every combination of one value per part, the first part
// varying slowest, and calls `done` for each complete combination.
Status CrossProduct(const BuiltinContext& bctx, const ast::Array& parts, size_t i, std::vector<std::string>& slots,
                    const std::function<Status()>& done) {
  if (i == parts.Len()) return done();
  const ast::Value& v = *parts.Elem(i)->get();
  if (Primitive(v)) {
    slots[i] = PartText(v);
    return CrossProduct(bctx, parts, i + 1, slots, done);
  }
  if (const auto* s = v.As<ast::Set>()) {
    if (s->Len() == 0) {
      slots[i] = "<undefined>";
      return CrossProduct(bctx, parts, i + 1, slots, done);
    }
    for (const ast::SetMember& m : s->Slice()) {
      slots[i] = PartText(*m.term->get());
      OSTREL_RETURN_IF_ERROR(CrossProduct(bctx, parts, i + 1, slots, done));
    }
    return ostrel::OkStatus();
  }
  return ostrel::Unexpected(
      NewHalt(NewError(InternalErr, bctx.Location, "illegal argument type: " + std::string(ValueName(v)))));
}

Status Print(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  if (bctx.PrintHook == nullptr) return iter(nullptr);
  OSTREL_ASSIGN_OR_RETURN(const ast::Array* parts, ArrayOperand(*ops[0]->get(), 1));
  std::vector<std::string> slots(parts->Len());
  PrintContext pctx{bctx.Context, bctx.Location};
  OSTREL_RETURN_IF_ERROR(CrossProduct(bctx, *parts, 0, slots, [&]() -> Status {
    std::string line;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (i > 0) line += ' ';
      line += slots[i];
    }
    return bctx.PrintHook->Print(pctx, line);
  }));
  return iter(nullptr);
}

Status TemplateString(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Array* parts, ArrayOperand(*ops[0]->get(), 1));
  std::vector<std::string> slots(parts->Len());
  int combinations = 0;
  OSTREL_RETURN_IF_ERROR(CrossProduct(bctx, *parts, 0, slots, [&]() -> Status {
    if (++combinations > 1) {
      return ostrel::Unexpected(
          NewHalt(NewError(ConflictErr, bctx.Location, "template-strings must not produce multiple outputs")));
    }
    return ostrel::OkStatus();
  }));
  std::string out;
  for (const std::string& s : slots) out += s;
  return iter(ast::StringTerm(out));
}

}  // namespace

void RegisterPrintBuiltins() {
  RegisterBuiltinFunc("internal.print", Print);
  RegisterBuiltinFunc("internal.template_string", TemplateString);
}

}  // namespace pexo::topdown::builtins
