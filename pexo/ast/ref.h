#pragma once
// References: a head term followed by keys, the common key into documents, rules and the store. The
// head is normally a variable (data, input, a local) but may be any term, a call included. A reference
// keeps its terms in a shared list, so its prefixes and suffixes share storage.
#include <cstdint>
#include <string>
#include <string_view>

#include "pexo/ast/value.h"

namespace pexo::ast {

class Array;

class Ref final : public Value {
 public:
  static constexpr bool IsKind(ValueKind k) { return k == ValueKind::kRef; }
  static Rc<Ref> New(TermList terms) { return Rc<Ref>::Adopt(new Ref(std::move(terms))); }

  const TermList& terms() const { return terms_; }
  size_t size() const { return terms_.size(); }
  bool empty() const { return terms_.empty(); }
  const TermPtr& operator[](size_t i) const { return terms_[i]; }
  TermSpan span() const { return terms_.span(); }

  // A new reference of these terms followed by t.
  Rc<Ref> Append(TermPtr t) const;
  // A new reference with t at position `pos` (0 to the length). Another position is a caller's
  // error and stops the process with "illegal index".
  Rc<Ref> Insert(TermPtr t, size_t pos) const;
  // These terms, then the other's head variable as a string key (keeping its location), then the
  // other's keys. Requires: `other` non-empty and headed by a variable.
  Rc<Ref> Extend(const Ref& other) const;
  // With nothing to add, this same reference; otherwise a new one followed by `more`.
  Rc<Ref> Concat(TermSpan more) const;
  // The position of the first key that is not constant, or -1; 0 when the head is a call.
  // Requires: non-empty.
  int Dynamic() const;
  // A new reference of deep copies of the terms.
  Rc<Ref> Copy() const;
  // Shares the head and every ground key; copies the keys that are not ground. Requires: non-empty.
  Rc<Ref> CopyNonGround() const;
  // True when this reference starts with the terms of `prefix`.
  bool HasPrefix(const Ref& prefix) const;
  // The reference up to the first key that is not constant (all of it when every key is).
  Rc<Ref> ConstantPrefix() const;
  // The reference up to the first key after the head that is not a string.
  Rc<Ref> StringPrefix() const;
  // The reference up to the first key after the head that is not ground; the head is always kept.
  Rc<Ref> GroundPrefix() const;
  // The reference from the first key that is not constant; empty when every key is constant.
  Rc<Ref> DynamicSuffix() const;
  // True when any term, head included, holds a reference.
  bool IsNested() const;
  // The store path of a reference whose keys are all strings: the keys URL path-segment escaped and
  // joined by "/". Fails with "invalid path value type" for another key.
  [[nodiscard]] ostrel::Result<std::string> Ptr() const;
  // The variables evaluating the reference would bind (heads of this and nested references skipped).
  VarSet OutputVars() const;
  // An array of the terms: string terms as they are, others as the string of their text.
  Rc<Array> toArray() const;
  bool Equal(const Value& other) const;

  int Compare(const Value& other) const override;
  [[nodiscard]] ostrel::Result<ValuePtr> Find(TermSpan path) const override;
  int64_t Hash() const override;
  bool IsGround() const override;
  int64_t StringLength() const override;
  [[nodiscard]] ostrel::Status AppendText(std::string& buf) const override;

 private:
  explicit Ref(TermList terms) : Value(ValueKind::kRef), terms_(std::move(terms)) {}
  TermList terms_;
};

// A reference from a slash-separated store path below `head`: leading and trailing slashes dropped,
// each piece URL path-segment unescaped. Fails with "path too long: %s, %d > %d (max)" or with the
// decoder's error for a bad escape.
[[nodiscard]] ostrel::Result<Rc<Ref>> PtrRef(const TermPtr& head, std::string_view path);
// True for a non-empty text of an ASCII letter or "_" followed by ASCII letters, digits or "_".
bool IsVarCompatibleString(std::string_view s);
// The references' terms are pairwise the same term or equal values.
bool RefEqual(const Ref& a, const Ref& b);

}  // namespace pexo::ast
