// The total order over values and the equality that agrees with it.
#include "pexo/ast/engine_stack.h"
#include "pexo/ast/same_text.h"
#include "pexo/ast/term.h"

namespace pexo::ast {

// Gives each kind its rank in the total order; Compare looks at values of the same rank only after
// the ranks tie. Strict and lazy objects share rank 8, so they are ordered by content and not by
// representation. Changing a rank changes the order in which mixed sets and object keys print.
int SortOrder(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull:
      return 0;
    case ValueKind::kBoolean:
      return 1;
    case ValueKind::kNumber:
      return 2;
    case ValueKind::kString:
      return 3;
    case ValueKind::kTemplateString:
      return 4;
    case ValueKind::kVar:
      return 5;
    case ValueKind::kRef:
      return 6;
    case ValueKind::kArray:
      return 7;
    case ValueKind::kObject:
    case ValueKind::kLazyObject:
      return 8;
    case ValueKind::kSet:
      return 9;
    case ValueKind::kArrayComprehension:
      return 10;
    case ValueKind::kObjectComprehension:
      return 11;
    case ValueKind::kSetComprehension:
      return 12;
    case ValueKind::kCall:
      return 13;
    case ValueKind::kNot:
      return 111;
    case ValueKind::kForeign:
      return 10000000;
  }
  return 10000000;
}

int Compare(const Value* a, const Value* b) {
  // Null sorts before any value, and two nulls are equal.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  if (a == b) return 0;
  const int oa = SortOrder(*a);
  const int ob = SortOrder(*b);
  if (oa != ob) return oa < ob ? -1 : 1;
  // Scalars do not nest and are compared directly. Other values may recurse deeply, so they run
  // under WithEngineRoom. The result may be below -1 or above 1, so only its sign counts.
  if (IsScalarValue(*a)) return a->Compare(*b);
  return WithEngineRoom([&] { return a->Compare(*b); });
}

int Compare(const Term* a, const Term* b) {
  return Compare(a != nullptr ? a->get() : nullptr, b != nullptr ? b->get() : nullptr);
}

// Skips the null and rank checks of Compare and leaves values of different kinds to the value's
// own Compare. Both terms must hold a value.
int TermValueCompare(const Term& a, const Term& b) {
  if (&a == &b) return 0;
  if (IsScalarValue(*a.get())) return a.get()->Compare(*b.get());
  return WithEngineRoom([&] { return a.get()->Compare(*b.get()); });
}

bool KeyHashEqual(const Value& a, const Value& b) {
  switch (a.kind()) {
    case ValueKind::kNumber:
      // Numbers go through Compare because 1 and 1.0 are the same key although their texts differ.
      return b.kind() == ValueKind::kNumber && a.Compare(b) == 0;
    case ValueKind::kNull:
      return b.kind() == ValueKind::kNull;
    case ValueKind::kString:
      return b.kind() == ValueKind::kString &&
             SameText(static_cast<const StringValue&>(a).text(), static_cast<const StringValue&>(b).text());
    case ValueKind::kBoolean:
      return b.kind() == ValueKind::kBoolean &&
             static_cast<const Boolean&>(a).value() == static_cast<const Boolean&>(b).value();
    case ValueKind::kVar:
      return b.kind() == ValueKind::kVar &&
             SameText(static_cast<const Var&>(a).name(), static_cast<const Var&>(b).name());
    default:
      return Compare(&a, &b) == 0;
  }
}

bool RefEqual(const Ref& a, const Ref& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Term* x = a[i].get();
    const Term* y = b[i].get();
    // Identical pointers settle the element without a deeper look, including two nulls; a single
    // null makes the refs unequal.
    if (x == y) continue;
    if (x == nullptr || y == nullptr || !ValueEqual(*x->get(), *y->get())) return false;
  }
  return true;
}

namespace {
bool valueEqual(const Value& a, const Value& b);
}  // namespace

// Entry point for equality: scalars are settled at once, and the recursive part below runs under
// WithEngineRoom.
bool ValueEqual(const Value& a, const Value& b) {
  if (&a == &b) return true;
  if (IsScalarValue(a)) return KeyHashEqual(a, b);
  return WithEngineRoom([&] { return valueEqual(a, b); });
}

namespace {
bool valueEqual(const Value& a, const Value& b) {
  switch (a.kind()) {
    case ValueKind::kNull:
    case ValueKind::kBoolean:
    case ValueKind::kString:
    case ValueKind::kVar:
    case ValueKind::kNumber:
      return KeyHashEqual(a, b);
    case ValueKind::kRef:
      return b.kind() == ValueKind::kRef && RefEqual(static_cast<const Ref&>(a), static_cast<const Ref&>(b));
    case ValueKind::kArray:
      return static_cast<const Array&>(a).Equal(b);
    case ValueKind::kObject:
      // The cast holds for strict objects only. A lazy object has its own kind and takes the
      // default branch, where Compare decides.
      return static_cast<const StrictObject&>(a).Equal(b);
    case ValueKind::kTemplateString:
      return static_cast<const TemplateString&>(a).Equal(b);
    case ValueKind::kNot:
      return static_cast<const Not&>(a).Equal(b);
    default:
      return Compare(&a, &b) == 0;
  }
}
}  // namespace

}  // namespace pexo::ast
