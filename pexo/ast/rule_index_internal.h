#pragma once
// The records behind the rule index (rule_index.h): the tests found in rule bodies, the reference
// table and extraction state of one build, the discrimination trie that stores rules by those
// tests, the traversal record of one lookup, and the index itself. Only the rule index and its
// tests include this header.
//
// A built index and its trie are read-only and may be read by any number of threads at once; the
// extraction state lives for one Build on the building thread; a traversal record belongs to one
// lookup at a time.
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/rule_index.h"
#include "pexo/ast/term.h"
#include "pexo/internal/prefixtrie/prefixtrie.h"
#include "pexo/util/hasher_map.h"

namespace pexo::ast::detail {

// The number of a tested reference in the reference table of one build.
using refID = int32_t;

// The kind of an affix test.
using affix = uint8_t;
inline constexpr affix kNoAffix = 0;
inline constexpr affix kPrefix = 1;
inline constexpr affix kSuffix = 2;

// How a reference is tested across the rules: 0 one value per rule, 1 several values in some rule,
// 2 several values of which at least one is an affix test. Only ever grows.
using alternation = uint8_t;

// The value of a test that only requires its reference to be defined: the variable "__any__".
const ValuePtr& AnyMarker();

// A transformation applied to the value found at a reference before it is matched. Two mappers with
// equal keys perform the same transformation. Shared, never changed.
struct valueMapper {
  std::string Key;
  std::function<ValuePtr(const ValuePtr&)> MapValue;
};
using valueMapperPtr = std::shared_ptr<const valueMapper>;

// One test of a rule body. Shared by pointer and never changed once made.
struct refindex {
  // A constant to compare with, or a variable (a definedness test).
  ValuePtr Value;
  valueMapperPtr Mapper;
  refID ref = 0;
  affix Affix = kNoAffix;
  // Value must be a member of the collection at the reference (otherwise equality or affix).
  bool Member = false;

  bool isVar() const { return Value->kind() == ValueKind::kVar; }
};
using refindexPtr = std::shared_ptr<const refindex>;
using refindexList = std::vector<refindexPtr>;
// One way to satisfy an and/or operand, and a list of ways of which one must hold.
using alternative = refindexList;
using alternativeGroup = std::vector<alternative>;

// Numbers the tested references of one build: ids are dense, from 0, in order of first interning,
// and never change. References are compared one by one while the table holds at most 8 of them; the
// ninth builds a hash map.
struct refTable {
  std::vector<Rc<Ref>> refs;
  std::unique_ptr<util::HasherMap<Rc<Ref>, refID>> ids;

  refID intern(const Rc<Ref>& r);
};

// The key named by reference `key` must exist in the base-data collection `collection`.
struct membership {
  Rc<Ref> key;
  Rc<Ref> collection;
};

struct refStat {
  int32_t count = 0;
  alternation alternated = 0;
};

// The variables an equality bound to a constant while one rule body is read.
using Bindings = std::unordered_map<std::string, ValuePtr>;

// The value bound to the variable, or nullptr.
inline const ValuePtr* BindingOf(const Bindings& b, std::string_view name) {
  if (b.empty()) return nullptr;
  auto it = b.find(std::string(name));
  return it == b.end() ? nullptr : &it->second;
}

// The extraction state of one index build (and, nested, of one and/or operand).
struct refindices {
  // Keeps isVirtual; the index that owns it outlives the build.
  const VirtualDocTest* isVirtual = nullptr;
  std::unordered_map<const Rule*, refindexList> byRule;
  std::unordered_map<const Rule*, std::vector<alternativeGroup>> alternativesByRule;
  // The tests of the enclosing bodies while an and/or operand is read; only resolve variables.
  refindexList outer;
  std::shared_ptr<refTable> table;
  std::unordered_map<const Rule*, std::vector<membership>> membershipsByRule;
  std::vector<refStat> stats;
  std::vector<refID> sorted;
  // How many and/or operands enclose the one being read (0 at top level).
  int depth = 0;

  // Records the tests of one body expression.
  void Update(const Rule& rule, const ExprPtr& expr, Bindings& bindings);

  // Reference order and split (rule_index_alternatives.cc).
  const std::vector<refID>& Sorted();
  void partition(const std::vector<refID>& sorted, std::vector<refID>& indexed, std::vector<refID>& existence) const;
  // The rule's conjunctions: its own tests followed by one alternative of each group; at most 32.
  std::vector<refindexList> paths(const Rule& rule) const;

