// Globs with separator characters, compiled to linear-time regular expressions and cached like
// them; glob.quote_meta; and regex.globs_match, the test whether two patterns of a small dialect
// (literals, ".", classes, "*" and "+" repetition, "\" escapes) can match one common string.
#include <re2/re2.h>

#include <set>
#include <unordered_map>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "internal/core/utf8.h"
#include "pexo/metrics/metrics.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/cache/cache.h"

namespace pexo::topdown::builtins {
namespace {

ostrel::Error Err(std::string text) { return ostrel::Error(std::move(text)); }

// The code points of a text (an invalid byte reads as U+FFFD).
std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = ostrel::DecodeRune(s, i);
    out += r < 0 ? char32_t(0xFFFD) : static_cast<char32_t>(r);
    i += n;
  }
  return out;
}

std::string Utf8(char32_t r) {
  std::string s;
  ostrel::AppendRune(s, r);
  return s;
}

// A character for a regular-expression class, escaped.
std::string ClassChar(char32_t r) {
  // The r < 0x80 test comes first because isalnum is undefined for values outside unsigned char.
  // ASCII punctuation becomes a hex escape, so "-" turns into \x{2d} and "]" into \x{5d}, and
  // neither can form a range or close the class.
  if (r < 0x80 && !std::isalnum(static_cast<int>(r))) return "\\x{" + ostrel::Format("%x", unsigned(r)) + "}";
  return Utf8(r);
}

// Translates a glob to an anchored regular expression over the separators.
class GlobCompiler {
 public:
  GlobCompiler(std::u32string p, const std::u32string& seps) : p_(std::move(p)) {
    // one_ is what "?" matches and what "*" repeats. Without separators it is any character; with
    // "." and "/" it is [^\x{2e}\x{2f}].
    if (seps.empty()) {
      one_ = ".";
    } else {
      one_ = "[^";
      for (char32_t s : seps) one_ += ClassChar(s);
      one_ += "]";
    }
    seps_ = seps;
  }

  ostrel::Result<std::string> Compile() {
    // The (?s) flag lets "." match a newline too; without it "**", and "*" in a glob without
    // separators, would stop at line ends.
    std::string out = "(?s)^(?:";
    OSTREL_RETURN_IF_ERROR(Seq(out, 0));
    if (i_ < p_.size()) return ostrel::Unexpected(Syntax("unexpected '" + Utf8(p_[i_]) + "'").error());
    out += ")$";
    return out;
  }

 private:
  ostrel::Status Syntax(const std::string& why) const {
    // The reported position counts code points from 0, not bytes, because i_ indexes the decoded
    // pattern.
    return ostrel::Unexpected(Err(ostrel::Format("glob: syntax error at %d: %s", i_, why)));
  }

