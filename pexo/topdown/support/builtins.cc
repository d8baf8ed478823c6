/*
 * Gives built-in functions their shared groundwork: operand access, operand errors with fixed
 * wording, number conversions and two caches. An operand accessor tries a cast and, when it
 * misses, builds an error whose kind names come from ValueName. Errors that carry a position pass
 * through NewOperandErr, and every operand error ends in one helper that makes an ErrOperand,
 * which is how AsOperandErr tells them from other failures. Floats become number terms through
 * FloatToNumber, which turns away values that FloatToNumberText cannot print. Both caches are
 * plain maps without a lock, so a write must not overlap another call on the same cache.
 */
#include "pexo/topdown/support/builtins.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <gmpxx.h>

#include "internal/core/format.h"
#include "internal/core/utf8.h"
#include "pexo/ast/array.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/set.h"
#include "pexo/util/json.h"

namespace pexo::topdown::builtins {

// The value comes back without its type, so the caller has to cast it to the type that was stored
// under this key. The returned pointer shares ownership and stays valid even if a later Put
// replaces the entry.
std::shared_ptr<void> Cache::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

// The first result for a name creates its object; a later one with equal operands replaces the
// earlier result.
void NDBCache::Put(const std::string& name, const ast::TermPtr& operands, const ast::TermPtr& result) {
  auto& obj = m_[name];
  if (!obj) obj = ast::NewObject();
  obj->Insert(operands, result);
}

// Uses find rather than operator[], so asking for an unrecorded name adds no null object, which
// AsValue would then try to wrap.
ast::TermPtr NDBCache::Get(const std::string& name, const ast::Term& operands) const {
  auto it = m_.find(name);
  if (it == m_.end()) return nullptr;
  return it->second->Get(operands);
}

ast::ValuePtr NDBCache::AsValue() const {
  ast::Rc<ast::StrictObject> out = ast::NewObject();
  for (const auto& [name, obj] : m_) out->Insert(ast::StringTerm(name), ast::NewTerm(obj));
  return out;
}

// JSON keys must be strings, so the conversion to native form turns each operand array into its
// text: the array ["k", 10] becomes the key "[\"k\",10]". UnmarshalJSON has to undo this.
ostrel::Result<std::string> NDBCache::MarshalJSON() const {
  OSTREL_ASSIGN_OR_RETURN(util::Native n, ast::JSON(*AsValue()));
  return util::MarshalJSON(n);
}

ostrel::Status NDBCache::UnmarshalJSON(std::string_view data) {
  util::Native n;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(data, &n));
  OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(n));
  // Filled aside and moved into m_ only as the last step, so a failure halfway through leaves the
  // recorded results as they were.
  std::map<std::string, ast::Rc<ast::StrictObject>> m;
  if (const auto* o = v->As<ast::Object>()) {
    // Iter is used here because its callback can stop with an error; the inner loop has nothing to
    // report and uses Foreach.
    ostrel::Status st = o->Iter([&](const ast::TermPtr& name, const ast::TermPtr& calls) -> ostrel::Status {
      const auto* inner = calls->get()->As<ast::Object>();
      if (inner == nullptr)
        return ostrel::Unexpected(ostrel::Error("expected Object, got other Value type in conversion"));
      ast::Rc<ast::StrictObject> entries = ast::NewObject();
      inner->Foreach([&](const ast::TermPtr& key, const ast::TermPtr& result) {
        // Operand arrays were written as their JSON texts; read them back as arrays.
        ast::TermPtr operands = key;
        // A key that does not parse, or parses to something other than an array, is kept as it
        // stands. Without this step the key would stay a string, and Get with an operand array
        // would miss it.
        if (const auto* text = key->get()->As<ast::StringValue>()) {
          util::Native k;
          if (util::UnmarshalJSON(text->text(), &k).has_value()) {
            if (auto kv = ast::InterfaceToValue(k); kv && (*kv)->kind() == ast::ValueKind::kArray) {
              operands = ast::NewTerm(*kv);
            }
          }
        }
        entries->Insert(operands, result);
      });
      // The names come from the keys of a JSON object, so they are strings and the cast holds.
      m[std::string(name->get()->As<ast::StringValue>()->text())] = std::move(entries);
      return ostrel::OkStatus();
    });
    OSTREL_RETURN_IF_ERROR(st);
  }
  m_ = std::move(m);
  return ostrel::OkStatus();
}