  // Used by the steps of Update (rule_index_refs.cc, rule_index_glob.cc,
  // rule_index_alternatives.cc).
  refStat& stat(refID id);
  void insert(const Rule& rule, refindexPtr t);
  Rc<Ref> resolveVarToRef(const Rule& rule, std::string_view name) const;
  Rc<Ref> resolveRefHead(const Rule& rule, const Rc<Ref>& ref) const;
  Rc<Ref> resolveAndValidateRef(const Rule& rule, const TermPtr& term) const;
  bool isValidIndexRef(const Ref& ref) const;
  void updateEq(const Rule& rule, const TermPtr& a, const TermPtr& b, Bindings& bindings);
  bool eqOperandsToRefAndValue(const Rule& rule, const TermPtr& x, const TermPtr& y, Bindings& bindings);
  bool updateEqWildcardRef(const Rule& rule, const TermPtr& a, const TermPtr& b, const Bindings& bindings);
  bool tryIndexWildcardRef(const Rule& rule, const TermPtr& x, const TermPtr& y, const Bindings& bindings);
  void updateMember(const Rule& rule, const TermPtr& elem, const TermPtr& coll, const Bindings& bindings);
  void updateMemberValueInRef(const Rule& rule, const TermPtr& elem, const TermPtr& coll, const Bindings& bindings);
  void updateMemberRefInValue(const Rule& rule, const Rc<Ref>& r, const TermPtr& coll, const Bindings& bindings);
  void insertMembers(const Rule& rule, const Rc<Ref>& r, const std::vector<ValuePtr>& values);
  bool updateCollectionKey(const Rule& rule, const Rc<Ref>& ref);
  Rc<Ref> keyRefOf(const Rule& rule, const TermPtr& k) const;
  void recordMembership(const Rule& rule, const Rc<Ref>& key, const Rc<Ref>& collection);
  void updateGlobMatch(const Rule& rule, const std::vector<TermPtr>& call);
  void updateAffix(const Rule& rule, const std::vector<TermPtr>& call, const Bindings& bindings, affix kind);
  void updateAnyAffixMatch(const Rule& rule, const std::vector<TermPtr>& call, const Bindings& bindings, affix kind);
  void insertAffixes(const Rule& rule, const Rc<Ref>& r, const std::vector<ValuePtr>& strings, affix kind);
  void updateLogicalAnd(const Rule& rule, const LogicalAnd& node, const Bindings& bindings);
  void updateLogicalOr(const Rule& rule, const LogicalOr& node, const Bindings& bindings);
  std::vector<alternative> operandAlternatives(const Rule& rule, const Body& operand, const Bindings& bindings);
  void require(const Rule& rule, const std::vector<alternative>& alts);
};

// A new extraction state with an empty reference table.
refindices newrefindices(const VirtualDocTest* is_virtual);
// True when the rule must not be indexed: its body calls internal.print or internal.test_case at
// top level or anywhere inside a not, and, every or or expression.
bool bodySkipsIndexing(const Body& body);
// The expression (or term) with bound variables substituted into its references; the same one when
// nothing was substituted.
ExprPtr plugRefs(const ExprPtr& expr, const Bindings& bindings);
TermPtr plugRef(const TermPtr& term, const Bindings& bindings);
// The value to store for an equality with `v`, or nullptr when v cannot be indexed.
ValuePtr indexValue(const ValuePtr& v);

// Glob and affix helpers (rule_index_glob.cc).
bool globDelimiterToString(const TermPtr& delimiters, std::string& out);
TermPtr globPatternToArray(const TermPtr& pattern, std::string_view delimiters);
std::vector<std::string_view> splitStringEscaped(std::string_view s, std::string_view delimiters);
std::vector<std::string_view> splitString(std::string_view s, std::string_view delimiters);
Rc<Array> stringSliceToArray(const std::vector<std::string_view>& parts);
bool groundStrings(const ValuePtr& v, std::vector<ValuePtr>& out);
refindexList oneAffixEnd(const refindexList& tests);
valueMapperPtr newGlobMapper(std::string delimiters);

// The trie.

struct trieNode;
struct levelDetail;
struct arrayTrie;

// The children of a trie level by value: values equal as policy values (ValueEqual, Hash) are one
// key. The entries lie in one vector in insertion order; a few are found by comparing their hashes
// in turn, more through a table of entry numbers. Most levels of a large rule set hold one child, so
// the small form matters: one block of entries and no table.
template <class V>
class ValueMap {
 public:
  // The value stored under an equal key, or nullptr; valid until the next Put.
  const V* Get(const ValuePtr& key) const {
    const int i = find(key->Hash(), *key);
    return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].value;
  }
  V* Get(const ValuePtr& key) { return const_cast<V*>(static_cast<const ValueMap&>(*this).Get(key)); }
  // Replaces the value of an equal key (keeping the stored key), or adds an entry.
  void Put(ValuePtr key, V value);
  int64_t Len() const { return static_cast<int64_t>(entries_.size()); }
  // Calls fn(key, value) for every entry, in insertion order, until it returns true; returns whether
  // it stopped.
  template <class Fn>
  bool Iter(Fn&& fn) const {
    for (const Entry& e : entries_) {
      if (fn(e.key, e.value)) return true;
    }
    return false;
  }
  // All keys, in Iter's order.
  std::vector<ValuePtr> Keys() const {
    std::vector<ValuePtr> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.key);
    return out;
  }
  // Gives back the spare room of the entry vector once no more entries come.
  void ShrinkToFit() { entries_.shrink_to_fit(); }

 private:
  struct Entry {
    ValuePtr key;
    V value;
    int64_t hash;
  };
  // Up to this many entries are found without a table.
  static constexpr size_t kLinear = 8;

  int find(int64_t h, const Value& key) const;
  void rebuild(size_t slots);
  // The first slot to probe for a hash: its high bits after a multiplicative mix, so that hashes
  // differing only in their high bits spread too.
  size_t home(int64_t h) const { return static_cast<size_t>((static_cast<uint64_t>(h) * kMix) >> shift_); }
  static constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;

  size_t slotCount() const { return slots_ ? size_t{1} << (64 - shift_) : 0; }

  std::vector<Entry> entries_;
  // Entry number + 1 per slot (0: empty); a power of two at least twice the entries, or none.
  std::unique_ptr<uint32_t[]> slots_;
  // 64 minus the bits of a slot number.
  uint8_t shift_ = 64;
};

