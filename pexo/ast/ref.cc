// References: prefixes, store paths and the reference text.
#include "pexo/ast/ref.h"

#include "internal/core/fatal.h"
#include "pexo/ast/term.h"
#include "pexo/ast/text.h"
#include "pexo/ast/varset.h"
#include "pexo/util/path_segment.h"

namespace pexo::ast {
namespace {

// Only a null term pointer is tolerated here; a term that is present must hold a value.
bool IsCallTerm(const TermPtr& t) { return t && t->get()->kind() == ValueKind::kCall; }

// Term by term, a proper prefix first.
int CompareTerms(TermSpan a, TermSpan b) {
  // Only the shared length is scanned, so length decides just when those terms all tie: a.b sorts
  // before a.b.c, but a.c sorts after a.b.z.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The same shared term on both sides is equal without looking inside it, which is common
    // because prefixes share storage.
    if (a[i].get() == b[i].get()) continue;
    if (int c = ast::Compare(a[i].get(), b[i].get()); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool IsVarCompatibleString(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A digit passes only from the second position: "a1" is accepted, "1a" is not. Bytes above
    // ASCII fail too, so a key with such letters is written in brackets by AppendText.
    if (!letter && (i == 0 || !(c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Rc<Ref> Ref::Append(TermPtr t) const { return New(terms_.Append(std::move(t))); }

Rc<Ref> Ref::Insert(TermPtr t, size_t pos) const {
  // A position equal to the length is valid and appends; anything larger would move the iterators
  // below past the end.
  if (pos > terms_.size()) ostrel::Fatal("illegal index");
  std::vector<TermPtr> v;
  v.reserve(terms_.size() + 1);
  v.insert(v.end(), terms_.begin(), terms_.begin() + pos);
  v.push_back(std::move(t));
  v.insert(v.end(), terms_.begin() + pos, terms_.end());
  return New(TermList(std::move(v)));
}

Rc<Ref> Ref::Extend(const Ref& other) const {
  std::vector<TermPtr> v(terms_.begin(), terms_.end());
  // The other reference still holds this head term, so a copy is changed instead. The variable has
  // to become a string: extending data.foo by bar.baz gives data.foo.bar.baz, whereas a variable
  // left in the middle would be a key still to be bound.
  TermPtr head = other[0]->Copy();
  head->SetValue(StringValue::New(other[0]->get()->As<Var>()->name()));
  v.push_back(std::move(head));
  v.insert(v.end(), other.terms_.begin() + 1, other.terms_.end());
  return New(TermList(std::move(v)));
}

Rc<Ref> Ref::Concat(TermSpan more) const {
  // The caller receives this very object, not a duplicate, so the result must not be treated as
  // private. The same holds for the prefix methods when nothing is cut off.
  if (more.empty()) return Rc<Ref>::Share(const_cast<Ref*>(this));
  return New(terms_.Concat(more));
}

// The scan starts after the head, so a variable head does not count as dynamic: data.a[x].b gives
// 2 and data.a.b gives -1.
int Ref::Dynamic() const {
  if (IsCallTerm(terms_[0])) return 0;
  for (size_t i = 1; i < terms_.size(); ++i) {
    if (!IsConstant(*terms_[i]->get())) return static_cast<int>(i);
  }
  return -1;
}

Rc<Ref> Ref::Copy() const { return New(TermList(termSliceCopy(terms_.span()))); }

Rc<Ref> Ref::CopyNonGround() const {
  std::vector<TermPtr> v;
  v.reserve(terms_.size());
  v.push_back(terms_[0]);
  for (size_t i = 1; i < terms_.size(); ++i) {
    // Ground keys remain shared with this reference, as does the head, so only the copied keys may
    // be edited in place.
    v.push_back(terms_[i]->IsGround() ? terms_[i] : terms_[i]->Copy());
  }
  return New(TermList(std::move(v)));
}

bool Ref::HasPrefix(const Ref& prefix) const {
  if (prefix.size() > size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // This test also lets two null terms match; a null against a real term fails on the next line.
    if (terms_[i].get() == prefix[i].get()) continue;
    if (!terms_[i] || !prefix[i] || !ValueEqual(*terms_[i]->get(), *prefix[i]->get())) return false;
  }
  return true;
}

Rc<Ref> Ref::ConstantPrefix() const {
  const int d = Dynamic();
  if (d < 0) return Rc<Ref>::Share(const_cast<Ref*>(this));
  // For data.a[x].b this keeps two terms, data.a. With a call as head the position is 0 and the
  // result is an empty reference, which callers must be ready for.
  return New(terms_.Slice(0, static_cast<size_t>(d)));
}

// Stricter than ConstantPrefix: data.a[1].b stops at data.a here, although the number 1 is
// constant.
Rc<Ref> Ref::StringPrefix() const {
  for (size_t i = 1; i < terms_.size(); ++i) {
    if (terms_[i]->get()->kind() != ValueKind::kString) return New(terms_.Slice(0, i));
  }
  return Rc<Ref>::Share(const_cast<Ref*>(this));
}

Rc<Ref> Ref::GroundPrefix() const {
  for (size_t i = 1; i < terms_.size(); ++i) {
    if (!terms_[i]->IsGround()) return New(terms_.Slice(0, i));
  }
  return Rc<Ref>::Share(const_cast<Ref*>(this));
}

// Complements ConstantPrefix, since both cut at the position from Dynamic: data.a[x].b splits into
// data.a and the terms x, b.
Rc<Ref> Ref::DynamicSuffix() const {
  const int d = Dynamic();
  if (d < 0) return New(TermList());
  return New(terms_.Slice(static_cast<size_t>(d), terms_.size()));
}

bool Ref::IsNested() const {
  for (const TermPtr& t : terms_) {
    if (ContainsRefs(*t)) return true;
  }
  return false;
}

// The first pass checks every key and adds up lengths, so no text is built for a reference that
// fails; the second pass writes. The head is left out: data.a.b gives "a/b".
ostrel::Result<std::string> Ref::Ptr() const {
  size_t total = 0;
  for (size_t i = 1; i < terms_.size(); ++i) {
    const StringValue* s = terms_[i]->get()->As<StringValue>();
    if (s == nullptr) return ostrel::Unexpected(ostrel::Error("invalid path value type"));
    // Counts unescaped text plus separators, so the reserve is an estimate that escapes can
    // exceed; the string then simply grows.
    total += s->text().size() + (i > 1 ? 1 : 0);
  }
  std::string out;
  out.reserve(total);
  for (size_t i = 1; i < terms_.size(); ++i) {
    if (i > 1) out += '/';
    // Each key is escaped before joining, so the separators themselves are never escaped.
    out += util::PathSegmentEscape(terms_[i]->get()->As<StringValue>()->text());
  }
  return out;
}

Rc<Array> Ref::toArray() const {
  std::vector<TermPtr> v;
  v.reserve(terms_.size());
  for (const TermPtr& t : terms_) {
    if (t->get()->kind() == ValueKind::kString) {
      v.push_back(t);
    } else {
      // A number key 1 becomes the string "1", so the array no longer tells it apart from a string
      // key "1".
      v.push_back(InternedTerm(t->get()->String()));
    }
  }
  return Array::New(TermList(std::move(v), true));
}

bool Ref::Equal(const Value& other) const {
  return other.kind() == ValueKind::kRef && RefEqual(*this, static_cast<const Ref&>(other));
}

int Ref::Compare(const Value& other) const {
  // Different kinds are ordered by SortOrder alone and never compare as 0; the cast below relies
  // on this check.
  if (other.kind() != ValueKind::kRef) return SortOrder(*this) < SortOrder(other) ? -1 : 1;
  return CompareTerms(span(), static_cast<const Ref&>(other).span());
}

ostrel::Result<ValuePtr> Ref::Find(TermSpan path) const {
  // A reference is a leaf for lookups: only the empty path finds something, namely the reference
  // itself.
  if (path.empty()) return Share();
  return ostrel::Unexpected(ErrFindNotFound());
}

int64_t Ref::Hash() const {
  // The sum ignores order, so data.a.b and data.b.a share a hash and equality must separate them.
  // Adding as unsigned lets overflow wrap with defined behavior.
  uint64_t h = 0;
  for (const TermPtr& t : terms_) h += static_cast<uint64_t>(t->Hash());
  return static_cast<int64_t>(h);
}

bool Ref::IsGround() const {
  // The head is skipped, so data.a is ground although data is a variable.
  for (size_t i = 1; i < terms_.size(); ++i) {
    if (!terms_[i]->IsGround()) return false;
  }
  return true;
}

namespace {

bool DottedKey(const Term& t) {
  const StringValue* s = t.get()->As<StringValue>();
  // AppendText makes the same choice between dot and brackets; change both together or
  // StringLength stops matching the written text.
  return s != nullptr && IsVarCompatibleString(s->text()) && !IsRefKeyword(s->text());
}

int64_t HeadLength(const Term& t) {
  // A string head is written without quotes by AppendText, so only its text is counted.
  if (const StringValue* s = t.get()->As<StringValue>()) return static_cast<int64_t>(s->text().size());
  return t.StringLength();
}

// A string key that needs no escapes is copied between quotes.
bool PlainKey(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\\' || b == '"' || b < 0x20 || b == 0x7F) return false;
    // U+0080 to U+009F.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A dotted key adds one for the dot, another key two for its brackets: data.foo[x] is 4 + 4 + 3 =
// 11.
int64_t Ref::StringLength() const {
  if (terms_.empty()) return 0;
  int64_t n = HeadLength(*terms_[0]);
  for (size_t i = 1; i < terms_.size(); ++i) {
    const Term& t = *terms_[i];
    if (DottedKey(t)) {
      n += static_cast<int64_t>(t.get()->As<StringValue>()->text().size()) + 1;
    } else {
      n += t.StringLength() + 2;
    }
  }
  return n;
}

ostrel::Status Ref::AppendText(std::string& buf) const {
  if (terms_.empty()) return ostrel::OkStatus();
  // A reference that names a built-in is written as that name, ahead of the dot and bracket rules;
  // a single term is never looked up.
  if (terms_.size() >= 2) {
    if (auto name = BuiltinNameFromRef(*this)) {
      buf.append(*name);
      return ostrel::OkStatus();
    }
  }
  const Term& head = *terms_[0];
  if (const StringValue* s = head.get()->As<StringValue>()) {
    buf.append(s->text());
  } else {
    OSTREL_RETURN_IF_ERROR(head.AppendText(buf));
  }
  for (size_t i = 1; i < terms_.size(); ++i) {
    const Term& t = *terms_[i];
    if (const StringValue* s = t.get()->As<StringValue>()) {
      // A keyword used as a key goes in brackets even though its characters would allow a dot.
      if (IsVarCompatibleString(s->text()) && !IsRefKeyword(s->text())) {
        buf += '.';
        buf.append(s->text());
      } else {
        buf += '[';
        if (PlainKey(s->text())) {
          buf += '"';
          buf.append(s->text());
          buf += '"';
        } else {
          OSTREL_RETURN_IF_ERROR(s->AppendText(buf));
        }
        buf += ']';
      }
      continue;
    }
    buf += '[';
    OSTREL_RETURN_IF_ERROR(t.AppendText(buf));
    buf += ']';
  }
  return ostrel::OkStatus();
}

ostrel::Result<Rc<Ref>> PtrRef(const TermPtr& head, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A path that is empty or made of slashes alone ends here as a reference of just the head.
  if (path.empty()) return Ref::New(TermList{head});
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // Only outer slashes were trimmed, so "a//b" yields the pieces "a", "" and "b", and the empty
    // piece becomes an empty string key.
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  constexpr size_t kMax = 2147483647;
  if (pieces.size() >= kMax) {
    return ostrel::Unexpected(ostrel::Errorf("path too long: %s, %d > %d (max)", path, pieces.size(), kMax));
  }
  std::vector<TermPtr> terms;
  terms.reserve(pieces.size() + 1);
  terms.push_back(head);
  for (std::string_view p : pieces) {
    // Unescaping after the split keeps an escaped slash inside its key: "a%2Fb" is one key, "a/b".
    OSTREL_ASSIGN_OR_RETURN(std::string key, util::PathSegmentUnescape(p));
    terms.push_back(StringTerm(key));
  }
  return Ref::New(TermList(std::move(terms)));
}

}  // namespace pexo::ast
