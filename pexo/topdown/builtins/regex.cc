// Regular expressions (RE2 syntax, leftmost-first, linear time): validity, matching, splitting,
// finding, replacing and delimiter templates; the intersection test of two simple patterns; globs with
// separator characters. Compiled patterns live in process-wide caches of 100 entries, or in the
// inter-query value cache's shared store when the evaluation carries one.
#include <re2/re2.h>

#include <unordered_map>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "internal/core/utf8.h"
#include "pexo/metrics/metrics.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/builtins/sink.h"
#include "pexo/topdown/cache/cache.h"

namespace pexo::topdown::builtins {
namespace {

// Wraps a message as this file's error value, used for pattern, delimiter and brace errors alike.
ostrel::Error Err(std::string text) { return ostrel::Error(std::move(text)); }

// A compiled pattern kept in the shared value store: a value of a kind of its own, so entries of
// other built-ins never pass for one.
template <typename T>
class Compiled final : public ast::Value {
 public:
  // Shares ownership of the compiled object, so a caller that took get() can go on using it after
  // the store drops this entry.
  explicit Compiled(std::shared_ptr<const T> c) : ast::Value(ast::ValueKind::kForeign), c_(std::move(c)) {}
  const std::shared_ptr<const T>& get() const { return c_; }
  // Identity order: two carriers built from the same pattern are unequal, and the order follows
  // their addresses, so it means nothing beyond this process.
  int Compare(const ast::Value& other) const override {
    if (this == &other) return 0;
    return this < &other ? -1 : 1;
  }
  // The carrier has no inner structure: an empty path yields the value itself, any longer one is
  // not found.
  ostrel::Result<ast::ValuePtr> Find(ast::TermSpan path) const override {
    if (path.empty()) return Share();
    return ostrel::Unexpected(ast::ErrFindNotFound());
  }
  // Address based like Compare, so values that compare equal also hash equal.
  int64_t Hash() const override { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(this)); }
  bool IsGround() const override { return true; }
  // Must stay the length of the text AppendText writes: "<compiled>" is 10 bytes.
  int64_t StringLength() const override { return 10; }
  ostrel::Status AppendText(std::string& buf) const override {
    buf += "<compiled>";
    return ostrel::OkStatus();
  }
  // The same name for every T, so it can't tell carried types apart; Lookup relies on dynamic_cast
  // for that.
  std::string_view ForeignTypeName() const override { return "compiled"; }

 private:
  std::shared_ptr<const T> c_;
};

// A process-wide cache of compiled values: a shared lock for lookups, compilation outside the lock,
// an arbitrary entry evicted when full.
template <typename T>
class ProcessCache {
 public:
  explicit ProcessCache(size_t max) : max_(max) {}
  // Returns a shared_ptr copied under the lock, so an entry evicted a moment later stays alive for
  // the caller. A miss is a null pointer.
  std::shared_ptr<const T> Get(const std::string& key) {
    ostrel::SharedLock lock(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  // Makes room before inserting, so the map doesn't grow past a positive max_. Two threads that
  // miss on one key may both compile and both come here; the later one replaces the earlier value,
  // and each keeps using its own.
  void Put(const std::string& key, std::shared_ptr<const T> v) {
    ostrel::MutexLock lock(mu_);
    while (m_.size() >= max_ && !m_.empty()) m_.erase(m_.begin());
    m_[key] = std::move(v);
  }
  size_t Size() {
    ostrel::SharedLock lock(mu_);
    return m_.size();
  }

 private:
  size_t max_;
  ostrel::SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const T>> m_;
};

constexpr size_t kCacheEntries = 100;

// Allocated once on first use, with the thread-safe initialization of a local static, and never
// destroyed, so it remains usable while other statics are torn down at exit.
ProcessCache<RE2>& RegexCache() {
  static ProcessCache<RE2>* c = new ProcessCache<RE2>(kCacheEntries);
  return *c;
}

// RE2 logs patterns it can't parse by default; here the error goes back to the caller instead.
RE2::Options RegexOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// RE2's constructor doesn't throw on a bad pattern, so ok() has to be checked before the object is
// used. An object that failed to parse never leaves this function.
ostrel::Result<std::shared_ptr<const RE2>> CompileRegex(std::string_view pattern) {
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), RegexOptions());
  if (!re->ok()) return ostrel::Unexpected(Err("error parsing regexp: " + re->error()));
  return re;
}

// Only patterns that compile are stored; an invalid one is parsed again on each call and can't
// take a cache slot.
ostrel::Result<std::shared_ptr<const RE2>> ProcessRegex(const std::string& pattern) {
  if (auto hit = RegexCache().Get(pattern)) return hit;
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<const RE2> re, CompileRegex(pattern));
  RegexCache().Put(pattern, re);
  return re;
}