// These names appear word for word in operand errors, so changing one changes messages that tests
// compare.
std::string_view ValueName(const ast::Value& v) {
  switch (v.kind()) {
    case ast::ValueKind::kNull:
      return "null";
    case ast::ValueKind::kBoolean:
      return "boolean";
    case ast::ValueKind::kNumber:
      return "number";
    case ast::ValueKind::kString:
      return "string";
    case ast::ValueKind::kTemplateString:
      return "templatestring";
    case ast::ValueKind::kVar:
      return "var";
    case ast::ValueKind::kRef:
      return "ref";
    case ast::ValueKind::kArray:
      return "array";
    case ast::ValueKind::kObject:
    // A lazy object is a matter of representation only, so messages call it an object too.
    case ast::ValueKind::kLazyObject:
      return "object";
    case ast::ValueKind::kSet:
      return "set";
    case ast::ValueKind::kArrayComprehension:
      return "arraycomprehension";
    case ast::ValueKind::kObjectComprehension:
      return "objectcomprehension";
    case ast::ValueKind::kSetComprehension:
      return "setcomprehension";
    case ast::ValueKind::kCall:
      return "call";
    case ast::ValueKind::kNot:
      return "not";
    case ast::ValueKind::kForeign:
      return v.ForeignTypeName();
  }
  return "unknown";
}

namespace {
// The single place where an ErrOperand is made; an error built in another way would not be
// recognised by AsOperandErr.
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

ostrel::Error NewOperandErr(int pos, std::string text) {
  return Operand("operand " + std::to_string(pos) + " " + text);
}

ostrel::Error NewOperandErrText(std::string text) { return Operand(std::move(text)); }

// One expected kind reads "must be string but got number"; several are listed in the order given,
// as in "must be one of {array, set} but got number".
ostrel::Error NewOperandTypeErr(int pos, const ast::Value& got, std::vector<std::string_view> expected) {
  if (expected.size() == 1) {
    return NewOperandErr(pos, ostrel::Format("must be %s but got %s", expected[0], ValueName(got)));
  }
  return NewOperandErr(pos, ostrel::Format("must be one of {%s} but got %s", Join(expected), ValueName(got)));
}

// Only the first offending element is named. With one expected kind the format adds an "s" for the
// plural, so callers pass "string" and the text says "strings".
ostrel::Error NewOperandElementErr(int pos, const ast::Value& composite, const ast::Value& element,
                                   std::vector<std::string_view> expected) {
  std::string_view ck = ValueName(composite);
  if (expected.size() == 1) {
    return NewOperandErr(
        pos, ostrel::Format("must be %s of %ss but got %s containing %s", ck, expected[0], ck, ValueName(element)));
  }
  return NewOperandErr(pos, ostrel::Format("must be %s of (any of) {%s} but got %s containing %s", ck, Join(expected),
                                           ck, ValueName(element)));
}

ostrel::Error NewOperandEnumErr(int pos, std::vector<std::string_view> allowed) {
  if (allowed.size() == 1) return NewOperandErr(pos, ostrel::Format("must be %s", allowed[0]));
  return NewOperandErr(pos, ostrel::Format("must be one of {%s}", Join(allowed)));
}

// Tests the dynamic type of the error's representation; the result is null for another kind of
// error and otherwise borrows from err.
const ErrOperand* AsOperandErr(const ostrel::Error& err) { return dynamic_cast<const ErrOperand*>(&err.rep()); }

ostrel::Error NewBoundErr(std::string text) { return util::NewLimitError(std::move(text)); }
const ErrBound* AsBoundErr(const ostrel::Error& err) { return util::AsLimitError(err); }

// The view borrows the text of the value, so it must not outlive v. The accessors below that
// return pointers have the same limit.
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

// A number with a zero fraction counts as an integer: 3.0 gives 3, while 1.5 is an error.
ostrel::Result<int64_t> IntOperand(const ast::Value& v, int pos) {
  OSTREL_ASSIGN_OR_RETURN(const ast::Number* n, NumberOperand(v, pos));
  if (auto i = n->Int64()) return *i;
  return ostrel::Unexpected(NewOperandErr(pos, "must be integer number but got floating-point number"));
}

ostrel::Result<std::vector<std::string_view>> StringSliceOperand(const ast::Value& v, int pos) {
  std::vector<std::string_view> out;
  // Shared by the array and set branches. The first element that is not a string ends the
  // iteration, and passing v as the composite makes the message say "array" or "set" to match the
  // operand.
  auto take = [&](const ast::TermPtr& e) -> ostrel::Status {
    const auto* s = e->get()->As<ast::StringValue>();
    if (s == nullptr) return ostrel::Unexpected(NewOperandElementErr(pos, v, *e->get(), {"string"}));
    out.push_back(s->text());
    return ostrel::OkStatus();
  };
  if (const auto* a = v.As<ast::Array>()) {
    OSTREL_RETURN_IF_ERROR(a->Iter(take));
  } else if (const auto* st = v.As<ast::Set>()) {
    OSTREL_RETURN_IF_ERROR(st->Iter(take));
  } else {
    return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"array", "set"}));
  }
  return out;
}

