/*
 * Gives built-ins two string-keyed stores, checked access to operands, and the errors for operands
 * that do not fit. An accessor such as StringOperand asks the value for a typed view and, when
 * there is none, passes the value and its position to NewOperandTypeErr. Error texts then run
 * through NewOperandErr into Operand, which wraps them in an ErrOperand; AsOperandErr relies on
 * that dynamic type to tell them from other errors. NumberToInt stands apart, since its failure is
 * a plain error that names no operand.
 */
#include "pexo/topdown/builtins/builtins.h"

#include "internal/core/format.h"

namespace pexo::topdown::builtins {

std::shared_ptr<void> Cache::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

void NDBCache::Put(const std::string& name, const ast::TermPtr& operands, const ast::TermPtr& result) {
  // Indexing adds a null entry for a new name, so the object has to be filled in at once: Get
  // dereferences whatever it finds without a null check.
  auto& obj = m_[name];
  if (!obj) obj = ast::NewObject();
  obj->Insert(operands, result);
}

ast::TermPtr NDBCache::Get(const std::string& name, const ast::Term& operands) const {
  // Uses find because indexing would add an entry for a name that was merely asked about. An
  // unknown name gives nullptr.
  auto it = m_.find(name);
  if (it == m_.end()) return nullptr;
  return it->second->Get(operands);
}

ast::ValuePtr NDBCache::AsValue() const {
  ast::Rc<ast::StrictObject> out = ast::NewObject();
  for (const auto& [name, obj] : m_) out->Insert(ast::StringTerm(name), ast::NewTerm(obj));
  return out;
}

// These names end up in operand error texts, so changing one changes messages that tests compare
// in full.
std::string_view ValueName(const ast::Value& v) {
  switch (v.kind()) {
    case ast::ValueKind::kNull: return "null";
    case ast::ValueKind::kBoolean: return "boolean";
    case ast::ValueKind::kNumber: return "number";
    case ast::ValueKind::kString: return "string";
    case ast::ValueKind::kTemplateString: return "templatestring";
    case ast::ValueKind::kVar: return "var";
    case ast::ValueKind::kRef: return "ref";
    case ast::ValueKind::kArray: return "array";
    case ast::ValueKind::kObject:
    // Lazy objects share the plain name, so a message does not depend on how an object is stored.
    case ast::ValueKind::kLazyObject: return "object";
    case ast::ValueKind::kSet: return "set";
    case ast::ValueKind::kArrayComprehension: return "arraycomprehension";
    case ast::ValueKind::kObjectComprehension: return "objectcomprehension";
    case ast::ValueKind::kSetComprehension: return "setcomprehension";
    case ast::ValueKind::kCall: return "call";
    case ast::ValueKind::kNot: return "not";
    case ast::ValueKind::kForeign: return v.ForeignTypeName();
  }
  // Reached only by a kind that has no case above.
  return "unknown";
}

namespace {
ostrel::Error Operand(std::string text) { return ostrel::Error(std::make_shared<ErrOperand>(std::move(text))); }
std::string Join(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}
}  // namespace

// Position 2 with "must be string" becomes "operand 2 must be string". Callers count from 1, so
// ops[0] is operand 1. The built-in's name is not added here.
ostrel::Error NewOperandErr(int pos, std::string text) {
  return Operand("operand " + std::to_string(pos) + " " + text);
}

// The expected names appear in the order given. A number at position 1 with {"array", "set"} reads
// "operand 1 must be one of {array, set} but got number"; a single name drops the braces.
ostrel::Error NewOperandTypeErr(int pos, const ast::Value& got, std::vector<std::string_view> expected) {
  if (expected.size() == 1) {
    return NewOperandErr(pos, ostrel::Format("must be %s but got %s", expected[0], ValueName(got)));
  }
  return NewOperandErr(pos, ostrel::Format("must be one of {%s} but got %s", Join(expected), ValueName(got)));
}

// For a composite of the right kind that holds a wrong element, so its kind name fills both the
// wanted and the found side. An array holding a number where "object" is expected reads "must be
// array of objects but got array containing number".
ostrel::Error NewOperandElementErr(int pos, const ast::Value& composite, const ast::Value& element,
                                   std::vector<std::string_view> expected) {
  std::string_view ck = ValueName(composite);
  if (expected.size() == 1) {
    return NewOperandErr(
        pos, ostrel::Format("must be %s of %ss but got %s containing %s", ck, expected[0], ck, ValueName(element)));
  }
  return NewOperandErr(pos, ostrel::Format("must be %s of (any of) {%s} but got %s containing %s", ck,
                                           Join(expected), ck, ValueName(element)));
}

ostrel::Error NewOperandEnumErr(int pos, std::vector<std::string_view> allowed) {
  if (allowed.size() == 1) return NewOperandErr(pos, ostrel::Format("must be %s", allowed[0]));
  return NewOperandErr(pos, ostrel::Format("must be one of {%s}", Join(allowed)));
}

// Gives nullptr for other errors. The result points into the representation held by err, so it
// must not outlive it.
const ErrOperand* AsOperandErr(const ostrel::Error& err) { return dynamic_cast<const ErrOperand*>(&err.rep()); }

ostrel::Result<std::string_view> StringOperand(const ast::Value& v, int pos) {
  if (const auto* s = v.As<ast::StringValue>()) return s->text();
  return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"string"}));
}

ostrel::Result<const ast::Number*> NumberOperand(const ast::Value& v, int pos) {
  if (const auto* n = v.As<ast::Number>()) return n;
  return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"number"}));
}

ostrel::Result<const ast::Object*> ObjectOperand(const ast::Value& v, int pos) {
  if (const auto* o = v.As<ast::Object>()) return o;
  return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"object"}));
}

ostrel::Result<const ast::Array*> ArrayOperand(const ast::Value& v, int pos) {
  if (const auto* a = v.As<ast::Array>()) return a;
  return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"array"}));
}

ostrel::Result<const ast::Set*> SetOperand(const ast::Value& v, int pos) {
  if (const auto* s = v.As<ast::Set>()) return s;
  return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"set"}));
}

// The kind is checked first, so a string gets the type error and 1.5 gets the integer text. There
// is no fallback through Float64 as in NumberToInt.
ostrel::Result<int64_t> IntOperand(const ast::Value& v, int pos) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Number* n, NumberOperand(v, pos));
  if (auto i = n->Int64()) return *i;
  return ostrel::Unexpected(NewOperandErr(pos, "must be integer number but got floating-point number"));
}

ostrel::Result<int64_t> NumberToInt(const ast::Number& n) {
  // Tried before the double, which holds every integer exactly only up to 2^53; a larger one could
  // change its last digits on the way through Float64.
  if (auto i = n.Int64()) return *i;
  if (auto f = n.Float64()) {
    if (*f == static_cast<double>(static_cast<int64_t>(*f)) && *f < 9.2e18 && *f > -9.2e18) {
      return static_cast<int64_t>(*f);
    }
  }
  return ostrel::Unexpected(ostrel::Error("illegal value"));
}

ast::TermPtr IntToNumber(int64_t i) { return ast::IntNumberTerm(i); }

}  // namespace pexo::topdown::builtins