// Through the shared value store when the evaluation has one, else the process cache.
template <typename T, typename CompileFn, typename ProcessFn>
ostrel::Result<std::shared_ptr<const T>> Lookup(const BuiltinContext& bctx, const std::string& key, const char* metric,
                                                CompileFn compile, ProcessFn process) {
  // Without a shared store the process path does its own caching, and the hit metric isn't
  // touched.
  if (bctx.InterQueryBuiltinValueCache == nullptr) return process(key);
  TermPtr k = ast::StringTerm(key);
  if (auto hit = bctx.InterQueryBuiltinValueCache->Get(*k->get())) {
    // The key is the bare pattern string, so the entry under it may belong to another user of the
    // store. The cast accepts only a carrier of this T; otherwise the pattern is compiled for this
    // call and the foreign entry is left in place.
    if (const auto* c = dynamic_cast<const Compiled<T>*>((*hit)->get())) {
      if (bctx.Metrics != nullptr) bctx.Metrics->Counter(metric)->Incr();
      return c->get();
    }
    return compile(key);
  }
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<const T> c, compile(key));
  // The caller gets c itself, so the result doesn't depend on the store keeping the entry.
  bctx.InterQueryBuiltinValueCache->Insert(k, ast::NewTerm(ast::MakeRc<Compiled<T>>(c)));
  return c;
}

// Entry point for the built-ins that honour the shared store; TemplateMatch goes to ProcessRegex
// directly.
ostrel::Result<std::shared_ptr<const RE2>> GetRegex(const BuiltinContext& bctx, std::string_view pattern) {
  return Lookup<RE2>(
      bctx, std::string(pattern), "lirra_builtin_regex_interquery_value_cache_hits",
      [](const std::string& p) { return CompileRegex(p); }, [](const std::string& p) { return ProcessRegex(p); });
}

// pos counts from 1, as in operand error messages, hence the shift when indexing ops.
ostrel::Result<std::string_view> Text(Operands ops, int pos) { return StringOperand(*ops[pos - 1]->get(), pos); }

// The successive non-overlapping matches (all groups), at most n when n >= 0. An empty match right
// after the previous match is skipped; after an empty match the search moves on by one character.
std::vector<std::vector<re2::StringPiece>> FindAll(const RE2& re, std::string_view text, int64_t n) {
  std::vector<std::vector<re2::StringPiece>> out;
  if (n == 0) return out;
  // Slot 0 holds the whole match, so a pattern with two groups needs three slots.
  int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(groups);
  re2::StringPiece in(text.data(), text.size());
  size_t pos = 0;
  size_t prevEnd = std::string_view::npos;
  while (pos <= text.size()) {
    // The whole text is passed with an offset instead of a cut-off tail, so ^ and \b still see
    // what precedes pos.
    if (!re.Match(in, pos, text.size(), RE2::UNANCHORED, m.data(), groups)) break;
    size_t start = m[0].data() - text.data();
    size_t end = start + m[0].size();
    bool accept = !(m[0].empty() && start == prevEnd);
    if (accept) {
      out.push_back(m);
      if (n > 0 && static_cast<int64_t>(out.size()) >= n) break;
    }
    // An empty match found beyond pos also lands here. The next round finds it again at pos,
    // rejects it through prevEnd and then steps on, so the loop always advances.
    if (end > pos) {
      pos = end;
    } else {
      // An empty match: move on by one character.
      pos += pos < text.size() ? ostrel::DecodeRune(text, pos).second : 1;
    }
    prevEnd = end;
  }
  return out;
}

TermPtr Str(std::string_view s) { return ast::InternedTerm(s); }

// A group that took no part in the match has a null data pointer; it becomes an empty view.
std::string_view View(re2::StringPiece p) {
  return p.data() == nullptr ? std::string_view() : std::string_view(p.data(), p.size());
}

// A non-string operand gives false, not an error. The pattern is compiled directly, so validity
// checks neither read nor fill a cache.
Status IsValid(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const auto* s = ops[0]->get()->As<ast::StringValue>();
  if (s == nullptr) return iter(ast::InternedTerm(false));
  RE2 re(re2::StringPiece(s->text().data(), s->text().size()), RegexOptions());
  return iter(ast::InternedTerm(re.ok()));
}

Status Match(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view pattern, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, Text(ops, 2));
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<const RE2> re, GetRegex(bctx, pattern));
  // PartialMatch is unanchored: "b" matches "abc" unless the pattern carries its own ^ and $.
  return iter(ast::InternedTerm(RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)));
}