  // A sequence up to the end, or inside braces up to "," or "}".
  ostrel::Status Seq(std::string& out, int depth) {
    while (i_ < p_.size()) {
      char32_t c = p_[i_];
      // The ending character is left unread so that Alternatives can tell a further branch from
      // the end of the group. At depth 0 both characters fall through to the default case, so
      // "a,b}" matches itself.
      if (depth > 0 && (c == ',' || c == '}')) return ostrel::OkStatus();
      switch (c) {
        case '*':
          // A double star crosses separators and a single one does not: with "." as the separator,
          // "a*" matches "ab" but not "a.b", while "a**" matches both.
          if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') {
            out += ".*";
            i_ += 2;
          } else {
            out += one_ + "*";
            ++i_;
          }
          break;
        case '?':
          out += one_;
          ++i_;
          break;
        case '[':
          OSTREL_RETURN_IF_ERROR(Class(out));
          break;
        case '{':
          OSTREL_RETURN_IF_ERROR(Alternatives(out, depth));
          break;
        case '\\':
          if (i_ + 1 >= p_.size()) return Syntax("unexpected end of input after '\\'");
          out += RE2::QuoteMeta(Utf8(p_[i_ + 1]));
          i_ += 2;
          break;
        default:
          out += RE2::QuoteMeta(Utf8(c));
          ++i_;
      }
    }
    return ostrel::OkStatus();
  }

  // Reads from "[" to just past "]" and appends the translated class. The first unescaped "]"
  // closes it, so "[]" is reported as empty, and "[a-c_]" gives [a-c\x{5f}].
  ostrel::Status Class(std::string& out) {
    size_t open = i_++;
    bool neg = i_ < p_.size() && p_[i_] == '!';
    if (neg) ++i_;
    std::string body;
    size_t items = 0;
    while (i_ < p_.size() && p_[i_] != ']') {
      char32_t lo = p_[i_];
      if (lo == '\\' && i_ + 1 < p_.size()) lo = p_[++i_];
      ++i_;
      // A "-" makes a range only when something other than "]" follows it; in "[a-]" it is an
      // ordinary member, added by the next round of the loop.
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        char32_t hi = p_[i_ + 1];
        // In "[a-\z]" i_ stands on "-"; the increment moves it to the backslash, the character
        // after that is the upper end, and the step of two below then lands behind "z".
        if (hi == '\\' && i_ + 2 < p_.size()) hi = p_[++i_ + 1];
        i_ += 2;
        if (hi < lo) return Syntax("invalid character range");
        body += ClassChar(lo) + "-" + ClassChar(hi);
      } else {
        body += ClassChar(lo);
      }
      ++items;
    }
    if (i_ >= p_.size()) {
      // Going back to the opening bracket makes the message point at it instead of at the end of
      // the pattern.
      i_ = open;
      return Syntax("unclosed character class");
    }
    if (items == 0) return Syntax("empty character class");
    ++i_;
    if (neg) {
      out += "[^" + body;
      // A negated class must not match a separator either, so the separators join the excluded
      // characters: "[!a]" with "." becomes [^a\x{2e}].
      for (char32_t s : seps_) out += ClassChar(s);
      out += "]";
    } else {
      out += "[" + body + "]";
    }
    return ostrel::OkStatus();
  }

  ostrel::Status Alternatives(std::string& out, int depth) {
    // Seq and Alternatives call each other once per open brace, so this bounds the call stack. The
    // failure is a bound error, not a syntax error.
    if (depth >= 100) {
      return ostrel::Unexpected(NewBoundErr(ostrel::Format("glob: alternatives nested too deeply at %d", i_)));
    }
    size_t open = i_++;
    out += "(?:";
    while (true) {
      OSTREL_RETURN_IF_ERROR(Seq(out, depth + 1));
      if (i_ >= p_.size()) {
        i_ = open;
        return Syntax("unclosed '{'");
      }
      // Seq stopped at "," or "}", and either one is consumed here. "{a,b}" gives (?:a|b), and an
      // empty branch is allowed, so "{a,}" gives (?:a|).
      if (p_[i_++] == '}') break;
      out += "|";
    }
    out += ")";
    return ostrel::OkStatus();
  }

  std::u32string p_;
  std::u32string seps_;
  std::string one_;
  size_t i_ = 0;
};

