// Conversions: to_number and the cast family, which pass a value of the expected kind through
// (arrays and sets convert into each other) and fail on any other.
#include <cerrno>
#include <cstdlib>

#include "pexo/ast/scalars.h"
#include "pexo/topdown/builtins/values.h"

namespace pexo::topdown::builtins {
namespace {

// Builds a plain error, not an ErrOperand, so AsOperandErr does not recognise it. The input is
// shown as a quoted term: ParseFloat: parsing "abc": invalid syntax.
ostrel::Error ParseErr(std::string_view s, std::string_view reason) {
  return ostrel::Error("ParseFloat: parsing " + ast::StringTerm(s)->String() + ": " + std::string(reason));
}

// The number text of a numeric string in JSON number syntax, so that the number prints as valid
// JSON wherever it goes: a leading "+" and leading zeros of the integer part are dropped, a bare
// point gets its zero ("-.5" is -0.5, "5." is 5). Other forms the grammar has no place for (blanks,
// hexadecimal, digit separators) are invalid syntax.
ostrel::Result<std::string> NormalizeNumberText(std::string_view s) {
  // The index moves once from left to right over sign, integer digits, fraction and exponent while
  // the output grows beside it. "+007.50e3" leaves as "7.50e3": trailing zeros of the fraction
  // stay.
  size_t i = 0;
  std::string out;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') out += '-';
    ++i;
  }
  size_t intStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  std::string_view intPart = s.substr(intStart, i - intStart);
  std::string_view frac;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    size_t f = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    frac = s.substr(f, i - f);
  }
  // One digit on either side of the point is enough, so "5." and ".5" pass while "", "-" and "."
  // fail.
  if (intPart.empty() && frac.empty()) return ostrel::Unexpected(ParseErr(s, "invalid syntax"));
  (void)point;
  // No nonzero digit means the part is either all zeros or empty, and both become "0"; "007"
  // becomes "7".
  size_t nz = intPart.find_first_not_of('0');
  out += nz == std::string_view::npos ? "0" : std::string(intPart.substr(nz));
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // Remembers where the exponent letter stands, so that letter, sign and digits are copied
    // unchanged once at least one digit is found. "1e+" has none and fails.
    size_t e = i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == d) return ostrel::Unexpected(ParseErr(s, "invalid syntax"));
    out += s.substr(e, i - e);
  }
  // Anything left over makes the whole text invalid: "0x10" stops at the x and "1_000" at the
  // underscore.
  if (i != s.size()) return ostrel::Unexpected(ParseErr(s, "invalid syntax"));
  return out;
}

Status ToNumber(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value* v = ops[0]->get();
  switch (v->kind()) {
    case ast::ValueKind::kNumber:
      return iter(ops[0]);
    case ast::ValueKind::kBoolean:
      return iter(ast::InternedTerm(int64_t{v->As<ast::Boolean>()->value() ? 1 : 0}));
    case ast::ValueKind::kNull:
      return iter(ast::InternedTerm(int64_t{0}));
    case ast::ValueKind::kString:
      break;
    default:
      return Fail(NewOperandTypeErr(1, *v, {"null", "boolean", "number", "string"}));
  }
  std::string_view s = v->As<ast::StringValue>()->text();
  // A shared term answers at once; a null result just means the general path below must parse the
  // text.
  if (TermPtr shared = ast::InternedIntNumberTermFromString(s)) return iter(shared);
  // With nothing but signs, or an empty string, the search gives npos, and substr would throw on
  // that; the minimum turns it into an empty rest.
  std::string bare(s.substr(std::min(s.find_first_not_of("+-"), s.size())));
  // The cast matters because tolower is undefined for negative char values, which bytes above 127
  // can be.
  for (char& c : bare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // NormalizeNumberText would refuse these words too, but with a plain parse error; catching them
  // first makes it an operand error.
  if (bare == "inf" || bare == "infinity" || bare == "nan") {
    return Fail(NewOperandTypeErr(1, *v, {"valid number string"}));
  }
  OSTREL_ASSIGN_OR_RETURN(std::string text, NormalizeNumberText(s));
  // strtod sets errno on a range error but does not clear it, so an old value would be mistaken
  // for a new failure.
  errno = 0;
  double d = std::strtod(text.c_str(), nullptr);
  // ERANGE can also report underflow, so the size decides: "1e400" overflows and fails, while
  // "1e-400" passes this check. The double serves only this test; the term is built from the text
  // and keeps digits a double would lose.
  if (errno == ERANGE && std::abs(d) > 1) return Fail(ParseErr(s, "value out of range"));
  size_t e = text.find_first_of("eE");
  if (e != std::string::npos) OSTREL_RETURN_IF_ERROR(ast::CheckExponent(text, e));
  return iter(ast::NumberTerm(text));
}

Status CastArray(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value* v = ops[0]->get();
  if (v->As<ast::Array>()) return iter(ast::NewTerm(ops[0]->value()));
  // Sorting makes the result independent of the order in which members were added: {3, 1, 2} gives
  // [1, 2, 3].
  if (const auto* s = v->As<ast::Set>()) return iter(ast::NewTerm(s->Sorted()));
  return Fail(NewOperandTypeErr(1, *v, {"array", "set"}));
}

Status CastSet(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Value* v = ops[0]->get();
  // Equal elements collapse, so [1, 1, 2] gives {1, 2} and the count may shrink.
  if (const auto* a = v->As<ast::Array>()) return iter(ast::NewTerm(ast::Set::New(a->span())));
  if (v->As<ast::Set>()) return iter(ast::NewTerm(ops[0]->value()));
  return Fail(NewOperandTypeErr(1, *v, {"array", "set"}));
}

// The returned function keeps only the pointer to name, which therefore has to live as long as the
// registration; string literals do.
BuiltinFunc CastKind(ast::ValueKind kind, const char* name) {
  return [kind, name](const BuiltinContext&, Operands ops, BuiltinIter iter) -> Status {
    const ast::Value* v = ops[0]->get();
    // The second test admits values that can be viewed as an Object though their kind is not
    // kObject. Other kinds must match exactly.
    bool ok = v->kind() == kind || (kind == ast::ValueKind::kObject && v->As<ast::Object>() != nullptr);
    if (!ok) return Fail(NewOperandTypeErr(1, *v, {name}));
    return iter(ast::NewTerm(ops[0]->value()));
  };
}

}  // namespace

void RegisterCasts() {
  RegisterBuiltinFunc("to_number", ToNumber);
  RegisterBuiltinFunc("cast_array", CastArray);
  RegisterBuiltinFunc("cast_set", CastSet);
  // The name is used only in the error text, so it must be kept in step with the kind beside it.
  RegisterBuiltinFunc("cast_string", CastKind(ast::ValueKind::kString, "string"));
  RegisterBuiltinFunc("cast_boolean", CastKind(ast::ValueKind::kBoolean, "boolean"));
  RegisterBuiltinFunc("cast_null", CastKind(ast::ValueKind::kNull, "null"));
  RegisterBuiltinFunc("cast_object", CastKind(ast::ValueKind::kObject, "object"));
}

}  // namespace pexo::topdown::builtins