Status Split(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view pattern, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, Text(ops, 2));
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<const RE2> re, GetRegex(bctx, pattern));
  std::vector<TermPtr> pieces;
  // Empty text yields one empty piece, whether or not the pattern matches it. With an empty
  // pattern as well, the loop below produces an empty array.
  if (text.empty() && !pattern.empty()) {
    pieces.push_back(Str(""));
  } else {
    size_t prev = 0;
    size_t lastStart = std::string_view::npos;
    for (const auto& m : FindAll(*re, text, -1)) {
      size_t start = m[0].data() - text.data();
      // An empty match at the very start would only add an empty first piece. Splitting "abc" by
      // an empty pattern thus gives "a", "b", "c".
      if (!(m[0].empty() && start == 0)) pieces.push_back(Str(text.substr(prev, start - prev)));
      prev = start + m[0].size();
      lastStart = start;
    }
    // lastStart equals the text size only after an empty match at the end, where no tail is left.
    // A separator with width still leaves one: "a,b," split by "," ends with an empty piece.
    if (lastStart != text.size()) pieces.push_back(Str(text.substr(prev)));
  }
  return iter(ast::ArrayTerm(ast::TermList(ast::TermSpan(pieces.data(), pieces.size()))));
}

// A negative n returns all matches and 0 an empty array, but the pattern is compiled first, so an
// invalid one fails even when n is 0.
Status FindN(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view pattern, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, Text(ops, 2));
  OSTREL_ASSIGN_OR_RETURN(int64_t n, IntOperand(*ops[2]->get(), 3));
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<const RE2> re, GetRegex(bctx, pattern));
  std::vector<TermPtr> out;
  for (const auto& m : FindAll(*re, text, n)) out.push_back(Str(View(m[0])));
  return iter(ast::ArrayTerm(ast::TermList(ast::TermSpan(out.data(), out.size()))));
}

Status FindAllSubmatch(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view pattern, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, Text(ops, 2));
  OSTREL_ASSIGN_OR_RETURN(int64_t n, IntOperand(*ops[2]->get(), 3));
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<const RE2> re, GetRegex(bctx, pattern));
  std::vector<TermPtr> out;
  for (const auto& m : FindAll(*re, text, n)) {
    std::vector<TermPtr> groups;
    // Every inner array has the same length, with "" for a group that didn't take part: (a)|(b) on
    // "ab" gives ["a","a",""] and ["b","","b"].
    for (const re2::StringPiece& g : m) groups.push_back(Str(View(g)));
    out.push_back(ast::ArrayTerm(ast::TermList(ast::TermSpan(groups.data(), groups.size()))));
  }
  return iter(ast::ArrayTerm(ast::TermList(ast::TermSpan(out.data(), out.size()))));
}

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Appends the replacement template for one match: $n, ${n}, $name, ${name} and $$.
void Expand(std::string& out, std::string_view tmpl, const RE2& re, const std::vector<re2::StringPiece>& m) {
  const auto& names = re.NamedCapturingGroups();
  auto group = [&](std::string_view name) {
    int idx = -1;
    bool digits = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // At most nine digits reach stoi, which always fit an int; a longer number refers to no
      // group.
      if (name.size() < 10) idx = std::stoi(std::string(name));
    } else {
      auto it = names.find(std::string(name));
      if (it != names.end()) idx = it->second;
    }
    // An unknown name or an index beyond the groups adds nothing and raises no error.
    if (idx >= 0 && static_cast<size_t>(idx) < m.size()) out.append(View(m[idx]));
  };
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '$' || i + 1 >= tmpl.size()) {
      out += c;
      continue;
    }
    if (tmpl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (tmpl[i + 1] == '{') {
      size_t close = tmpl.find('}', i + 2);
      std::string_view name = close == std::string_view::npos ? std::string_view() : tmpl.substr(i + 2, close - i - 2);
      // An unclosed or malformed ${ is literal text: only the $ is written here, and the following
      // characters go through the loop as usual.
      if (close == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), NameChar)) {
        out += c;
        continue;
      }
      group(name);
      i = close;
      continue;
    }
    // Takes the longest run of name characters, so $1x asks for a group named "1x", while ${1}x is
    // group 1 followed by x.
    size_t j = i + 1;
    while (j < tmpl.size() && NameChar(tmpl[j])) ++j;
    if (j == i + 1) {
      out += c;
      continue;
    }
    group(tmpl.substr(i + 1, j - i - 1));
    // Leaves i on the last character of the name; the loop's ++i then moves past it.
    i = j - 1;
  }
}

