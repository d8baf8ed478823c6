#pragma once
// Slabs: one allocation that holds several counted records built together (a composite value, the
// terms of its members and their scalar values), so that reading a document costs one allocation per
// composite instead of one per record. Every record in a slab keeps its own reference count and holds
// its byte offset from the slab's start in its `alloc_` field (0 means the record came from operator
// new); when the last record of a slab is destroyed, the slab is freed.
//
// Layout: [Slab header][record][record]... each record 8-byte aligned. The header counts the records
// not yet destroyed plus one reference held by the builder until Done(), so a record destroyed while
// the slab is still being filled never frees it early. A slab is filled by one thread; afterwards its
// records are shared like any other.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "pexo/ast/value.h"

namespace pexo::ast {

class Array;
class Number;
class StrictObject;
class StringValue;

namespace detail {

class Slab {
 public:
  // Slabs larger than this are not made; callers fall back to one allocation per record.
  static constexpr size_t kMaxBytes = size_t{1} << 30;

  // A slab with room for `bytes` bytes of records (header excluded).
  static Slab* New(size_t bytes);
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;

  // Room for one record of `bytes` bytes; *alloc receives the value of the record's alloc_ field. The
  // caller constructs the record there at once. Requires: room is left.
  void* Take(size_t bytes, uint32_t* alloc) {
    void* p = reinterpret_cast<char*>(this) + used_;
    *alloc = used_;
    used_ += static_cast<uint32_t>(RoundUp(bytes));
    live_.store(live_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return p;
  }
  // The builder is done with the slab.
  void Done() { Release(1); }
  // Whether every record of the slab is gone, so that its builder may fill it anew (Rewind). Requires:
  // the builder's reference held.
  bool Idle() const { return live_.load(std::memory_order_acquire) == 1; }
  // Gives the whole room back for new records. Requires: Idle().
  void Rewind() { used_ = sizeof(Slab); }
  // n records of the slab went without their destructors (see Placement::Forget).
  void Forgotten(uint32_t n) { Release(n); }
  // The record at `alloc` bytes into its slab has been destroyed. Requires: inside a DestroyScope.
  static void RecordGone(void* record, uint32_t alloc);
  static constexpr size_t RoundUp(size_t n) { return (n + 7) & ~size_t{7}; }

 private:
  friend class DestroyScope;
  Slab() = default;
  // Drops n records (or the builder's reference); frees the slab when none is left.
  void Release(uint32_t n);

  std::atomic<uint32_t> live_{1};
  uint32_t used_ = sizeof(Slab);
};

// Brackets the destruction of a counted record. Destroying a composite destroys its members, which
// mostly live in the same slab; the scopes of one thread gather those records' departures and tell
// each slab once, when the outermost scope ends or another slab's record departs, instead of once per
// record. A slab is only ever freed later than without the scopes, never earlier.
class DestroyScope {
 public:
  DestroyScope() { ++state().depth; }
  ~DestroyScope();
  DestroyScope(const DestroyScope&) = delete;
  DestroyScope& operator=(const DestroyScope&) = delete;

 private:
  friend class Slab;
  struct State {
    int depth = 0;
    Slab* slab = nullptr;  // the slab whose departures are gathered
    uint32_t gone = 0;
  };
  static State& state() {
    thread_local State s;
    return s;
  }
  static void Flush(State& s) {
    if (s.slab != nullptr) {
      Slab* slab = s.slab;
      const uint32_t n = s.gone;
      s.slab = nullptr;
      s.gone = 0;
      slab->Release(n);
    }
  }
};

// A member of a composite being built: a shared term, a value built already, or the text of a string
// or number whose records are placed with the composite. Copyable value.
struct PendingTerm {
  enum Kind : uint8_t { kTerm, kValue, kString, kNumber };
  Kind kind = kTerm;
  bool is_int = false;  // kNumber: the text reads as the integer int_value
  int64_t int_value = 0;
  std::string_view text;  // kString, kNumber; must live until Build
  TermPtr term;           // kTerm
  ValuePtr value;         // kValue

  // The room the member's records take in its composite's slab.
  size_t Bytes() const;
  // The member's term, built in `slab` (on its own without one), and its value's hash. Moves the
  // term or value out.
  TermPtr Build(Slab* slab, int64_t* hash);
};

// Constructs records inside a slab; the record classes let it use their private constructors. Every
// function returns a record whose one reference belongs to the caller (adopt it into an Rc).
struct Placement {
  static size_t TermSize() { return Slab::RoundUp(sizeof(Term)); }
  static size_t StringSize(size_t len);
  // `is_int`: the text reads as an integer.
  static size_t NumberSize(size_t len, bool is_int);
  static size_t TermBufferSize(size_t capacity, bool with_hashes = true);
  static size_t ArraySize();
  static size_t ObjectSize(size_t capacity);  // with room for `capacity` entries

  static Term* NewTerm(Slab& slab, ValuePtr value);
  static StringValue* NewString(Slab& slab, std::string_view text);
  // `int_value`: the integer reading of the text when the caller knows it, else Atoi64 decides.
  static Number* NewNumber(Slab& slab, std::string_view text, std::optional<int64_t> int_value);
  // A term list with element hashes over a buffer in the slab; `fill` receives the terms and hashes
  // arrays to construct `n` elements into.
  // Without hashes when `hashes` is null.
  static TermList NewTermList(Slab& slab, uint32_t n, TermPtr** terms, int64_t** hashes);
  static Array* NewArray(Slab& slab, TermList elems, int64_t hash, bool ground);
  static StrictObject* NewObject(Slab& slab, uint32_t capacity);
  // The hash of the number with this text (and integer reading, when the caller knows it), without
  // keeping a record.
  static int64_t NumberHash(std::string_view text, std::optional<int64_t> int_value);
  // Lets go of a string or number term of `slab` and its value, which the caller made and alone holds,
  // without running their destructors (such records own nothing): true, and the caller tells the
  // slab of the two records gone (Slab::Forgotten); false, with `t` untouched, for any other term.
  static bool Forget(TermPtr& t, const Slab* slab);
  // Adds the entry unless the object has an equal key; false when it has.
  static bool InsertNewKey(StrictObject& o, TermPtr key, TermPtr value);
  // Appends an entry of a ground key and value whose key the object is known not to have.
  static void AppendGroundEntry(StrictObject& o, TermPtr key, TermPtr value, int64_t key_hash, int64_t value_hash);
  // The same records, each its own allocation (for sizes beyond a slab).
  static TermList NewTermList(uint32_t n, TermPtr** terms, int64_t** hashes);
  static Array* NewArray(TermList elems, int64_t hash, bool ground);

  // A ground array of n elements, in `slab` when there is one and each record on its own otherwise:
  // element(i, &hash) makes element i and stores its value's hash.
  template <class Element>
  static Array* BuildArray(Slab* slab, uint32_t n, Element element) {
    TermPtr* terms = nullptr;
    int64_t* hashes = nullptr;
    TermList elems = slab ? NewTermList(*slab, n, &terms, &hashes) : NewTermList(n, &terms, &hashes);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
      new (terms + i) TermPtr(element(i, &hashes[i]));
      sum += static_cast<uint64_t>(hashes[i]);
    }
    const auto hash = static_cast<int64_t>(sum);
    return slab ? NewArray(*slab, std::move(elems), hash, true) : NewArray(std::move(elems), hash, true);
  }
};

}  // namespace detail
}  // namespace pexo::ast
