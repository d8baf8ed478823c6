// The value contract's shared parts: destruction, the text form, term lists and their storage.
#include "pexo/ast/value.h"

#include <cstring>
#include <new>
#include <vector>

#include "pexo/ast/engine_stack.h"
#include "pexo/ast/slab_internal.h"

namespace pexo::ast {

const ostrel::Error& ErrFindNotFound() {
  static const ostrel::Error* e = new ostrel::Error("find: not found");
  return *e;
}

Value::~Value() = default;

namespace {

// Freeing a value frees its members, so a deeply nested value would free itself through as many nested
// calls as it has levels. Past kMaxNestedDestroys levels the values are queued instead, and the
// outermost call frees the queue in a loop: the stack stays bounded whatever the nesting.
constexpr int kMaxNestedDestroys = 256;

struct PendingDestroys {
  int depth = 0;
  std::vector<Value*> queue;
};

PendingDestroys& Pending() {
  static thread_local PendingDestroys p;
  return p;
}

}  // namespace

void Value::Destroy(const Value* v) {
  PendingDestroys& pd = Pending();
  Value* p = const_cast<Value*>(v);
  if (pd.depth >= kMaxNestedDestroys) {
    pd.queue.push_back(p);
    return;
  }
  ++pd.depth;
  DestroyNow(p);
  if (pd.depth == 1) {
    while (!pd.queue.empty()) {
      Value* next = pd.queue.back();
      pd.queue.pop_back();
      DestroyNow(next);
    }
  }
  --pd.depth;
}

void Value::DestroyNow(Value* p) {
  const uint32_t alloc = p->alloc_;
  detail::DestroyScope scope;
  p->~Value();
  if (alloc == 0) {
    ::operator delete(static_cast<void*>(p));
  } else {
    detail::Slab::RecordGone(p, alloc);
  }
}

void Term::Destroy(const Term* t) {
  Term* p = const_cast<Term*>(t);
  const uint32_t alloc = p->alloc_;
  detail::DestroyScope scope;
  if (alloc == 0) {
    delete p;
    return;
  }
  p->~Term();
  detail::Slab::RecordGone(p, alloc);
}

std::string Value::String() const {
  return WithEngineRoom([&] {
    std::string buf;
    buf.reserve(static_cast<size_t>(StringLength()));
    std::ignore = AppendText(buf);  // a failed expression leaves the text written so far
    return buf;
  });
}

bool Value::Equal(const Value& other) const { return ValueEqual(*this, other); }

// Destroying a term releases its value, whose terms release theirs, one level of frames per level of
// nesting: deep trees (long operator chains, deep brackets) would need a deep stack on whatever thread
// drops them. Past a few levels the values are handed to the outermost term destructor running on
// this thread, which releases them one after another; the stack stays bounded whatever the depth.
namespace {
constexpr int kInlineDestroyLevels = 16;
thread_local int tls_destroy_depth = 0;
// Values waiting for the outermost destructor; allocated only while some are waiting.
thread_local std::vector<ValuePtr>* tls_destroy_pending = nullptr;
}  // namespace

Term::~Term() {
  if (!value_) return;
  if (tls_destroy_depth >= kInlineDestroyLevels) {
    if (tls_destroy_pending == nullptr) tls_destroy_pending = new std::vector<ValuePtr>();
    tls_destroy_pending->push_back(std::move(value_));
    return;
  }
  ++tls_destroy_depth;
  value_ = nullptr;
  if (tls_destroy_depth == 1 && tls_destroy_pending != nullptr) {
    while (!tls_destroy_pending->empty()) {
      ValuePtr v = std::move(tls_destroy_pending->back());
      tls_destroy_pending->pop_back();
      v = nullptr;
    }
    delete tls_destroy_pending;
    tls_destroy_pending = nullptr;
  }
  --tls_destroy_depth;
}

TermPtr Term::SetLocation(LocationPtr loc) {
  location_ = std::move(loc);
  return Share();
}

// TermBuffer.

Rc<TermBuffer> TermBuffer::New(uint32_t capacity, bool with_hashes) {
  const size_t bytes = sizeof(TermBuffer) + capacity * sizeof(TermPtr) + (with_hashes ? capacity * sizeof(int64_t) : 0);
  void* mem = ::operator new(bytes);
  return Rc<TermBuffer>::Adopt(new (mem) TermBuffer(capacity, with_hashes));
}

TermBuffer::~TermBuffer() {
  const uint32_t n = used_.load(std::memory_order_relaxed);
  TermPtr* t = terms();
  for (uint32_t i = 0; i < n; ++i) t[i].~TermPtr();
}

void RcRelease(const TermBuffer* b) {
  if (b->refs_.Release()) {
    TermBuffer* p = const_cast<TermBuffer*>(b);
    const uint32_t alloc = p->alloc_;
    detail::DestroyScope scope;
    p->~TermBuffer();
    if (alloc == 0) {
      ::operator delete(static_cast<void*>(p));
    } else {
      detail::Slab::RecordGone(p, alloc);
    }
  }
}

// TermList.

namespace {

// A new buffer holding copies of terms (and hashes when given), with room for `capacity`.
Rc<TermBuffer> CopyToBuffer(const TermPtr* terms, const int64_t* hashes, size_t n, size_t capacity, bool with_hashes) {
  auto buf = TermBuffer::New(static_cast<uint32_t>(capacity), with_hashes);
  TermPtr* dst = buf->terms();
  for (size_t i = 0; i < n; ++i) new (dst + i) TermPtr(terms[i]);
  if (with_hashes) {
    if (hashes != nullptr) {
      std::memcpy(buf->hashes(), hashes, n * sizeof(int64_t));
    } else {
      std::memset(buf->hashes(), 0, n * sizeof(int64_t));
    }
  }
  buf->used().store(static_cast<uint32_t>(n), std::memory_order_relaxed);
  return buf;
}

}  // namespace

TermList::TermList(std::initializer_list<TermPtr> terms) : TermList(TermSpan(terms.begin(), terms.size())) {}

TermList::TermList(std::vector<TermPtr> terms, bool with_hashes) {
  if (terms.empty()) {
    if (with_hashes) buf_ = TermBuffer::New(0, true);
    return;
  }
  buf_ = TermBuffer::New(static_cast<uint32_t>(terms.size()), with_hashes);
  TermPtr* dst = buf_->terms();
  for (size_t i = 0; i < terms.size(); ++i) new (dst + i) TermPtr(std::move(terms[i]));
  buf_->used().store(static_cast<uint32_t>(terms.size()), std::memory_order_relaxed);
  size_ = static_cast<uint32_t>(terms.size());
}

TermList::TermList(TermSpan terms) {
  if (terms.empty()) return;
  buf_ = CopyToBuffer(terms.data(), nullptr, terms.size(), terms.size(), false);
  size_ = static_cast<uint32_t>(terms.size());
}

bool TermList::UniqueStorage() const { return buf_ && buf_->refs_.IsUnique(); }

TermList TermList::WithCapacity(size_t n, bool with_hashes) {
  if (n == 0 && !with_hashes) return TermList();
  return TermList(TermBuffer::New(static_cast<uint32_t>(n), with_hashes), 0, 0);
}

TermList TermList::Slice(size_t i, size_t j) const {
  if (i == j) {
    // An empty slice keeps the storage only for its hash area, which arrays rely on.
    if (buf_ && buf_->has_hashes()) return TermList(buf_, begin_ + static_cast<uint32_t>(i), 0);
    return TermList();
  }
  return TermList(buf_, begin_ + static_cast<uint32_t>(i), static_cast<uint32_t>(j - i));
}

TermList TermList::Append(TermPtr t, int64_t hash) const {
  const uint32_t end = begin_ + size_;
  if (buf_ && end < buf_->capacity()) {
    uint32_t expected = end;
    // Claim slot `end` when no list over this storage has claimed it yet.
    if (buf_->used().compare_exchange_strong(expected, end + 1, std::memory_order_acq_rel)) {
      new (buf_->terms() + end) TermPtr(std::move(t));
      if (buf_->has_hashes()) buf_->hashes()[end] = hash;
      return TermList(buf_, begin_, size_ + 1);
    }
  }
  const bool with_hashes = buf_ && buf_->has_hashes();
  const size_t cap = size_ < 2 ? 4 : static_cast<size_t>(size_) * 2;
  auto nb = CopyToBuffer(data(), hashes(), size_, cap, with_hashes);
  new (nb->terms() + size_) TermPtr(std::move(t));
  if (with_hashes) nb->hashes()[size_] = hash;
  nb->used().store(size_ + 1, std::memory_order_relaxed);
  return TermList(std::move(nb), 0, size_ + 1);
}

TermList TermList::Concat(TermSpan more) const {
  if (more.empty()) return *this;
  const bool with_hashes = buf_ && buf_->has_hashes();
  auto nb = CopyToBuffer(data(), hashes(), size_, size_ + more.size(), with_hashes);
  for (size_t i = 0; i < more.size(); ++i) new (nb->terms() + size_ + i) TermPtr(more[i]);
  if (with_hashes) std::memset(nb->hashes() + size_, 0, more.size() * sizeof(int64_t));
  nb->used().store(static_cast<uint32_t>(size_ + more.size()), std::memory_order_relaxed);
  return TermList(std::move(nb), 0, static_cast<uint32_t>(size_ + more.size()));
}

void TermList::Set(size_t i, TermPtr t, int64_t hash) {
  buf_->terms()[begin_ + i] = std::move(t);
  if (buf_->has_hashes()) buf_->hashes()[begin_ + i] = hash;
}

}  // namespace pexo::ast