using NodeMap = ValueMap<std::unique_ptr<trieNode>>;
using NodeListMap = ValueMap<std::vector<trieNode*>>;
using ArrayMap = ValueMap<std::unique_ptr<arrayTrie>>;
using AffixTrie = ::pexo::internal::prefixtrie::Trie<trieNode>;

std::unique_ptr<NodeMap> newScalarChildren();
std::unique_ptr<NodeListMap> newNodesByValue();
std::unique_ptr<ArrayMap> newArrayChildren();

// The numbers of the rules stored at a trie node, in insertion order. Most nodes store one or two
// rules, which are kept in place; more go to one block of their own.
class ruleNumbers {
 public:
  ruleNumbers() = default;
  ruleNumbers(const ruleNumbers&) = delete;
  ruleNumbers& operator=(const ruleNumbers&) = delete;
  ~ruleNumbers() {
    if (cap_ > kInline) delete[] heap_;
  }

  void push_back(int32_t n);
  const int32_t* begin() const { return cap_ > kInline ? heap_ : inline_; }
  const int32_t* end() const { return begin() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Gives back the spare room once no more rules come.
  void shrink_to_fit();

 private:
  static constexpr uint32_t kInline = 2;
  void resize_block(uint32_t cap);

  union {
    int32_t inline_[kInline] = {0, 0};
    int32_t* heap_;
  };
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
};

struct trieNode {
  trieNode() = default;
  trieNode(const trieNode&) = delete;
  trieNode& operator=(const trieNode&) = delete;
  // Takes the levels below apart without recursion, so deep tries cannot exhaust the stack.
  ~trieNode();

  std::unique_ptr<levelDetail> next;
  ruleNumbers rules;
  // The head value of the first complete-document rule stored here.
  TermPtr value;
  // Two rules stored here carry head values that differ.
  bool multiple = false;

  // Insertion: each makes `next` test `ref` and returns the child to continue from.
  trieNode* Insert(const Rc<Ref>& ref, const ValuePtr& value, const valueMapperPtr& mapper);
  trieNode* InsertMember(const Rc<Ref>& ref, const ValuePtr& value);
  trieNode* InsertPrefix(const Rc<Ref>& ref, const ValuePtr& value);
  trieNode* InsertSuffix(const Rc<Ref>& ref, const ValuePtr& value);
  trieNode* insertAlternatives(const Rc<Ref>& ref, const refindexList& entries);
  // Stores a rule at this node.
  void append(int32_t rule_number, const Rule& rule);

  // The indented dump of the trie from this node (rule_index_dump.cc).
  std::string String() const;

