// Policy values over a compact document: lazy array and object records and the hash of a document's
// node.
#include "pexo/ast/doc_value_internal.h"

#include <xxhash.h>

#include <charconv>
#include <thread>

#include "pexo/ast/engine_stack.h"
#include "pexo/ast/slab_internal.h"

namespace pexo::ast {

using detail::DocShared;
using detail::DocState;
using detail::Placement;
using detail::Slab;
using util::DocNode;

namespace {

uint64_t U(int64_t x) { return static_cast<uint64_t>(x); }

// The decimal text of an integer into buf; its length.
size_t IntText(int64_t v, char (&buf)[24]) {
  return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

// The hash the value of a node has once made (the value order's hash: Value::Hash of each kind).
int64_t NodeHash(DocNode n) {
  switch (n.kind()) {
    case DocNode::Kind::kNull:
      return 0;
    case DocNode::Kind::kBool:
      return n.bool_value() ? 1 : 0;
    case DocNode::Kind::kNumber: {
      int64_t v = 0;
      if (n.int_value(&v)) {
        char buf[24];
        return Placement::NumberHash(std::string_view(buf, IntText(v, buf)), v);
      }
      return Placement::NumberHash(n.number_view(), std::nullopt);
    }
    case DocNode::Kind::kString: {
      const std::string_view s = n.string_value();
      return static_cast<int64_t>(XXH64(s.data(), s.size(), 0));
    }
    case DocNode::Kind::kArray: {
      uint64_t sum = 0;
      const uint32_t count = n.size();
      for (uint32_t i = 0; i < count; ++i) sum += U(NodeHash(n.element(i)));
      return static_cast<int64_t>(sum);
    }
    case DocNode::Kind::kObject: {
      uint64_t sum = 0;
      const uint32_t count = n.size();
      for (uint32_t i = 0; i < count; ++i) {
        const std::string_view k = n.key(i);
        sum += XXH64(k.data(), k.size(), 0) + U(NodeHash(n.value(i)));
      }
      return static_cast<int64_t>(sum);
    }
  }
  return 0;
}

// The room a member takes in the slab of its record's members: its term, and its scalar value unless
// that is shared.
size_t MemberBytes(DocNode n) {
  switch (n.kind()) {
    case DocNode::Kind::kNull:
    case DocNode::Kind::kBool:
      return 0;
    case DocNode::Kind::kNumber: {
      int64_t v = 0;
      if (n.int_value(&v)) {
        if (v >= -1 && v <= 512) return 0;
        char buf[24];
        return Placement::TermSize() + Placement::NumberSize(IntText(v, buf));
      }
      return Placement::TermSize() + Placement::NumberSize(n.number_view().size());
    }
    case DocNode::Kind::kString: {
      const size_t len = n.string_value().size();
      return len <= DocShared::kSharedMax ? 0 : Placement::TermSize() + Placement::StringSize(len);
    }
    default:
      return Placement::TermSize();
  }
}

// The term of a member, in `slab` (on its own without one), and its value's hash. Requires: the
// document's lock held.
TermPtr MemberTerm(const Rc<DocShared>& shared, Slab* slab, DocNode n, int64_t* hash) {
  auto term = [&](ValuePtr v) {
    return slab != nullptr ? TermPtr::Adopt(Placement::NewTerm(*slab, std::move(v))) : NewTerm(std::move(v));
  };
  switch (n.kind()) {
    case DocNode::Kind::kNull:
      *hash = 0;
      return InternedNullTerm();
    case DocNode::Kind::kBool: {
      const bool b = n.bool_value();
      *hash = b ? 1 : 0;
      return InternedTerm(b);
    }
    case DocNode::Kind::kNumber: {
      int64_t v = 0;
      Number* num = nullptr;
      if (n.int_value(&v)) {
        if (v >= 0 && v <= 512) {
          *hash = v;
          return InternedTerm(v);
        }
        char buf[24];
        const std::string_view text(buf, IntText(v, buf));
        if (v == -1) {
          *hash = -1;
          return InternedIntNumberTermFromString(text);
        }
        num = slab != nullptr ? Placement::NewNumber(*slab, text, v) : Number::New(text).release();
      } else {
        const std::string_view text = n.number_view();
        num = slab != nullptr ? Placement::NewNumber(*slab, text, std::nullopt) : Number::New(text).release();
      }
      *hash = num->Hash();
      return term(ValuePtr::Adopt(num));
    }
    case DocNode::Kind::kString: {
      const std::string_view text = n.string_value();
      if (text.size() <= DocShared::kSharedMax) {
        TermPtr t = shared->SharedString(text);
        *hash = t->get()->Hash();
        return t;
      }
      StringValue* s = slab != nullptr ? Placement::NewString(*slab, text) : StringValue::New(text).release();
      *hash = s->Hash();
      return term(ValuePtr::Adopt(s));
    }
    case DocNode::Kind::kArray: {
      Rc<DocArray> a = DocArray::New(shared, n);
      *hash = a->Hash();
      return term(std::move(a));
    }
    case DocNode::Kind::kObject: {
      Rc<DocObject> o = DocObject::New(shared, n);
      *hash = o->Hash();
      return term(std::move(o));
    }
  }
  *hash = 0;
  return InternedNullTerm();
}

// Runs `build` once for a record in state `state`: the first caller builds while later ones wait for
// it to publish. A build that fails leaves the record lazy for the next caller.
template <class F>
void BuildOnce(std::atomic<DocState>& state, F build) {
  DocState expected = DocState::kLazy;
  if (state.compare_exchange_strong(expected, DocState::kBuilding, std::memory_order_acquire)) {
    try {
      build();
    } catch (...) {
      state.store(DocState::kLazy, std::memory_order_release);
      throw;
    }
    state.store(DocState::kReady, std::memory_order_release);
    return;
  }
  while (state.load(std::memory_order_acquire) != DocState::kReady) {
    if (state.load(std::memory_order_acquire) == DocState::kLazy) {
      BuildOnce(state, build);
      return;
    }
    std::this_thread::yield();
  }
}

}  // namespace

namespace detail {

TermPtr DocShared::SharedString(std::string_view text) {
  if (auto it = strings_.find(text); it != strings_.end()) return it->second;
  TermPtr t;
  if (text.size() <= interned_max_) t = LookupInternedStringTerm(text);
  if (t == nullptr) t = StringTerm(text);
  if (strings_.size() < kMaxShared) strings_.emplace(text, t);
  return t;
}

}  // namespace detail

// Arrays.

Rc<DocArray> DocArray::New(Rc<DocShared> shared, DocNode node) {
  const uint32_t off = node.offset();
  const uint32_t n = node.size();
  return Rc<DocArray>::Adopt(new DocArray(std::move(shared), off, n));
}

DocArray::DocArray(Rc<DocShared> shared, uint32_t off, uint32_t n)
    : Array(TermList(), 0, true), shared_(std::move(shared)), off_(off) {
  flags_ |= kLazy;
  aux32_ = n;
}

void DocArray::EnsureSlow() const {
  BuildOnce(state_, [this] { const_cast<DocArray*>(this)->Build(); });
}

void DocArray::Build() {
  const DocNode node = shared_->doc().node(off_);
  const uint32_t n = node.size();
  size_t bytes = 0;
  for (uint32_t i = 0; i < n; ++i) bytes += MemberBytes(node.element(i));
  Slab* slab = bytes == 0 || bytes > Slab::kMaxBytes ? nullptr : Slab::New(bytes + Placement::TermBufferSize(n));
  struct Done {
    Slab* s;
    ~Done() {
      if (s != nullptr) s->Done();
    }
  } done{slab};
  TermPtr* terms = nullptr;
  int64_t* hashes = nullptr;
  TermList elems =
      slab != nullptr ? Placement::NewTermList(*slab, n, &terms, &hashes) : Placement::NewTermList(n, &terms, &hashes);
  uint64_t sum = 0;
  std::lock_guard<std::mutex> lock(shared_->mu());
  for (uint32_t i = 0; i < n; ++i) {
    new (terms + i) TermPtr(MemberTerm(shared_, slab, node.element(i), &hashes[i]));
    sum += U(hashes[i]);
  }
  elems_ = std::move(elems);
  hash_ = static_cast<int64_t>(sum);
  ground_ = true;
}

int64_t DocArray::DocHash() const {
  if (state_.load(std::memory_order_acquire) == DocState::kReady) return hash_;
  if (hashed_.load(std::memory_order_acquire)) return hash_memo_.load(std::memory_order_relaxed);
  const int64_t h = WithEngineRoom([&] { return NodeHash(shared_->doc().node(off_)); });
  hash_memo_.store(h, std::memory_order_relaxed);
  hashed_.store(true, std::memory_order_release);
  return h;
}

void Array::Materialize() const { static_cast<const DocArray*>(this)->Ensure(); }
int64_t Array::LazyHash() const { return static_cast<const DocArray*>(this)->DocHash(); }

// Objects.

Rc<DocObject> DocObject::New(Rc<DocShared> shared, DocNode node) {
  const uint32_t off = node.offset();
  const uint32_t n = node.size();
  void* mem = ::operator new(sizeof(DocObject) + n * sizeof(ObjectEntry));
  return Rc<DocObject>::Adopt(new (mem) DocObject(std::move(shared), off, n));
}

DocObject::DocObject(Rc<DocShared> shared, uint32_t off, uint32_t n)
    : StrictObject(n == 0 ? nullptr : reinterpret_cast<ObjectEntry*>(this + 1), n),
      shared_(std::move(shared)),
      off_(off),
      count_(n) {
  flags_ |= kLazy;
}

void DocObject::EnsureSlow() const {
  BuildOnce(state_, [this] { const_cast<DocObject*>(this)->Build(); });
}

void DocObject::Build() {
  const DocNode node = shared_->doc().node(off_);
  const uint32_t n = node.size();
  size_t bytes = 0;
  for (uint32_t i = 0; i < n; ++i) bytes += MemberBytes(node.value(i));
  Slab* slab = bytes == 0 || bytes > Slab::kMaxBytes ? nullptr : Slab::New(bytes);
  struct Done {
    Slab* s;
    ~Done() {
      if (s != nullptr) s->Done();
    }
  } done{slab};
  uint64_t sum = 0;
  std::lock_guard<std::mutex> lock(shared_->mu());
  for (uint32_t i = 0; i < n; ++i) {
    const std::string_view ktext = node.key(i);
    TermPtr k = ktext.size() <= DocShared::kSharedMax ? shared_->SharedString(ktext) : StringTerm(ktext);
    int64_t vh = 0;
    TermPtr v = MemberTerm(shared_, slab, node.value(i), &vh);
    const int64_t kh = k->get()->Hash();
    sum += U(kh) + U(vh);
    entries_.PushBack(ObjectEntry{std::move(k), std::move(v)}, kh);
  }
  hash_ = static_cast<int64_t>(sum);
  aux32_ = 2 * n;
}

int64_t DocObject::DocHash() const {
  if (state_.load(std::memory_order_acquire) == DocState::kReady) return hash_;
  if (hashed_.load(std::memory_order_acquire)) return hash_memo_.load(std::memory_order_relaxed);
  const int64_t h = WithEngineRoom([&] { return NodeHash(shared_->doc().node(off_)); });
  hash_memo_.store(h, std::memory_order_relaxed);
  hashed_.store(true, std::memory_order_release);
  return h;
}

void StrictObject::Materialize() const { static_cast<const DocObject*>(this)->Ensure(); }

size_t StrictObject::LazyLen() const {
  const auto* d = static_cast<const DocObject*>(this);
  return d->state_.load(std::memory_order_acquire) == DocState::kReady ? entries_.size() : d->count_;
}

int64_t StrictObject::LazyHash() const { return static_cast<const DocObject*>(this)->DocHash(); }

ValuePtr DocRootValue(std::shared_ptr<const util::Doc> doc) {
  const DocNode root = doc->root();
  auto shared = Rc<DocShared>::Adopt(new DocShared(std::move(doc)));
  if (root.is_array()) return DocArray::New(std::move(shared), root);
  return DocObject::New(std::move(shared), root);
}

}  // namespace pexo::ast
