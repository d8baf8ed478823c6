// Slabs and the construction of records inside them.
#include <new>

#include "pexo/ast/slab_internal.h"
#include "pexo/ast/term.h"
#include "pexo/util/compare.h"

namespace pexo::ast::detail {

// Allocates slabs, constructs records inside them and frees each slab once its last record is
// gone. A slab is sized beforehand from the size functions and PendingTerm::Bytes, then filled
// through Take, which checks no bounds, so those sizes must cover what the constructors take. Each
// record keeps its offset in alloc_, from which RecordGone finds the slab again. Departures are
// gathered per thread and reach the slab's count when a DestroyScope flushes them.
Slab* Slab::New(size_t bytes) {
  void* mem = ::operator new(sizeof(Slab) + RoundUp(bytes));
  return new (mem) Slab();
}

void Slab::Release(uint32_t n) {
  // fetch_sub returns the count before the subtraction, so equality with n means this call reached
  // zero: 3 live, 3 released. The acquire-release order makes other threads' earlier work on the
  // records visible before the memory is freed.
  if (live_.fetch_sub(n, std::memory_order_acq_rel) == n) {
    this->~Slab();
    ::operator delete(static_cast<void*>(this));
  }
}

void Slab::RecordGone(void* record, uint32_t alloc) {
  Slab* slab = reinterpret_cast<Slab*>(static_cast<char*>(record) - alloc);
  DestroyScope::State& s = DestroyScope::state();
  // Only one slab is gathered at a time. After five records of one slab, a record of another first
  // releases those five, then starts a new count.
  if (s.slab != slab) {
    DestroyScope::Flush(s);
    s.slab = slab;
  }
  ++s.gone;
}

DestroyScope::~DestroyScope() {
  State& s = state();
  // Inner scopes leave their counts pending; only the outermost one on the thread flushes.
  if (--s.depth == 0) Flush(s);
}

// Text is stored behind the record, and the total is rounded as Take rounds it, for example 13
// bytes to 16.
size_t Placement::StringSize(size_t len) { return Slab::RoundUp(sizeof(StringValue) + len); }
size_t Placement::NumberSize(size_t len, bool is_int) { return Slab::RoundUp(Number::RecordSize(len, is_int)); }
size_t Placement::TermBufferSize(size_t capacity, bool with_hashes) {
  return Slab::RoundUp(sizeof(TermBuffer) + capacity * (sizeof(TermPtr) + (with_hashes ? sizeof(int64_t) : 0)));
}
size_t Placement::ArraySize() { return Slab::RoundUp(sizeof(Array)); }
size_t Placement::ObjectSize(size_t capacity) { return Slab::RoundUp(StrictObject::RecordBytes(capacity)); }

Term* Placement::NewTerm(Slab& slab, ValuePtr value) {
  uint32_t alloc = 0;
  void* mem = slab.Take(sizeof(Term), &alloc);
  Term* t = new (mem) Term(std::move(value));
  // Offsets start past the slab header, so this is never 0, the mark of a record with its own
  // allocation.
  t->alloc_ = alloc;
  return t;
}

StringValue* Placement::NewString(Slab& slab, std::string_view text) {
  uint32_t alloc = 0;
  void* mem = slab.Take(sizeof(StringValue) + text.size(), &alloc);
  auto* v = new (mem) StringValue(text);
  v->alloc_ = alloc;
  return v;
}

Number* Placement::NewNumber(Slab& slab, std::string_view text, std::optional<int64_t> int_value) {
  uint32_t alloc = 0;
  // Settled before Take, because the record's size depends on whether an integer is stored with
  // the text.
  if (!int_value) int_value = util::Atoi64(text);
  void* mem = slab.Take(Number::RecordSize(text.size(), int_value.has_value()), &alloc);
  auto* v = new (mem) Number(text, int_value);
  v->alloc_ = alloc;
  return v;
}

bool Placement::Forget(TermPtr& t, const Slab* slab) {
  const Term* term = t.get();
  // Every test comes before the release below, so a refusal leaves t as it was.
  if (term == nullptr || term->alloc_ == 0 || !term->refs_.IsUnique()) return false;
  if (reinterpret_cast<const char*>(term) - term->alloc_ != reinterpret_cast<const char*>(slab)) return false;
  const Value* v = term->value_.get();
  // The term's destructor will not run to drop its value or location, so the value must have no
  // other holder and the location must be null.
  if (v == nullptr || v->alloc_ == 0 || !v->refs_.IsUnique() || term->location_ != nullptr) return false;
  if (v->kind() != ValueKind::kString && v->kind() != ValueKind::kNumber) return false;
  if (reinterpret_cast<const char*>(v) - v->alloc_ != reinterpret_cast<const char*>(slab)) return false;
  (void)t.release();
  return true;
}

int64_t Placement::NumberHash(std::string_view text, std::optional<int64_t> int_value) {
  // Texts up to this length are hashed in a stack buffer; longer ones go through a temporary heap
  // record.
  constexpr size_t kLocal = 64;
  if (text.size() > kLocal) return Number::New(text)->Hash();
  alignas(Number) unsigned char buf[sizeof(Number) + kLocal];
  auto* n = int_value ? new (buf) Number(text, int_value) : new (buf) Number(text);
  const int64_t h = n->Hash();
  n->~Number();
  return h;
}

TermList Placement::NewTermList(Slab& slab, uint32_t n, TermPtr** terms, int64_t** hashes) {
  uint32_t alloc = 0;
  const bool with_hashes = hashes != nullptr;
  void* mem = slab.Take(TermBufferSize(n, with_hashes), &alloc);
  auto* b = new (mem) TermBuffer(n, with_hashes);
  b->alloc_ = alloc;
  // The buffer counts as full before its elements exist, so the caller must construct all n terms
  // before the list is read or destroyed.
  b->used_.store(n, std::memory_order_relaxed);
  *terms = b->terms();
  if (with_hashes) *hashes = b->hashes();
  return TermList(Rc<TermBuffer>::Adopt(b), 0, n);
}

TermList Placement::NewTermList(uint32_t n, TermPtr** terms, int64_t** hashes) {
  Rc<TermBuffer> b = TermBuffer::New(n, hashes != nullptr);
  b->used_.store(n, std::memory_order_relaxed);
  *terms = b->terms();
  if (hashes != nullptr) *hashes = b->hashes();
  return TermList(std::move(b), 0, n);
}

Array* Placement::NewArray(Slab& slab, TermList elems, int64_t hash, bool ground) {
  uint32_t alloc = 0;
  void* mem = slab.Take(sizeof(Array), &alloc);
  auto* a = new (mem) Array(std::move(elems), hash, ground);
  a->alloc_ = alloc;
  return a;
}

Array* Placement::NewArray(TermList elems, int64_t hash, bool ground) {
  return new Array(std::move(elems), hash, ground);
}

StrictObject* Placement::NewObject(Slab& slab, uint32_t capacity) {
  uint32_t alloc = 0;
  void* mem = slab.Take(StrictObject::RecordBytes(capacity), &alloc);
  auto* o = new (mem) StrictObject(capacity);
  o->alloc_ = alloc;
  return o;
}

size_t PendingTerm::Bytes() const {
  switch (kind) {
    case kTerm:
      // An existing term is only referenced by the composite and takes no room; a ready value
      // needs just a term around it.
      return 0;
    case kValue:
      return Placement::TermSize();
    case kString:
      return Placement::TermSize() + Placement::StringSize(text.size());
    case kNumber:
      // is_int must be set whenever the text reads as an integer: without it Build passes no
      // value, NewNumber tries Atoi64 itself, and the record could take more than was counted
      // here.
      return Placement::TermSize() + Placement::NumberSize(text.size(), is_int);
  }
  return 0;
}

TermPtr PendingTerm::Build(Slab* slab, int64_t* hash) {
  ValuePtr v;
  switch (kind) {
    case kTerm:
      *hash = term->get()->Hash();
      return std::move(term);
    case kValue:
      *hash = value->Hash();
      v = std::move(value);
      break;
    case kString: {
      // Either branch yields a raw pointer carrying one reference, which Adopt takes over without
      // adding another.
      StringValue* str = slab ? Placement::NewString(*slab, text) : StringValue::New(text).release();
      *hash = str->Hash();
      v = ValuePtr::Adopt(str);
      break;
    }
    case kNumber: {
      const std::optional<int64_t> i = is_int ? std::optional<int64_t>(int_value) : std::nullopt;
      Number* num = slab ? Placement::NewNumber(*slab, text, i) : Number::New(text).release();
      *hash = num->Hash();
      v = ValuePtr::Adopt(num);
      break;
    }
  }
  // The value is built before its term, and without a slab both get allocations of their own.
  return slab ? TermPtr::Adopt(Placement::NewTerm(*slab, std::move(v))) : NewTerm(std::move(v));
}

}  // namespace pexo::ast::detail
