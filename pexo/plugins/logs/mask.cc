/*
 * Parses the value of a mask decision into rules and applies them to an event in list order.
 * newMaskRuleSet turns each element into a rule through newMaskRule, which splits, checks and
 * decodes its path; Mask then picks the event field from the first segment and edits it along the
 * rest. applyMaskRules puts a deep copy in place of the result before a rule first edits it.
 * Separately, the query cache runs a preparation outside its lock and keeps the outcome unless a
 * drop came in between.
 */
#include "pexo/plugins/logs/mask.h"

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "pexo/util/path_segment.h"

namespace pexo::plugins::logs {
namespace {

using util::Native;

// A decimal array index, with an optional sign; -1 when the text is no index of a list of size n.
int64_t Index(const std::string& s, size_t n) {
  // For n = 2, "+1" gives 1 and "-0" gives 0, while "-1", "2", "x" and a lone sign give -1.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return -1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    // Stopping above 2^40 keeps v * 10 plus a digit far below 2^64, so a long run of digits cannot
    // wrap round to a small index that looks valid.
    if (v > (uint64_t{1} << 40)) return -1;
  }
  if (neg && v != 0) return -1;
  if (v >= n) return -1;
  return static_cast<int64_t>(v);
}

// The value one step down from `v` at segment `seg`, or nullptr.
Native* Step(Native& v, const std::string& seg) {
  if (v.is_map()) {
    util::NativeMap* m = v.mutable_map();
    return m == nullptr ? nullptr : m->Find(seg);
  }
  if (v.is_list()) {
    util::NativeList* l = v.mutable_list();
    if (l == nullptr) return nullptr;
    int64_t i = Index(seg, l->size());
    return i < 0 ? nullptr : &(*l)[static_cast<size_t>(i)];
  }
  return nullptr;
}

// Removes the value at segs (relative to v); false when the path cannot be followed.
bool RemoveValue(Native& v, const std::vector<std::string>& segs) {
  // segs must not be empty, because back() is taken below; Mask ensures this by handling a rule
  // for the whole field itself.
  Native* cur = &v;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    cur = Step(*cur, segs[i]);
    if (cur == nullptr) return false;
  }
  const std::string& last = segs.back();
  if (cur->is_map()) {
    util::NativeMap* m = cur->mutable_map();
    return m != nullptr && m->Erase(last);
  }
  if (cur->is_list()) {
    util::NativeList* l = cur->mutable_list();
    if (l == nullptr) return false;
    int64_t i = Index(last, l->size());
    if (i < 0) return false;
    // Later elements move down, so a following rule sees new positions: removing index 0 twice
    // from [1,2,3] leaves [3].
    l->erase(l->begin() + i);
    return true;
  }
  return false;
}

// Writes value at segs (relative to v), creating objects for missing keys on the way; false when the
// path cannot be followed. A walk that fails has created nothing.
bool Mkdirp(Native& v, const std::vector<std::string>& segs, const Native& value) {
  // Check the walk first, so that a failing path leaves no new objects behind.
  Native* cur = &v;
  // i is kept after the loop: it marks the first segment that could not be followed, or the last
  // segment when all the steps before it exist.
  size_t i = 0;
  for (; i + 1 < segs.size(); ++i) {
    Native* next = Step(*cur, segs[i]);
    if (next == nullptr) break;
    cur = next;
  }
  // From here every key is missing and gets a new object; only a map can take them.
  if (i + 1 < segs.size()) {
    if (!cur->is_map() || cur->mutable_map() == nullptr) return false;
    for (; i + 1 < segs.size(); ++i) {
      // Set stores the new map inside its parent, so it is looked up again to get a pointer to the
      // stored value. For {"a":1} and the path user/ssn this makes user, and ssn is written below.
      cur->mutable_map()->Set(segs[i], Native::EmptyMap());
      cur = cur->mutable_map()->Find(segs[i]);
    }
  }
  const std::string& last = segs.back();
  if (cur->is_map()) {
    util::NativeMap* m = cur->mutable_map();
    if (m == nullptr) return false;
    m->Set(last, value);
    return true;
  }
  if (cur->is_list()) {
    util::NativeList* l = cur->mutable_list();
    if (l == nullptr) return false;
    int64_t idx = Index(last, l->size());
    if (idx < 0) return false;
    (*l)[static_cast<size_t>(idx)] = value;
    return true;
  }
  return false;
}