Status Replace(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view pattern, Text(ops, 2));
  OSTREL_ASSIGN_OR_RETURN(std::string_view tmpl, Text(ops, 3));
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<const RE2> re, GetRegex(bctx, pattern));
  // Output is written piece by piece and each write can fail, which ends the call with that error.
  Sink sink(bctx, "regex.replace", text.size());
  size_t prev = 0;
  std::string rep;
  for (const auto& m : FindAll(*re, text, -1)) {
    size_t start = m[0].data() - text.data();
    OSTREL_RETURN_IF_ERROR(sink.WriteString(text.substr(prev, start - prev)));
    rep.clear();
    Expand(rep, tmpl, *re, m);
    OSTREL_RETURN_IF_ERROR(sink.WriteString(rep));
    prev = start + m[0].size();
  }
  OSTREL_RETURN_IF_ERROR(sink.WriteString(text.substr(prev)));
  // Unchanged text, from no match or a template such as $0, returns the operand's own term.
  if (sink.String() == text) return iter(ops[0]);
  return iter(Str(sink.String()));
}

// Turns the template into one anchored pattern: text outside the delimiters is quoted, text inside
// is a regular expression. With { and }, "urn:{[a-z]+}" becomes ^urn:([a-z]+)$.
Status TemplateMatch(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view tmpl, Text(ops, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, Text(ops, 2));
  OSTREL_ASSIGN_OR_RETURN(std::string_view open, Text(ops, 3));
  OSTREL_ASSIGN_OR_RETURN(std::string_view close, Text(ops, 4));
  // size() counts bytes, so a delimiter is a single byte and the scan below can compare it with
  // tmpl[i].
  if (open.size() != 1) {
    return Fail(
        Err(ostrel::Format("start delimiter has to be exactly one character long but is %d long", open.size())));
  }
  if (close.size() != 1) {
    return Fail(Err(ostrel::Format("end delimiter has to be exactly one character long but is %d long", close.size())));
  }
  std::vector<std::pair<size_t, size_t>> sections;  // [start, end) including delimiters
  int level = 0;
  size_t start = 0;
  auto unbalanced = [&] { return Fail(Err("unbalanced braces in " + ostrel::Quote(tmpl))); };
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // Only the outermost pair makes a section, so {a{2}} yields the inner pattern a{2}. The
    // opening delimiter is tested first: if both are the same character, nothing ever closes and a
    // template containing it is unbalanced.
    if (tmpl[i] == open[0]) {
      if (level == 0) start = i;
      ++level;
    } else if (tmpl[i] == close[0]) {
      if (level == 0) return unbalanced();
      if (level == 1) sections.emplace_back(start, i + 1);
      --level;
    }
  }
  if (level != 0) return unbalanced();
  std::string pattern = "^";
  size_t prev = 0;
  for (auto [s, e] : sections) {
    pattern += RE2::QuoteMeta(re2::StringPiece(tmpl.data() + prev, s - prev));
    std::string_view inner = tmpl.substr(s + 1, e - s - 2);
    // Each section must compile by itself; otherwise inner text such as a)(b would become valid
    // once wrapped in the group's parentheses.
    OSTREL_RETURN_IF_ERROR(CompileRegex("^" + std::string(inner) + "$"));
    // The group confines an alternation to its section: x{a|b}y becomes ^x(a|b)y$.
    pattern += "(";
    pattern += inner;
    pattern += ")";
    prev = e;
  }
  pattern += RE2::QuoteMeta(re2::StringPiece(tmpl.data() + prev, tmpl.size() - prev));
  pattern += "$";
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<const RE2> re, ProcessRegex(pattern));
  return iter(ast::InternedTerm(RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)));
}

}  // namespace

// The process cache's entry count, for tests of its bound.
size_t RegexCacheSizeForTest() { return RegexCache().Size(); }

void RegisterRegexBuiltins() {
  RegisterBuiltinFunc("regex.is_valid", IsValid);
  RegisterBuiltinFunc("regex.match", Match);
  // A second name for the same function, with the same operand order.
  RegisterBuiltinFunc("re_match", Match);
  RegisterBuiltinFunc("regex.split", Split);
  RegisterBuiltinFunc("regex.template_match", TemplateMatch);
  RegisterBuiltinFunc("regex.find_n", FindN);
  RegisterBuiltinFunc("regex.find_all_string_submatch_n", FindAllSubmatch);
  RegisterBuiltinFunc("regex.replace", Replace);
}

}  // namespace pexo::topdown::builtins