 private:
  levelDetail& level(const Rc<Ref>& ref);
};

struct alternativeChildren {
  std::unique_ptr<NodeListMap> values;
  std::unique_ptr<NodeListMap> members;
  // Every alternative node of the level, in creation order; owns them.
  std::vector<std::unique_ptr<trieNode>> converged;
};

// The parts of a level that only some rule sets use: array patterns, memberships, value mappers,
// affixes and alternatives. Most levels of a large rule set test one reference for scalar values,
// so these sit in a record of their own, made by the first insertion that needs one of them.
struct levelRare {
  std::unique_ptr<arrayTrie> array;
  std::unique_ptr<NodeMap> members;
  std::vector<valueMapperPtr> mappers;
  std::unique_ptr<AffixTrie> prefixes;
  // Keys stored byte-reversed.
  std::unique_ptr<AffixTrie> suffixes;
  std::unique_ptr<alternativeChildren> alternatives;
};

struct levelDetail {
  Rc<Ref> ref;
  std::unique_ptr<trieNode> any;
  std::unique_ptr<trieNode> undefined;
  // In the level itself: nearly every level has scalar children.
  NodeMap scalars;
  std::unique_ptr<levelRare> rare;

  levelRare& more() {
    if (!rare) rare = std::make_unique<levelRare>();
    return *rare;
  }
  void addMapper(const valueMapperPtr& m);
  trieNode* insertValue(const ValuePtr& value);
  AffixTrie& affixTrie(affix kind);
};

struct arrayTrie {
  std::unique_ptr<arrayTrie> any;
  std::unique_ptr<ArrayMap> scalars;
  std::unique_ptr<trieNode> end;

  trieNode* insert(const Array& arr);
};

// Hands every test to the trie operation for its kind.
trieNode* insertInto(const refindex& t, trieNode& node, const Rc<Ref>& ref);

// The state of one lookup or full walk.
struct trieTraversalResult {
  // Rule r is bit r mod 64 of word r div 64.
  std::vector<uint64_t> hits;
  // The indexes of the non-zero words of hits, each once, in the order they became non-zero.
  std::vector<int32_t> touched;
  // The head value term shared by all nodes visited so far; borrowed from the rules, which outlive
  // every lookup (not counted, so that lookups on many threads share no counter).
  const Term* exist = nullptr;
  bool multiple = false;

  // Grows hits to at least `words` zero words; never shrinks it.
  void grow(size_t words);
  void Add(const trieNode& node);
  // Back to the all-zero state, clearing only the touched words.
  void reset();

  // One pending step of a traversal: a node to add and descend from, or an array trie to match
  // against the elements of `value` from `pos` on (or, unknown, to take whole).
  struct Task {
    enum Kind : uint8_t { kNode, kArray, kUnknownArray };
    Kind kind = kNode;
    uint32_t pos = 0;
    const trieNode* node = nullptr;
    const arrayTrie* arr = nullptr;
    ValuePtr value;
  };
  // Scratch space of the traversal, kept with the record so that reuse does not allocate.
  std::vector<Task> tasks;
};

// Adds every node of the trie below `root` that the data the resolver sees can reach. The first
// resolver error other than the unknown-value error ends the traversal and is returned.
[[nodiscard]] ostrel::Status Traverse(const trieNode& root, ValueResolver& resolver, trieTraversalResult& result);
// Calls visit on every node of the trie below and including `root`, in no fixed order.
void ForEachNode(const trieNode& root, const std::function<void(const trieNode&)>& visit);
// Trims spare capacity in the trie below `root`.
void Compact(trieNode& root);

// The index.

class baseDocEqIndex final : public RuleIndex {
 public:
  explicit baseDocEqIndex(VirtualDocTest is_virtual);

  [[nodiscard]] ostrel::Result<IndexResult> AllRules(ValueResolver& resolver) const override;
  bool Build(const std::vector<const Rule*>& rules) override;
  [[nodiscard]] ostrel::Result<IndexResult> Lookup(ValueResolver& resolver) const override;
  [[nodiscard]] ostrel::Status LookupInto(ValueResolver& resolver, IndexResult& out) const override;
  const IndexResult* Fixed() const override { return fixed.get(); }

  // Consulted by Build alone, and given up when it returns: an index lives as long as its rules, and a
  // large policy has one per rule set.
  std::unique_ptr<const VirtualDocTest> isVirtual;
  // Written by Build, read-only afterwards.
  trieNode root;
  const Rule* defaultRule = nullptr;
  RuleKind kind = RuleKind::SingleValueRules;
  bool onlyGroundRefs = true;
  bool mayEarlyExit = false;
  std::vector<const Rule*> rules;
  // The else chain of each rule (the number of its top-level rule); empty when no rule has an else
  // chain, every rule then being a chain of its own.
  std::vector<int32_t> groups;