// The process-wide store that GlobMatch falls back on when the context has no inter-query value
// cache. Entries are shared pointers, so an expression evicted during a match stays alive until
// that match ends.
class GlobCache {
 public:
  std::shared_ptr<const RE2> Get(const std::string& key) {
    ostrel::SharedLock lock(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  void Put(const std::string& key, std::shared_ptr<const RE2> v) {
    ostrel::MutexLock lock(mu_);
    // Keeps at most 100 entries: at 100 one is erased before the insertion. The victim is
    // whichever entry the hash map yields first, not the oldest or least used.
    if (m_.size() > 99) m_.erase(m_.begin());
    m_[key] = std::move(v);
  }

 private:
  ostrel::SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> m_;
};

GlobCache& Globs() {
  // The cache is allocated once and never deleted, so no destructor runs for it at process exit.
  static GlobCache* c = new GlobCache;
  return *c;
}

// A compiled glob in the shared value store.
class CompiledGlob final : public ast::Value {
 public:
  explicit CompiledGlob(std::shared_ptr<const RE2> re) : ast::Value(ast::ValueKind::kForeign), re_(std::move(re)) {}
  const std::shared_ptr<const RE2>& re() const { return re_; }
  // Identity is the address: two globs compiled from the same pattern are different values, and
  // Hash follows the same rule. The order between two of them means nothing beyond the running
  // process.
  int Compare(const ast::Value& other) const override { return this == &other ? 0 : this < &other ? -1 : 1; }
  ostrel::Result<ast::ValuePtr> Find(ast::TermSpan path) const override {
    if (path.empty()) return Share();
    return ostrel::Unexpected(ast::ErrFindNotFound());
  }
  int64_t Hash() const override { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(this)); }
  bool IsGround() const override { return true; }
  // The length of "<glob>", which AppendText writes; the two must change together.
  int64_t StringLength() const override { return 6; }
  ostrel::Status AppendText(std::string& buf) const override {
    buf += "<glob>";
    return ostrel::OkStatus();
  }
  std::string_view ForeignTypeName() const override { return "glob"; }

 private:
  std::shared_ptr<const RE2> re_;
};

ostrel::Result<std::shared_ptr<const RE2>> CompileGlob(std::string_view pattern, const std::u32string& seps) {
  OSTREL_ASSIGN_OR_RETURN(std::string rx, GlobCompiler(Runes(pattern), seps).Compile());
  RE2::Options o;
  // RE2 would otherwise log a rejected expression itself; here the failure is returned as an error
  // instead.
  o.set_log_errors(false);
  auto re = std::make_shared<const RE2>(rx, o);
  if (!re->ok()) return ostrel::Unexpected(Err("glob: syntax error at 0: " + re->error()));
  return re;
}

Status GlobMatch(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view pattern, StringOperand(*ops[0]->get(), 1));
  const ast::Value& sepv = *ops[1]->get();
  std::u32string seps;
  // An array lists the separators and an empty array stands for ".", while null means no
  // separators at all, so "*" then matches across dots as well.
  if (const auto* a = sepv.As<ast::Array>()) {
    OSTREL_ASSIGN_OR_RETURN(std::vector<std::string_view> runes, RuneSliceOperand(sepv, 2));
    for (std::string_view r : runes) {
      for (char32_t c : Runes(r)) seps.push_back(c);
    }
    if (a->Len() == 0) seps.push_back(U'.');
  } else if (sepv.As<ast::Null>() == nullptr) {
    return Fail(NewOperandTypeErr(2, sepv, {"array", "null"}));
  }
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(*ops[2]->get(), 3));
  std::string key(pattern);
  key += '-';
  for (char32_t s : seps) ostrel::AppendRune(key, s);
  std::shared_ptr<const RE2> re;
  if (bctx.InterQueryBuiltinValueCache != nullptr) {
    TermPtr k = ast::StringTerm(key);
    auto hit = bctx.InterQueryBuiltinValueCache->Get(*k->get());
    // The shared cache may hold a value of another type under this key. The cast then yields null,
    // the glob is compiled for this call, and the stored value is left in place since only a true
    // miss inserts.
    const auto* g = hit ? dynamic_cast<const CompiledGlob*>((*hit)->get()) : nullptr;
    if (g != nullptr) {
      if (bctx.Metrics != nullptr) bctx.Metrics->Counter("lirra_builtin_glob_interquery_value_cache_hits")->Incr();
      re = g->re();
    } else {
      OSTREL_ASSIGN_OR_RETURN(re, CompileGlob(pattern, seps));
      if (!hit) bctx.InterQueryBuiltinValueCache->Insert(k, ast::NewTerm(ast::MakeRc<CompiledGlob>(re)));
    }
  } else if (!(re = Globs().Get(key))) {
    OSTREL_ASSIGN_OR_RETURN(re, CompileGlob(pattern, seps));
    Globs().Put(key, re);
  }
  return iter(ast::InternedTerm(RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re)));
}

Status QuoteMeta(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // These are ASCII characters, which never occur inside a multi-byte UTF-8 sequence, so going
    // byte by byte is enough. A comma needs no escape, because with "{" escaped it is never read
    // inside a group.
    if (c == '*' || c == '?' || c == '\\' || c == '[' || c == ']' || c == '{' || c == '}') out += '\\';
    out += c;
  }
  // When nothing was escaped the operand itself is passed on, so no new term is made.
  if (out == s) return iter(ops[0]);
  return iter(ast::InternedTerm(std::string_view(out)));
}

// The dialect of regex.globs_match: each item is a set of code-point ranges, repeated once, zero or
// more times ("*") or one or more times ("+").
struct Item {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool star = false;
};