ostrel::Result<std::vector<std::string_view>> RuneSliceOperand(const ast::Value& v, int pos) {
  const auto* a = v.As<ast::Array>();
  if (a == nullptr) return ostrel::Unexpected(NewOperandTypeErr(pos, v, {"array"}));
  std::vector<std::string_view> out;
  for (const ast::TermPtr& e : a->Elems()) {
    const auto* s = e->get()->As<ast::StringValue>();
    if (s == nullptr) return ostrel::Unexpected(NewOperandElementErr(pos, v, *e->get(), {"string"}));
    // Counts characters, not bytes, so a multi-byte character passes while "" and "ab" fail. The
    // message for "ab" ends in "must be array of runes but got array containing string".
    if (ostrel::RuneCount(s->text()) != 1) return ostrel::Unexpected(NewOperandElementErr(pos, v, *e->get(), {"rune"}));
    out.push_back(s->text());
  }
  return out;
}

ostrel::Result<Float64m> NumberToFloat(const ast::Number& n) {
  // Exact, because a 64-bit mantissa holds every int64_t value.
  if (auto i = n.Int64()) return static_cast<Float64m>(*i);
  // strtold needs a terminated string, which a view does not promise.
  std::string t(n.text());
  char* end = nullptr;
  Float64m f = std::strtold(t.c_str(), &end);
  // The whole text must be consumed; a number followed by other characters is refused rather than
  // cut short.
  if (end == t.c_str() || *end != '\0') return ostrel::Unexpected(ostrel::Error("illegal value"));
  if (!std::isfinite(f)) return ostrel::Unexpected(ostrel::Error("number too big"));
  return f;
}

// Needs a finite, integral f. For 10, frexp gives m = 0.625 and e = 4, z becomes 0.625 * 2^64, and
// the shift of 4 - 64 = -60 brings it back to 10.
std::string IntegralFloatText(Float64m f) {
  if (f == 0) return "0";
  int e = 0;
  Float64m m = std::frexp(f < 0 ? -f : f, &e);  // m in [0.5, 1)
  // Scaling by 2^64 turns all 64 mantissa bits into an integer below 2^64, so the cast to uint64_t
  // drops nothing.
  mpz_class z(static_cast<unsigned long>(static_cast<uint64_t>(std::ldexp(m, 64))));
  int shift = e - 64;
  if (shift >= 0) {
    z <<= shift;
  } else {
    z >>= -shift;  // the value is integral, so only zero bits go
  }
  if (f < 0) z = -z;
  return z.get_str(10);
}

// Needs a finite f, since the parsing below relies on the exponent form; FloatToNumber checks this
// first.
std::string FloatToNumberText(Float64m f, bool bits53) {
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  // The shortest digit string that reads back to the same value at the precision.
  char buf[64];
  // 17 and 21 significant digits are enough to read back any value of 53 and 64 bits, so the loop
  // ends with a usable text.
  int maxDigits = bits53 ? 17 : 21;
  for (int p = 1; p <= maxDigits; ++p) {
    std::snprintf(buf, sizeof buf, "%.*Le", p - 1, f);
    // The comparison is made at the target precision; reading back at 64 bits when 53 are wanted
    // would give needlessly long texts.
    bool same = bits53 ? std::strtod(buf, nullptr) == static_cast<double>(f) : std::strtold(buf, nullptr) == f;
    if (same) break;
  }
  std::string_view s(buf);
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t epos = s.find('e');
  std::string digits;
  // Splits the text into bare digits and a decimal exponent: 1.25e+01 gives the digits 125 and exp
  // 1.
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(s.substr(epos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(digits.size());
  if (f == std::trunc(f)) {
    out += digits;
    // For 1200 the digits are 12 and exp is 3, so 3 + 1 - 2 = 2 zeros follow. The count is not
    // negative, because an integral value already reads back with exp + 1 digits.
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
    return out;
  }
  if (exp >= -4 && exp <= 5) {
    if (exp < 0) {
      out += "0.";
      // 0.05 has the digit 5 and exp -2, so one zero goes between the point and the digit.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      // 12.5 has the digits 125 and exp 1, so the point goes after two digits.
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(exp + 1));
    }
    return out;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  int ae = exp < 0 ? -exp : exp;
  // The exponent has at least two digits: 0.00001 becomes 1e-05 and 1234567.5 becomes
  // 1.2345675e+06.
  if (ae < 10) out += '0';
  out += std::to_string(ae);
  return out;
}

ostrel::Result<ast::TermPtr> FloatToNumber(Float64m f, bool bits53) {
  // A value such as 1e400 is finite in the extended type but infinite as a double, so with bits53
  // it is refused as well.
  if (!std::isfinite(f) || (bits53 && !std::isfinite(static_cast<double>(f)))) {
    return ostrel::Unexpected(ostrel::Error("number too big"));
  }
  return ast::NumberTerm(FloatToNumberText(f, bits53));
}

ostrel::Result<int64_t> NumberToInt(const ast::Number& n) {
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