std::optional<Native>* Field(EventV1& e, const std::string& first) {
  if (first == "input") return &e.Input;
  if (first == "result") return &e.Result;
  if (first == "nd_builtin_cache") return &e.NDBuiltinCache;
  return nullptr;
}

}  // namespace

maskRuleOption withOP(std::string op) {
  return [op = std::move(op)](maskRule& r) -> ostrel::Status {
    if (op != kMaskOPRemove && op != kMaskOPUpsert) {
      return ostrel::Unexpected(ostrel::Errorf("mask op is not supported: %s", op));
    }
    r.OP = op;
    return ostrel::OkStatus();
  };
}

maskRuleOption withValue(std::optional<Native> v) {
  return [v = std::move(v)](maskRule& r) -> ostrel::Status {
    r.Value = v;
    return ostrel::OkStatus();
  };
}

ostrel::Result<maskRule> newMaskRule(std::string_view path, const std::vector<maskRuleOption>& opts) {
  if (path.empty()) return ostrel::Unexpected(ostrel::Errorf("mask must be non-empty"));
  if (path[0] != '/') return ostrel::Unexpected(ostrel::Errorf("mask must be slash-prefixed"));
  std::vector<std::string> segs;
  std::string_view rest = path.substr(1);
  while (true) {
    // Empty segments are kept: /input//a gives input, an empty key and a, and a trailing slash
    // addresses the empty key.
    size_t j = rest.find('/');
    segs.emplace_back(rest.substr(0, j));
    if (j == std::string_view::npos) break;
    rest = rest.substr(j + 1);
  }
  // The check uses the undecoded segment, so the prefix must be spelled out: /%69nput is refused.
  if (segs[0] != "input" && segs[0] != "result" && segs[0] != "nd_builtin_cache") {
    return ostrel::Unexpected(ostrel::Errorf("mask prefix not allowed: %v", segs[0]));
  }
  maskRule r;
  r.Path = std::string(path);
  for (const auto& s : segs) {
    // The lookup form is decoded, but the text form escapes the segment as it was written: for
    // a%20b, parts holds "a b" and escapedParts holds a%2520b.
    OSTREL_ASSIGN_OR_RETURN(std::string decoded, util::PathSegmentUnescape(s));
    r.parts.push_back(std::move(decoded));
    r.escapedParts.push_back(util::PathSegmentEscape(s));
  }
  r.modifyFullObj = segs.size() == 1;
  // Options run last, so a bad path is reported ahead of a bad op. Without options the op stays
  // remove.
  for (const auto& o : opts) OSTREL_RETURN_IF_ERROR(o(r));
  return r;
}

std::string maskRule::String() const {
  std::string out = "/";
  for (size_t i = 0; i < escapedParts.size(); ++i) {
    if (i) out += '/';
    out += escapedParts[i];
  }
  return out;
}

ostrel::Status maskRule::Mask(EventV1& e) const {
  std::optional<Native>* field = Field(e, parts.empty() ? std::string() : parts[0]);
  if (field == nullptr) {
    return ostrel::Unexpected(ostrel::Errorf("mask prefix not allowed: %v", parts.empty() ? "" : parts[0]));
  }
  // An absent field is left absent, even by an upsert, and nothing is listed.
  if (!field->has_value()) return ostrel::OkStatus();
  std::vector<std::string> rest(parts.begin() + 1, parts.end());
  if (OP == kMaskOPRemove) {
    if (modifyFullObj) {
      field->reset();
    } else if (!RemoveValue(**field, rest)) {
      return ostrel::OkStatus();
    }
    e.Erased.push_back(String());
    return ostrel::OkStatus();
  }
  if (OP == kMaskOPUpsert) {
    Native value = Value.value_or(Native());
    if (modifyFullObj) {
      *field = value;
    } else {
      Native& root = **field;
      if (!root.is_map() && !root.is_list()) return ostrel::OkStatus();
      if (!Mkdirp(root, rest, value)) return ostrel::OkStatus();
    }
    e.Masked.push_back(String());
    return ostrel::OkStatus();
  }
  return ostrel::Unexpected(ostrel::Errorf("mask op is not supported: %s", OP));
}