ostrel::Result<std::vector<Item>> ParseDialect(std::string_view input) {
  std::u32string p = Runes(input);
  auto fail = [&](size_t at, const char* why) {
    return ostrel::Unexpected(Err(ostrel::Format("input %s: %s at position %d", ostrel::Quote(input), why, at)));
  };
  std::vector<Item> out;
  // True only right after a complete item, so "*a" and "a**" are both rejected.
  bool canRepeat = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char32_t c = p[i];
    if (c == '*' || c == '+') {
      if (!canRepeat) return fail(i, "repetition without an item");
      if (c == '*') {
        out.back().star = true;
      } else {
        // A copy is needed because the push below may reallocate the vector that holds the
        // original. "a+" ends up as a followed by a starred a.
        Item again = out.back();
        again.star = true;
        out.push_back(again);
      }
      canRepeat = false;
      continue;
    }
    Item it;
    if (c == '.') {
      it.ranges.push_back({0, 0x10FFFF});
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return fail(i, "trailing backslash");
      ++i;
      it.ranges.push_back({p[i], p[i]});
    } else if (c == ']') {
      return fail(i, "']' without '['");
    } else if (c == '[') {
      size_t open = i++;
      while (i < p.size() && p[i] != ']') {
        char32_t lo = p[i];
        if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
        char32_t hi = lo;
        // For "[a-z]" i stands on "a": hi becomes "z", i moves onto it, and the increment below
        // reaches "]". In "[a-]" the test fails and "-" is read as a member of its own.
        if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
          hi = p[i + 2];
          i += 2;
        }
        if (hi < lo) return fail(i, "invalid range");
        it.ranges.push_back({lo, hi});
        ++i;
      }
      if (i >= p.size()) return fail(open, "'[' without ']'");
    } else {
      it.ranges.push_back({c, c});
    }
    out.push_back(std::move(it));
    canRepeat = true;
  }
  return out;
}

bool Overlap(const Item& a, const Item& b) {
  for (auto [alo, ahi] : a.ranges) {
    for (auto [blo, bhi] : b.ranges) {
      // Both ends are inclusive: a-f and d-k overlap because a <= k and d <= f. An item without
      // ranges, from "[]", overlaps nothing.
      if (alo <= bhi && blo <= ahi) return true;
    }
  }
  return false;
}

// The most pairs of positions one comparison visits; long patterns full of repetitions could
// otherwise take time and memory in the product of their lengths.
constexpr size_t kMaxIntersectStates = 4'000'000;

// Whether some string is accepted by both item sequences: a search over pairs of positions.
ostrel::Result<bool> Intersect(const std::vector<Item>& a, const std::vector<Item>& b) {
  std::set<std::pair<size_t, size_t>> seen;
  std::vector<std::pair<size_t, size_t>> work{{0, 0}};
  while (!work.empty()) {
    auto [i, j] = work.back();
    work.pop_back();
    // Two overlapping starred items push their own pair again, so without this check the search
    // would not end.
    if (!seen.insert({i, j}).second) continue;
    if (seen.size() > kMaxIntersectStates) return ostrel::Unexpected(NewBoundErr("patterns too large to compare"));
    if (i == a.size() && j == b.size()) return true;
    // A starred item may match nothing, so it can be skipped on its own side without consuming a
    // character.
    if (i < a.size() && a[i].star) work.push_back({i + 1, j});
    if (j < b.size() && b[j].star) work.push_back({i, j + 1});
    if (i < a.size() && j < b.size() && Overlap(a[i], b[j])) {
      // One common character is consumed on both sides. A starred item stays current and may take
      // more; a plain one is used up.
      work.push_back({a[i].star ? i : i + 1, b[j].star ? j : j + 1});
    }
  }
  return false;
}

Status GlobsMatch(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view p1, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view p2, StringOperand(*ops[1]->get(), 2));
  OSTREL_ASSIGN_OR_RETURN(std::vector<Item> a, ParseDialect(p1));
  OSTREL_ASSIGN_OR_RETURN(std::vector<Item> b, ParseDialect(p2));
  OSTREL_ASSIGN_OR_RETURN(bool both, Intersect(a, b));
  return iter(ast::InternedTerm(both));
}

}  // namespace

void RegisterGlobBuiltins() {
  RegisterBuiltinFunc("regex.globs_match", GlobsMatch);
  RegisterBuiltinFunc("glob.match", GlobMatch);
  RegisterBuiltinFunc("glob.quote_meta", QuoteMeta);
}

}  // namespace pexo::topdown::builtins