  // The checks a lookup makes apart from the trie. Most rule sets need none, so they sit in a record
  // of their own, made only for a set that does.
  struct sideChecks {
    std::unordered_map<int32_t, std::vector<int32_t>> required;
    std::vector<Rc<Ref>> requiredRefs;
    std::unordered_map<int32_t, std::vector<membership>> memberships;
    // When the trie tests nothing and no rule has memberships but some need references defined: the
    // rule numbers stored at the root, ascending, which a lookup only filters by those references.
    std::optional<std::vector<int32_t>> rootOnly;
  };
  std::unique_ptr<sideChecks> side;
  sideChecks& sideRecord() {
    if (!side) side = std::make_unique<sideChecks>();
    return *side;
  }
  bool hasRequired() const { return side && !side->required.empty(); }
  bool hasMemberships() const { return side && !side->memberships.empty(); }

  // The answer of every lookup when the trie tests nothing and no rule needs a reference defined or a
  // membership held. Apart from the index, since most indices have none and a rule set may have
  // an index per rule.
  std::unique_ptr<const IndexResult> fixed;

 private:
  struct resolveCache;
  struct gathering;
  // Takes rule n into the result unless a reference it needs is undefined or a membership fails.
  [[nodiscard]] ostrel::Status take(size_t n, ValueResolver* resolver, gathering& g, IndexResult& result) const;
  void insertPath(const refTable& table, const std::vector<refID>& indexed, const refindexList& path,
                  int32_t rule_number, const Rule& rule);
  void require(const refTable& table, int32_t rule_number, const std::vector<refID>& existence,
               const std::vector<refindexList>& paths);
  [[nodiscard]] ostrel::Status gather(trieTraversalResult& tr, ValueResolver* resolver, IndexResult& result) const;
  [[nodiscard]] ostrel::Result<bool> defined(ValueResolver& resolver, int32_t rule_number, resolveCache& cache) const;
  [[nodiscard]] ostrel::Result<bool> inCollections(ValueResolver& resolver, int32_t rule_number,
                                                   resolveCache& cache) const;
};

// True when every rule defines a complete document and all head values present are ground and equal
// to one another and to the accumulator's value; the accumulator takes the last value seen.
bool agreeOnValue(const std::vector<const Rule*>& rules, const Value*& acc);
// True when all rules of a result (Rules and every Else list) agree on one value.
bool resultMayEarlyExit(const IndexResult& result);

// Takes a traversal record from the pool and returns it, for tests that inspect pooled records.
std::unique_ptr<trieTraversalResult> TakeTraversalRecordForTesting();
void PutTraversalRecordForTesting(std::unique_ptr<trieTraversalResult> r);

// Inline definitions.

template <class V>
int ValueMap<V>::find(int64_t h, const Value& key) const {
  if (!slots_) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.hash == h && ValueEqual(*e.key, key)) return static_cast<int>(i);
    }
    return -1;
  }
  const size_t mask = slotCount() - 1;
  for (size_t s = home(h);; s = (s + 1) & mask) {
    const uint32_t n = slots_[s];
    if (n == 0) return -1;
    const Entry& e = entries_[n - 1];
    if (e.hash == h && ValueEqual(*e.key, key)) return static_cast<int>(n - 1);
  }
}

template <class V>
void ValueMap<V>::rebuild(size_t slots) {
  slots_ = std::make_unique<uint32_t[]>(slots);  // zeroed
  shift_ = static_cast<uint8_t>(64 - std::countr_zero(slots));
  const size_t mask = slots - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t s = home(entries_[i].hash);
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(i + 1);
  }
}

template <class V>
void ValueMap<V>::Put(ValuePtr key, V value) {
  const int64_t h = key->Hash();
  if (const int i = find(h, *key); i >= 0) {
    entries_[static_cast<size_t>(i)].value = std::move(value);
    return;
  }
  entries_.push_back(Entry{std::move(key), std::move(value), h});
  const size_t n = entries_.size();
  if (n <= kLinear) return;
  if (slotCount() < 2 * n) {
    size_t slots = slots_ ? slotCount() : 32;
    while (slots < 2 * n) slots *= 2;
    rebuild(slots);
    return;
  }
  const size_t mask = slotCount() - 1;
  size_t s = home(h);
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<uint32_t>(n);
}

}  // namespace pexo::ast::detail
