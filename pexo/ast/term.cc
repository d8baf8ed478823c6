// Terms and their constructors.
#include "pexo/ast/term.h"

#include "pexo/ast/engine_stack.h"
#include "pexo/ast/varset.h"

namespace pexo::ast {

TermPtr Term::Copy() const { return MakeRc<Term>(CopyValue(*value_), location_); }

bool Term::Equal(const Term& other) const {
  if (this == &other) return true;
  return ValueEqual(*value_, *other.value_);
}

TermPtr Term::Get(const TermPtr& name) const {
  switch (value_->kind()) {
    case ValueKind::kObject:
    case ValueKind::kLazyObject:
      return static_cast<const Object&>(*value_).Get(*name);
    case ValueKind::kArray:
      return static_cast<const Array&>(*value_).Get(*name);
    case ValueKind::kSet:
      return static_cast<const Set&>(*value_).Contains(*name) ? name : nullptr;
    default:
      return nullptr;
  }
}

int64_t Term::Hash() const { return value_->Hash(); }
bool Term::IsGround() const { return value_->IsGround(); }
std::string Term::String() const { return value_->String(); }
int64_t Term::StringLength() const { return value_->StringLength(); }
ostrel::Status Term::AppendText(std::string& buf) const { return value_->AppendText(buf); }

TermPtr NullTerm() { return NewTerm(InternedNullValue()); }
TermPtr BooleanTerm(bool b) { return NewTerm(internedBooleanValue(b)); }
TermPtr IntNumberTerm(int64_t i) { return InternedTerm(i); }
TermPtr NumberTerm(std::string_view text) { return NewTerm(Number::New(text)); }
TermPtr StringTerm(std::string_view s) { return NewTerm(StringValue::New(s)); }
TermPtr VarTerm(std::string_view name) { return NewTerm(InternedVarValue(name)); }

namespace {
ValuePtr copyValue(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kRef:
      return Ref::New(TermList(termSliceCopy(static_cast<const Ref&>(v).span())));
    case ValueKind::kCall:
      return Call::New(TermList(termSliceCopy(static_cast<const Call&>(v).terms().span())));
    case ValueKind::kArray:
      return static_cast<const Array&>(v).Copy();
    case ValueKind::kObject:
      return static_cast<const StrictObject&>(v).Copy();
    case ValueKind::kSet:
      return static_cast<const Set&>(v).Copy();
    case ValueKind::kTemplateString:
      return static_cast<const TemplateString&>(v).Copy();
    case ValueKind::kArrayComprehension:
      return static_cast<const ArrayComprehension&>(v).Copy();
    case ValueKind::kSetComprehension:
      return static_cast<const SetComprehension&>(v).Copy();
    case ValueKind::kObjectComprehension:
      return static_cast<const ObjectComprehension&>(v).Copy();
    default:
      return v.Share();
  }
}
}  // namespace

ValuePtr CopyValue(const Value& v) {
  if (IsScalarValue(v)) return v.Share();
  return WithEngineRoom([&] { return copyValue(v); });
}

}  // namespace pexo::ast