void applyMaskRules(const std::vector<maskRule>& rules, EventV1& e, bool& resultCopied,
                    const std::function<void(const maskRule&, const ostrel::Error&)>& onRuleError) {
  for (const auto& r : rules) {
    // Rules edit in place, so the result is copied before the first one that touches it; the flag
    // lets later rules work on that copy instead of making another. The input gets no copy.
    if (!r.parts.empty() && r.parts[0] == "result" && e.Result && !resultCopied) {
      e.Result = util::DeepCopy(*e.Result);
      resultCopied = true;
    }
    if (auto st = r.Mask(e); !st && onRuleError) onRuleError(r, st.error());
  }
}

void maskRuleSet::Mask(EventV1& e) { applyMaskRules(Rules, e, resultCopied, OnRuleError); }

ostrel::Result<maskRuleSet> newMaskRuleSet(const Native& value,
                                           std::function<void(const maskRule&, const ostrel::Error&)> onRuleError) {
  if (!value.is_list()) {
    return ostrel::Unexpected(ostrel::Errorf("unexpected rule format %v (%s)", value, util::FormatTypeName(value)));
  }
  maskRuleSet set;
  set.OnRuleError = std::move(onRuleError);
  if (value.list() == nullptr) return set;
  for (const Native& elem : *value.list()) {
    if (elem.is_string()) {
      OSTREL_ASSIGN_OR_RETURN(maskRule r, newMaskRule(elem.text()));
      set.Rules.push_back(std::move(r));
    } else if (elem.is_map() && elem.map() != nullptr) {
      const util::NativeMap& m = *elem.map();
      std::string op, path;
      if (const Native* o = m.Find("op")) {
        if (!o->is_string() || o->text().empty()) {
          return ostrel::Unexpected(ostrel::Errorf("invalid \"op\" value: %v %s", *o, util::FormatTypeName(*o)));
        }
        op = o->text();
      }
      if (const Native* p = m.Find("path")) {
        if (!p->is_string() || p->text().empty()) {
          return ostrel::Unexpected(ostrel::Errorf("invalid \"path\" value: %v %s", *p, util::FormatTypeName(*p)));
        }
        path = p->text();
      }
      std::optional<Native> v;
      if (const Native* x = m.Find("value")) v = *x;
      // Without an op member, op is still passed as an empty text and refused by withOP; here the
      // default of remove serves only plain string elements.
      OSTREL_ASSIGN_OR_RETURN(maskRule r, newMaskRule(path, {withOP(op), withValue(std::move(v))}));
      set.Rules.push_back(std::move(r));
    } else {
      return ostrel::Unexpected(ostrel::Errorf("invalid mask rule format encountered: %s", util::FormatTypeName(elem)));
    }
  }
  return set;
}

ostrel::Result<lirra::PreparedEvalQuery> preparedQueryCache::prepare(const PrepareFunc& fn) {
  uint64_t drops;
  {
    ostrel::SharedLock lock(mtx_);
    if (prepared_) {
      if (err_) return ostrel::Unexpected(*err_);
      return *preparedQuery_;
    }
    // Read under the same lock as prepared_, so that any drop after this point shows as a changed
    // count.
    drops = drops_;
  }
  auto r = fn();
  ostrel::MutexLock lock(mtx_);
  if (prepared_) {
    // Another caller prepared it meanwhile: every caller uses the one kept.
    if (err_) return ostrel::Unexpected(*err_);
    return *preparedQuery_;
  }
  // With 3 drops counted before fn ran and 4 now, this caller still gets r, but the next call
  // prepares again.
  if (drops != drops_) return r;  // prepared against what a drop has since replaced: not kept
  // Once prepared_ is set, exactly one of the query and the error is held, which is what the early
  // returns above rely on.
  if (r) {
    preparedQuery_ = *r;
    err_.reset();
  } else {
    preparedQuery_.reset();
    err_ = r.error();
  }
  prepared_ = true;
  return r;
}

void preparedQueryCache::drop() {
  ostrel::MutexLock lock(mtx_);
  ++drops_;
  prepared_ = false;
  preparedQuery_.reset();
  err_.reset();
}

}  // namespace pexo::plugins::logs
