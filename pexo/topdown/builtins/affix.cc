// strings.any_prefix_match and strings.any_suffix_match: whether some string of operand 1 begins
// (ends) with some string of operand 2. Two strings are compared directly, one string is scanned
// against a list, two lists are matched by sort and binary search; a list operand 2 seen before (by
// hash) gets a compressed trie, built once and kept in a named inter-query value cache.
#include <algorithm>
#include <mutex>

#include "pexo/internal/prefixtrie/prefixtrie.h"
#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/cache/cache.h"

namespace pexo::topdown::builtins {
namespace {

// AnyAffixMatch does the work for both builtins and takes the cheapest route the operands allow.
// It first looks for a finished trie under the list itself, then for a marker under the list's
// hash. With neither, it scans or sorts and leaves a marker, so a later call with that list builds
// the trie. Suffix tests reuse the prefix machinery by reversing the strings. Without a value
// cache the same answers come from the scan or the sort alone.
struct Empty {};

// A value kind of its own for what the buckets hold, so no term of the policy passes for one.
class Foreign : public ast::Value {
 public:
  Foreign() : ast::Value(ast::ValueKind::kForeign) {}
  // Equality is identity: a bucket object equals only itself, and the address supplies the order
  // between different ones. Hash uses the same address, so the two agree.
  int Compare(const ast::Value& other) const override { return this == &other ? 0 : this < &other ? -1 : 1; }
  ostrel::Result<ast::ValuePtr> Find(ast::TermSpan path) const override {
    if (path.empty()) return Share();
    return ostrel::Unexpected(ast::ErrFindNotFound());
  }
  int64_t Hash() const override { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(this)); }
  bool IsGround() const override { return true; }
  // The length of the text that AppendText writes; the two have to change together.
  int64_t StringLength() const override { return 7; }
  ostrel::Status AppendText(std::string& buf) const override {
    buf += "<affix>";
    return ostrel::OkStatus();
  }
};

class TrieValue final : public Foreign {
 public:
  // Filled and compacted before the term enters the bucket, and only read afterwards. In the
  // suffix bucket the stored strings are reversed.
  internal::prefixtrie::Trie<Empty> trie;
};

// The marker of a list seen before; its guard makes concurrent finders build the trie once.
class SeenValue final : public Foreign {
 public:
  std::once_flag once;
};

// An empty y matches any x. The size test must come first, because x.size() - y.size() is unsigned
// and would wrap for a longer y. For x = "abc", y = "bc" and suffix set, the tail from index 1 is
// compared.
bool Match(std::string_view x, std::string_view y, bool suffix) {
  if (y.size() > x.size()) return false;
  return suffix ? x.substr(x.size() - y.size()) == y : x.substr(0, y.size()) == y;
}

bool AnyStartsWithAny(std::vector<std::string> a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  if (a.size() == 1 && b.size() == 1) return Match(a[0], b[0], false);
  std::sort(a.begin(), a.end());
  for (const std::string& y : b) {
    // Strings that begin with y sort directly from y onwards, so if one exists, the first element
    // not less than y is one. With a = {"ab", "abc", "b"} and y = "abc" the search lands on "abc";
    // with y = "ac" it lands on "b", which settles that nothing matches.
    auto it = std::lower_bound(a.begin(), a.end(), y);
    if (it != a.end() && Match(*it, y, false)) return true;
  }
  return false;
}

std::string Reversed(std::string_view s) { return internal::prefixtrie::Reverse(s); }

// Register-time names of the buckets.
struct Names {
  const char* trie;
  const char* seen;
};
// Prefix and suffix need separate buckets: the same list yields a trie of plain strings for one
// and of reversed strings for the other.
constexpr Names kPrefix{"any_prefix_match", "any_prefix_match_seen"};
constexpr Names kSuffix{"any_suffix_match", "any_suffix_match_seen"};

Status AnyAffixMatch(const BuiltinContext& bctx, Operands ops, BuiltinIter iter, const Names& names, bool suffix) {
  const ast::Value& av = *ops[0]->get();
  const auto* as = av.As<ast::StringValue>();
  std::vector<std::string_view> A;
  // From here on, a null `as` means operand 1 is a list whose strings are in A; otherwise A stays
  // empty until the sort path. Operand 1 is checked first, so its error wins when both operands
  // are bad.
  if (as == nullptr) {
    if (av.As<ast::Array>() == nullptr && av.As<ast::Set>() == nullptr) {
      return Fail(NewOperandTypeErr(1, av, {"string", "set", "array"}));
    }
    OSTREL_ASSIGN_OR_RETURN(A, StringSliceOperand(av, 1));
  }
  auto answer = [&](bool b) { return iter(ast::InternedTerm(b)); };
  const ast::Value& bv = *ops[1]->get();
  if (const auto* bs = bv.As<ast::StringValue>()) {
    if (as != nullptr) return answer(Match(as->text(), bs->text(), suffix));
    return answer(std::any_of(A.begin(), A.end(), [&](std::string_view x) { return Match(x, bs->text(), suffix); }));
  }
  if (bv.As<ast::Array>() == nullptr && bv.As<ast::Set>() == nullptr) {
    return Fail(NewOperandTypeErr(2, bv, {"string", "set", "array"}));
  }
  auto testTrie = [&](const internal::prefixtrie::Trie<Empty>& t) {
    auto one = [&](std::string_view s) { return suffix ? t.HasSuffixOf(s) : t.HasPrefixOf(s); };
    if (as != nullptr) return answer(one(as->text()));
    return answer(std::any_of(A.begin(), A.end(), one));
  };
  std::shared_ptr<cache::InterQueryValueCacheBucket> tries, seen;
  if (bctx.InterQueryBuiltinValueCache != nullptr) {
    tries = bctx.InterQueryBuiltinValueCache->GetCache(names.trie);
    seen = bctx.InterQueryBuiltinValueCache->GetCache(names.seen);
    // Both buckets are used or neither, so later code may test either pointer for both.
    if (!tries || !seen) tries = seen = nullptr;
  }
  TermPtr seenKey;
  const SeenValue* marker = nullptr;
  TermPtr markerTerm;
  if (tries) {
    if (auto hit = tries->Get(bv)) {
      if (const auto* t = dynamic_cast<const TrieValue*>((*hit)->get())) return testTrie(t->trie);
    }
    // Only the hash is kept for a list seen once, not the list. Two lists with equal hashes share
    // a marker, which can affect when a trie is built but not the answer, since tries are looked
    // up by the list itself.
    seenKey = ast::NumberTerm(std::to_string(bv.Hash()));
    if (auto hit = seen->Get(*seenKey->get())) {
      // Holding the term keeps the marker and its once_flag alive even if the bucket drops the
      // entry meanwhile.
      markerTerm = *hit;
      marker = dynamic_cast<const SeenValue*>(markerTerm->get());
    }
  }
  auto newMarker = [&] {
    if (seen) seen->Insert(seenKey, ast::NewTerm(ast::MakeRc<SeenValue>()));
  };
  // A single string against an unseen list needs no copies or sorting. The scan goes on after a
  // match, because a non-string element must still end in the operand error raised by
  // StringSliceOperand below.
  if (as != nullptr && marker == nullptr) {
    bool allStrings = true, found = false;
    auto visit = [&](const TermPtr& e) {
      const auto* s = e->get()->As<ast::StringValue>();
      if (s == nullptr) {
        allStrings = false;
        return;
      }
      if (!found && Match(as->text(), s->text(), suffix)) found = true;
    };
    if (const auto* arr = bv.As<ast::Array>()) {
      for (const TermPtr& e : arr->Elems()) visit(e);
    } else {
      for (const ast::SetMember& m : bv.As<ast::Set>()->Slice()) visit(m.term);
    }
    if (allStrings) {
      newMarker();
      return answer(found);
    }
  }
  OSTREL_ASSIGN_OR_RETURN(std::vector<std::string_view> B, StringSliceOperand(bv, 2));
  if (marker != nullptr) {
    // Concurrent callers holding the same marker wait here until the build is done. The const_cast
    // is needed because the term hands out const values; only the flag changes.
    std::call_once(const_cast<SeenValue*>(marker)->once, [&] {
      ast::Rc<TrieValue> t = ast::MakeRc<TrieValue>();
      // The reversed temporary lives to the end of the statement, so the view stays valid during
      // Insert.
      for (std::string_view x : B) t->trie.Insert(suffix ? std::string_view(Reversed(x)) : x);
      t->trie.Compact();
      tries->Insert(ops[1], ast::NewTerm(t));
    });
    // The trie can be absent although the flag has fired: it was evicted, or the marker was used
    // up by another list with the same hash. The sort path then answers, and newMarker offers an
    // unfired flag for a later build.
    if (auto hit = tries->Get(bv)) {
      if (const auto* t = dynamic_cast<const TrieValue*>((*hit)->get())) return testTrie(t->trie);
    }
  }
  newMarker();
  if (as != nullptr) A.push_back(as->text());
  std::vector<std::string> a, b;
  // Reversing both sides turns the suffix test into a prefix test: "abc" ends with "bc" exactly as
  // "cba" begins with "cb".
  for (std::string_view s : A) a.push_back(suffix ? Reversed(s) : std::string(s));
  for (std::string_view s : B) b.push_back(suffix ? Reversed(s) : std::string(s));
  return answer(AnyStartsWithAny(std::move(a), b));
}

Status AnyPrefixMatch(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  return AnyAffixMatch(bctx, ops, iter, kPrefix, false);
}
Status AnySuffixMatch(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  return AnyAffixMatch(bctx, ops, iter, kSuffix, true);
}

}  // namespace

void RegisterAffixBuiltins() {
  cache::RegisterDefaultInterQueryBuiltinValueCacheConfig(kPrefix.trie, {10, std::nullopt});
  cache::RegisterDefaultInterQueryBuiltinValueCacheConfig(kPrefix.seen, {1000, std::nullopt});
  cache::RegisterDefaultInterQueryBuiltinValueCacheConfig(kSuffix.trie, {10, std::nullopt});
  cache::RegisterDefaultInterQueryBuiltinValueCacheConfig(kSuffix.seen, {1000, std::nullopt});
  RegisterBuiltinFunc("strings.any_prefix_match", AnyPrefixMatch);
  RegisterBuiltinFunc("strings.any_suffix_match", AnySuffixMatch);
}

}  // namespace pexo::topdown::builtins
