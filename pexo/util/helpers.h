#pragma once
// Small stateless helpers over lists, maps, texts and integers used across the engine: lazy
// get-or-create, predicates, mapping, deterministic sorting of lists and map keys, pointer blocks and
// allocation-free integer formatting. Text comparisons are byte-wise.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/core/text.h"

namespace pexo::util {

// `v` when it is not null; otherwise the first non-null result of the constructors, called in order;
// otherwise null. T is pointer-like (tests false when null).
template <class T, class... Ctors>
T Or(T v, Ctors&&... ctors) {
  if (v) return v;
  T out{};
  (void)((out = std::forward<Ctors>(ctors)(), static_cast<bool>(out)) || ...);
  return out;
}

// The first candidate that is not null, or null.
template <class T, class... Rest>
T NilOr(T first, Rest... rest) {
  T out = std::move(first);
  auto take = [&out](auto& candidate) {
    if (!out) out = std::move(candidate);
  };
  (take(rest), ...);
  return out;
}

template <class List, class Pred>
size_t Count(const List& list, Pred&& pred) {
  size_t n = 0;
  for (const auto& x : list) {
    if (pred(x)) ++n;
  }
  return n;
}

// Whether pred holds for every element, stopping at the first that fails; true for an empty list.
template <class List, class Pred>
bool Every(const List& list, Pred&& pred) {
  for (const auto& x : list) {
    if (!pred(x)) return false;
  }
  return true;
}

// A predicate answering the opposite of `pred`.
template <class Pred>
auto Not(Pred pred) {
  return [pred = std::move(pred)](const auto&... args) { return !pred(args...); };
}

// A new list holding f(x) for each element.
template <class T, class F>
auto Map(const std::vector<T>& list, F&& f) {
  using U = std::remove_cvref_t<std::invoke_result_t<F&, const T&>>;
  std::vector<U> out;
  out.reserve(list.size());
  for (const T& x : list) out.push_back(f(x));
  return out;
}

// Like Map with an f returning Result<U>; the first error ends it and is returned.
template <class T, class F>
auto TryMap(const std::vector<T>& list, F&& f)
    -> ostrel::Result<std::vector<typename std::remove_cvref_t<std::invoke_result_t<F&, const T&>>::value_type>> {
  using U = typename std::remove_cvref_t<std::invoke_result_t<F&, const T&>>::value_type;
  std::vector<U> out;
  out.reserve(list.size());
  for (const T& x : list) {
    auto r = f(x);
    if (!r.has_value()) return ostrel::Unexpected(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// `dst` followed by f(x) for each element of `src`.
template <class U, class T, class F>
std::vector<U> MapAppend(std::vector<U> dst, const std::vector<T>& src, F&& f) {
  dst.reserve(dst.size() + src.size());
  for (const T& x : src) dst.push_back(f(x));
  return dst;
}

// f(key) for each key of a map, in the map's iteration order.
template <class M, class F>
auto MapKeys(const M& m, F&& f) {
  using U = std::remove_cvref_t<std::invoke_result_t<F&, const typename M::key_type&>>;
  std::vector<U> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(f(k));
  return out;
}

template <class M>
std::vector<typename M::key_type> Keys(const M& m) {
  std::vector<typename M::key_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

template <class M>
std::vector<typename M::mapped_type> Values(const M& m) {
  std::vector<typename M::mapped_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}

// Each element converted to U.
template <class U, class T>
std::vector<U> ToSliceOf(const std::vector<T>& list) {
  std::vector<U> out;
  out.reserve(list.size());
  for (const T& x : list) out.push_back(U(x));
  return out;
}

// f applied to each piece of `text` split at `sep`; an empty separator splits into UTF-8 characters
// (a byte that starts no valid character is a piece of its own).
template <class F>
auto SplitMap(std::string_view text, std::string_view sep, F&& f) {
  using U = std::remove_cvref_t<std::invoke_result_t<F&, std::string_view>>;
  std::vector<U> out;
  if (sep.empty()) {
    size_t i = 0;
    while (i < text.size()) {
      const size_t n = ostrel::DecodeRune(text, i).second;
      out.push_back(f(text.substr(i, n)));
      i += n;
    }
    return out;
  }
  size_t count = 0;
  for (size_t p = text.find(sep); p != std::string_view::npos; p = text.find(sep, p + sep.size())) ++count;
  out.reserve(count + 1);
  size_t start = 0;
  for (size_t p = text.find(sep); p != std::string_view::npos; p = text.find(sep, start)) {
    out.push_back(f(text.substr(start, p - start)));
    start = p + sep.size();
  }
  out.push_back(f(text.substr(start)));
  return out;
}

// Sorts in place in ascending order and returns the list.
template <class T>
std::vector<T>& Sorted(std::vector<T>& list) {
  std::sort(list.begin(), list.end());
  return list;
}

// Sorts in place with cmp(a, b) (negative, zero or positive) and returns the list; not stable.
template <class T, class Cmp>
std::vector<T>& SortedFunc(std::vector<T>& list, Cmp&& cmp) {
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) { return cmp(a, b) < 0; });
  return list;
}

// Like SortedFunc, keeping equal elements in their order.
template <class T, class Cmp>
std::vector<T>& SortedStableFunc(std::vector<T>& list, Cmp&& cmp) {
  std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return cmp(a, b) < 0; });
  return list;
}

// A new list of a map's keys in ascending order.
template <class M>
std::vector<typename M::key_type> KeysSorted(const M& m) {
  std::vector<typename M::key_type> keys = Keys(m);
  return std::move(Sorted(keys));
}

template <class M, class Cmp>
std::vector<typename M::key_type> KeysSortedFunc(const M& m, Cmp&& cmp) {
  std::vector<typename M::key_type> keys = Keys(m);
  return std::move(SortedFunc(keys, cmp));
}

// n value-initialised records allocated as one block, returned as references into it. The block
// lives as long as any reference.
template <class T>
std::vector<std::shared_ptr<T>> NewPtrSlice(size_t n) {
  std::vector<std::shared_ptr<T>> out;
  if (n == 0) return out;
  std::shared_ptr<T[]> block(new T[n]());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(block, &block[i]);
  return out;
}

// `list` extended by n references into one new block of n value-initialised records.
template <class T>
std::vector<std::shared_ptr<T>> GrowPtrSlice(std::vector<std::shared_ptr<T>> list, size_t n) {
  std::vector<std::shared_ptr<T>> more = NewPtrSlice<T>(n);
  list.insert(list.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return list;
}

// Appends the decimal text of v to buf.
void AppendInt(std::string& buf, int64_t v);

// 10^0 to 10^19, every power of ten a 64-bit unsigned integer holds.
inline constexpr uint64_t kPow10[] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

// The number of decimal digits of |v| (1 for 0; a sign is not counted).
int NumDigitsInt(int v);
int NumDigitsInt64(int64_t v);
inline int NumDigitsUint(uint64_t v) {
  if (v == 0) return 1;
  // log10 from the bit length (1233/4096 is just above log10(2)), corrected by one table look-up.
  const int bits = 64 - __builtin_clzll(v);
  const int d = (bits * 1233) >> 12;
  return v >= kPow10[d] ? d + 1 : d;
}

// The bytes of a text and a text of bytes, without copying; the bytes must not change afterwards.
inline std::span<const std::byte> StringToByteSlice(std::string_view s) { return std::as_bytes(std::span(s)); }
inline std::string_view ByteSliceToString(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// `s` when it starts with `prefix`, otherwise prefix + s.
std::string WithPrefix(std::string_view s, std::string_view prefix);
// Whether the texts are equal when ASCII letters are compared without regard to case.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) { return ostrel::EqualsIgnoreASCIICase(a, b); }

// Whether err, or an error it wraps, is of kind T.
template <class T>
bool ErrorIs(const ostrel::Error& err) {
  return ostrel::As<T>(err) != nullptr;
}

// Writes v's decimal text; into a growable buffer it is formatted straight into spare capacity.
// Returns the number of bytes written.
size_t WriteInt(std::string& buf, int64_t v);
[[nodiscard]] ostrel::Result<size_t> WriteInt(std::ostream& w, int64_t v);

// Writes a value's text form produced by its own AppendText(std::string&) operation, which returns a
// Status (or nothing). An error of the append operation is returned with nothing written.
template <class A>
[[nodiscard]] ostrel::Result<size_t> WriteAppender(std::string& buf, const A& a) {
  const size_t before = buf.size();
  if constexpr (std::is_void_v<decltype(a.AppendText(buf))>) {
    a.AppendText(buf);
  } else {
    auto st = a.AppendText(buf);
    if (!st.has_value()) {
      buf.resize(before);
      return ostrel::Unexpected(std::move(st).error());
    }
  }
  return buf.size() - before;
}

namespace detail {
[[nodiscard]] ostrel::Result<size_t> WriteAll(std::ostream& w, std::string_view s);
}  // namespace detail

template <class A>
[[nodiscard]] ostrel::Result<size_t> WriteAppender(std::ostream& w, const A& a) {
  std::string buf;
  OSTREL_ASSIGN_OR_RETURN(size_t n, WriteAppender(buf, a));
  (void)n;
  return detail::WriteAll(w, buf);
}

}  // namespace pexo::util
