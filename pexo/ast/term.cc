// Terms and their constructors.
#include "pexo/ast/term.h"

#include <cstdint>
#include <vector>

#include "pexo/ast/engine_stack.h"
#include "pexo/ast/fresh_copy_internal.h"
#include "pexo/ast/varset.h"

namespace pexo::ast {

namespace detail {

// Copies terms and values, builds the basic kinds of term and answers questions about a term by
// passing them to the value it holds. Copying a term goes through CopyValue, which picks a routine
// by kind and sends leaves to detail::CopyLeaf. While a FreshCopyScope is open on this thread the
// pointer below is set, and Term::Copy then sends the location through detail::CopyLoc instead of
// sharing it. The memo behind the pointer gives each shared original a single copy, so what was
// shared in the source is shared in the result too.
constinit thread_local FreshCopyMemo* fresh_copy_memo = nullptr;

// The copy made for each original record: an open-addressing table keyed by the original's address.
// The copies are held by the copied tree, which outlives the scope, so the table holds plain
// pointers.
struct FreshCopyMemo {
  struct Slot {
    const void* from = nullptr;
    void* to = nullptr;
  };
  // The slot count must stay a power of two, because Find masks with size - 1; Grow keeps this by
  // doubling.
  std::vector<Slot> slots = std::vector<Slot>(1024);
  size_t used = 0;

  // Mixes the address so that its high bits reach the low ones: Find keeps just the low bits, and
  // those of aligned records are much alike.
  static size_t HashOf(const void* p) {
    auto x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
  // The slot of `from`: its entry, or the empty slot where it goes.
  Slot& Find(const void* from) {
    const size_t mask = slots.size() - 1;
    // Probing wraps from the last slot to slot 0. It ends because Put keeps at least half of the
    // slots empty.
    for (size_t i = HashOf(from) & mask;; i = (i + 1) & mask) {
      if (slots[i].from == from || slots[i].from == nullptr) return slots[i];
    }
  }
  // `slot` must come from Find for the same key with no other Put in between. Growing moves the
  // entries, so the reference must not be used after this call.
  void Put(Slot& slot, const void* from, void* to) {
    slot.from = from;
    slot.to = to;
    // With 1024 slots the 513th entry gives 1026 > 1024 and the table grows to 2048.
    if (++used * 2 > slots.size()) Grow();
  }
  void Grow() {
    // After the swap `old` holds the entries and `slots` the larger empty table. The entries need
    // a new place because the mask has changed; `used` stays as it is.
    std::vector<Slot> old(slots.size() * 2);
    old.swap(slots);
    for (const Slot& e : old) {
      if (e.from != nullptr) Find(e.from) = e;
    }
  }
};

// A scope opened inside another one joins the memo already there, so copies made in both are
// shared.
FreshCopyScope::FreshCopyScope() {
  if (fresh_copy_memo == nullptr) {
    fresh_copy_memo = new FreshCopyMemo();
    outermost_ = true;
  }
}

// Only the scope that made the memo ends it. Clearing the pointer returns Term::Copy to sharing
// locations.
FreshCopyScope::~FreshCopyScope() {
  if (!outermost_) return;
  delete fresh_copy_memo;
  fresh_copy_memo = nullptr;
}

LocationPtr freshLocation(FreshCopyMemo& memo, const Location* loc) {
  // A location only one node holds needs no entry: nothing else will ask for its copy.
  if (loc->IsUnique()) return NewLocation(*loc);
  FreshCopyMemo::Slot& slot = memo.Find(loc);
  if (slot.from != nullptr) return LocationPtr::Share(static_cast<Location*>(slot.to));
  LocationPtr out = NewLocation(*loc);
  // Nothing is inserted between Find and this Put, so `slot` still refers into the table.
  memo.Put(slot, loc, out.get());
  return out;
}

// Strings, numbers and variables get a new record with the same text, one for each original; a
// value of another kind is shared as it is.
ValuePtr freshLeaf(FreshCopyMemo& memo, const Value& v) {
  ValuePtr out;
  switch (v.kind()) {
    case ValueKind::kString:
    case ValueKind::kNumber:
    case ValueKind::kVar:
      break;
    default:
      return v.Share();
  }
  FreshCopyMemo::Slot& slot = memo.Find(&v);
  if (slot.from != nullptr) return ValuePtr::Share(static_cast<Value*>(slot.to));
  switch (v.kind()) {
    case ValueKind::kString:
      out = StringValue::New(static_cast<const StringValue&>(v).text());
      break;
    case ValueKind::kNumber:
      out = Number::New(static_cast<const Number&>(v).text());
      break;
    default:
      out = Var::New(static_cast<const Var&>(v).name());
      break;
  }
  // Stored as a Value pointer, the type the lookup above casts back to.
  memo.Put(slot, &v, out.get());
  return out;
}

}  // namespace detail

TermPtr Term::Copy() const {
  if (detail::fresh_copy_memo != nullptr) {
    return MakeRc<Term>(CopyValue(*value_), detail::CopyLoc(location_));
  }
  return MakeRc<Term>(CopyValue(*value_), location_);
}

bool Term::Equal(const Term& other) const {
  if (this == &other) return true;
  return ValueEqual(*value_, *other.value_);
}

// For a set the result is the caller's own `name` term, not the member stored in the set. Kinds
// without members give null.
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
// A lazy object must not join the kObject case, which casts to StrictObject; it takes the default
// branch.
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
      return detail::CopyLeaf(v);
  }
}
}  // namespace

// Scalars have nothing nested, so they skip WithEngineRoom; composite values can recurse as deep
// as they are nested.
ValuePtr CopyValue(const Value& v) {
  if (IsScalarValue(v)) return detail::CopyLeaf(v);
  return WithEngineRoom([&] { return copyValue(v); });
}

}  // namespace pexo::ast
