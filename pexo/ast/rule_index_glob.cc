// Glob, prefix and suffix tests of the rule index. A glob pattern whose only wildcards are whole
// "*" segments becomes an array of segments, matched against the looked-up string split at the same
// delimiters; "startswith" and "endswith" (and their any-match forms) become affix tests. Whatever
// cannot be matched that way exactly is left unindexed, so the rule stays a candidate.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexo/ast/builtins_tables.h"
#include "pexo/ast/rule_index_internal.h"

namespace pexo::ast::detail {

namespace {

// The operand's value, a variable replaced by its binding; nullptr for a variable without one.
ValuePtr ConstantOperand(const TermPtr& t, const Bindings& bindings) {
  if (!t) return nullptr;
  if (const Var* v = t->get()->As<Var>()) {
    const ValuePtr* b = BindingOf(bindings, v->name());
    return b != nullptr ? *b : nullptr;
  }
  return t->value();
}

std::string_view StringOf(const Value& v) { return v.As<StringValue>()->text(); }

refindexPtr NewAffixTest(ValuePtr s, refID ref, affix kind) {
  auto t = std::make_shared<refindex>();
  t->Value = std::move(s);
  t->ref = ref;
  t->Affix = kind;
  return t;
}

}  // namespace

bool globDelimiterToString(const TermPtr& delimiters, std::string& out) {
  out.clear();
  if (!delimiters) return false;
  const Array* arr = delimiters->get()->As<Array>();
  if (arr == nullptr) return false;
  if (arr->Len() == 0) {
    out.push_back('.');
    return true;
  }
  for (const TermPtr& e : arr->Elems()) {
    const StringValue* s = e->get()->As<StringValue>();
    if (s == nullptr) return false;
    // Strings are split byte by byte, so only a delimiter of one ASCII character splits the way the
    // matcher does; any other delimiter (several characters, or one outside ASCII) leaves the rule
    // unindexed rather than split at places the matcher does not.
    if (s->text().size() != 1 || static_cast<unsigned char>(s->text()[0]) >= 0x80) return false;
    out += s->text();
  }
  return true;
}

TermPtr globPatternToArray(const TermPtr& pattern, std::string_view delimiters) {
  if (!pattern) return nullptr;
  const StringValue* s = pattern->get()->As<StringValue>();
  if (s == nullptr) return nullptr;
  // The matcher reads backslashes in a pattern as escapes but matches the looked-up text literally,
  // and the looked-up text is split without escapes: a pattern segment holding an escape would
  // never equal the text's segment it matches. Such patterns stay unindexed.
  if (s->text().find('\\') != std::string_view::npos) return nullptr;
  std::vector<TermPtr> segments;
  for (std::string_view seg : splitStringEscaped(s->text(), delimiters)) {
    if (seg == "*") {
      segments.push_back(GlobWildcardTerm());
      continue;
    }
    bool escaped = false;
    for (const char c : seg) {
      if (c == '\\') {
        escaped = !escaped;
        continue;
      }
      if (!escaped && (c == '*' || c == '?' || c == '[' || c == '{')) return nullptr;
      escaped = false;
    }
    segments.push_back(StringTerm(seg));
  }
  return ArrayTerm(TermList(std::move(segments), true));
}

std::vector<std::string_view> splitStringEscaped(std::string_view s, std::string_view delimiters) {
  std::vector<std::string_view> out;
  bool escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' || escaped) {
      escaped = !escaped;
      continue;
    }
    if (delimiters.find(c) != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> splitString(std::string_view s, std::string_view delimiters) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (delimiters.find(s[i]) != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

Rc<Array> stringSliceToArray(const std::vector<std::string_view>& parts) {
  std::vector<TermPtr> terms;
  terms.reserve(parts.size());
  for (std::string_view p : parts) terms.push_back(InternedTerm(p));
  return NewArray(std::move(terms));
}

valueMapperPtr newGlobMapper(std::string delimiters) {
  auto m = std::make_shared<valueMapper>();
  m->Key = delimiters;
  // The looked-up text is split literally: the matcher never reads escapes in it.
  m->MapValue = [d = std::move(delimiters)](const ValuePtr& v) -> ValuePtr {
    const StringValue* s = v ? v->As<StringValue>() : nullptr;
    if (s == nullptr) return v;
    return stringSliceToArray(splitString(s->text(), d));
  };
  return m;
}

bool groundStrings(const ValuePtr& v, std::vector<ValuePtr>& out) {
  out.clear();
  bool usable = true;
  auto take = [&](const TermPtr& e) {
    if (e->get()->kind() != ValueKind::kString) {
      usable = false;
      return true;
    }
    out.push_back(e->value());
    return false;
  };
  if (const Array* a = v->As<Array>()) {
    a->Until(take);
  } else if (const Set* s = v->As<Set>()) {
    s->Until(take);
  } else {
    return false;
  }
  if (!usable) out.clear();
  return usable;
}

refindexList oneAffixEnd(const refindexList& tests) {
  size_t p = std::string_view::npos;
  size_t q = std::string_view::npos;
  for (const refindexPtr& t : tests) {
    if (t->Value->kind() != ValueKind::kString) continue;
    const size_t n = StringOf(*t->Value).size();
    if (t->Affix == kPrefix && (p == std::string_view::npos || n < p)) p = n;
    if (t->Affix == kSuffix && (q == std::string_view::npos || n < q)) q = n;
  }
  if (p == std::string_view::npos || q == std::string_view::npos) return tests;
  const affix drop = p < q ? kPrefix : kSuffix;
  refindexList out;
  for (const refindexPtr& t : tests) {
    if (t->Affix != drop) out.push_back(t);
  }
  return out;
}

void refindices::updateGlobMatch(const Rule& rule, const std::vector<TermPtr>& call) {
  std::string d;
  if (!globDelimiterToString(call[2], d)) return;
  TermPtr arr = globPatternToArray(call[1], d);
  if (!arr) return;
  const TermPtr& matched = call[3];
  const Var* v = matched ? matched->get()->As<Var>() : nullptr;
  if (v == nullptr) return;
  Rc<Ref> r = resolveVarToRef(rule, v->name());
  if (!r) return;
  auto t = std::make_shared<refindex>();
  t->Value = arr->value();
  t->Mapper = newGlobMapper(std::move(d));
  t->ref = table->intern(r);
  insert(rule, std::move(t));
}

void refindices::updateAffix(const Rule& rule, const std::vector<TermPtr>& call, const Bindings& bindings, affix kind) {
  Rc<Ref> r = resolveAndValidateRef(rule, call[1]);
  if (!r) return;
  ValuePtr s = ConstantOperand(call[2], bindings);
  if (!s || s->kind() != ValueKind::kString) return;
  insert(rule, NewAffixTest(std::move(s), table->intern(r), kind));
}

void refindices::updateAnyAffixMatch(const Rule& rule, const std::vector<TermPtr>& call, const Bindings& bindings,
                                     affix kind) {
  Rc<Ref> r = resolveAndValidateRef(rule, call[1]);
  if (!r) return;
  ValuePtr v = ConstantOperand(call[2], bindings);
  if (!v) return;
  if (v->kind() == ValueKind::kString) {
    insert(rule, NewAffixTest(std::move(v), table->intern(r), kind));
    return;
  }
  std::vector<ValuePtr> strings;
  if (groundStrings(v, strings) && !strings.empty()) insertAffixes(rule, r, strings, kind);
}

void refindices::insertAffixes(const Rule& rule, const Rc<Ref>& r, const std::vector<ValuePtr>& strings, affix kind) {
  const refID i = table->intern(r);
  refindexList& list = byRule[&rule];
  std::vector<std::string_view> seen;
  int j = 0;
  bool found = false;
  for (const refindexPtr& t : list) {
    if (t->ref != i) continue;
    found = true;
    if (t->Affix == kind && t->Value->kind() == ValueKind::kString) seen.push_back(StringOf(*t->Value));
    if (!t->isVar()) ++j;
  }
  refStat& s = stat(i);
  s.count += static_cast<int32_t>(found ? strings.size() - 1 : strings.size());
  for (const ValuePtr& v : strings) {
    const std::string_view text = StringOf(*v);
    bool dup = false;
    for (std::string_view x : seen) {
      if (x == text) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(text);
    list.push_back(NewAffixTest(v, i, kind));
    ++j;
  }
  if (j >= 2 && stat(i).alternated < 2) stat(i).alternated = 2;
}

}  // namespace pexo::ast::detail
