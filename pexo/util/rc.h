#pragma once
// Intrusive reference counting for the shared records of the policy engine (values, terms, the
// storage of term lists and source locations). A record starts with a count of one, owned by whoever made it. A record
// whose count carries the immortal bit (interned values and terms) is never counted and never freed, so the many
// threads that hand it around only ever read its counter's cache line.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace pexo::util {

// The counter embedded in every counted record.
class RefCount {
 public:
  static constexpr uint32_t kImmortal = 1u << 31;

  RefCount() = default;
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

  void Retain() const {
    if (n_.load(std::memory_order_relaxed) & kImmortal) return;
    n_.fetch_add(1, std::memory_order_relaxed);
  }
  // Returns true when the last reference went away. The holder of the only reference needs no atomic
  // decrement: no other thread holds one, so none can take a new one meanwhile; the acquire load
  // orders the destruction after every other holder's last use.
  bool Release() const {
    const uint32_t n = n_.load(std::memory_order_acquire);
    if (n & kImmortal) return false;
    if (n == 1) return true;
    return n_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  // Marks the record as shared for the life of the process. Requires: not yet shared.
  void MakeImmortal() const { n_.store(kImmortal, std::memory_order_relaxed); }
  bool IsImmortal() const { return n_.load(std::memory_order_relaxed) & kImmortal; }
  // True when the caller holds the only reference (used to reuse storage in place).
  bool IsUnique() const { return n_.load(std::memory_order_acquire) == 1; }

 private:
  mutable std::atomic<uint32_t> n_{1};
};

// A counted pointer. T provides, found by argument-dependent lookup, RcRetain(const T*) and
// RcRelease(const T*). Copyable value; copies share the record.
template <class T>
class Rc {
 public:
  using element_type = T;

  constexpr Rc() = default;
  constexpr Rc(std::nullptr_t) {}  // NOLINT: implicit like a pointer
  // Takes over a reference the caller already holds (a fresh record's initial count).
  static Rc Adopt(T* p) {
    Rc r;
    r.p_ = p;
    return r;
  }
  // Shares a record: takes a new reference.
  static Rc Share(T* p) {
    if (p != nullptr) RcRetain(p);
    return Adopt(p);
  }

  Rc(const Rc& o) : p_(o.p_) {
    if (p_ != nullptr) RcRetain(p_);
  }
  Rc(Rc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) Rc(const Rc<U>& o)
      : p_(o.get()) {  // NOLINT: implicit upcast
    if (p_ != nullptr) RcRetain(p_);
  }
  template <class U>
  requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) Rc(Rc<U>&& o)
  noexcept : p_(o.release()) {}  // NOLINT: implicit upcast
  ~Rc() {
    if (p_ != nullptr) RcRelease(p_);
  }
  Rc& operator=(const Rc& o) {
    Rc(o).swap(*this);
    return *this;
  }
  Rc& operator=(Rc&& o) noexcept {
    Rc(std::move(o)).swap(*this);
    return *this;
  }
  Rc& operator=(std::nullptr_t) {
    Rc().swap(*this);
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference without releasing it.
  T* release() { return std::exchange(p_, nullptr); }
  void reset() { Rc().swap(*this); }
  void swap(Rc& o) noexcept { std::swap(p_, o.p_); }

  friend bool operator==(const Rc& a, const Rc& b) { return a.p_ == b.p_; }
  friend bool operator==(const Rc& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// Makes a new counted record; its initial reference belongs to the result.
template <class T, class... A>
Rc<T> MakeRc(A&&... a) {
  return Rc<T>::Adopt(new T(std::forward<A>(a)...));
}

// A static_cast between counted pointers; the reference is shared.
template <class T, class U>
Rc<T> StaticRcCast(const Rc<U>& p) {
  return Rc<T>::Share(static_cast<T*>(p.get()));
}

}  // namespace pexo::util
