// The discrimination trie of the rule index: every level tests one reference and its children are
// selected by the value the reference has. Insertion is done once by the index build; afterwards
// the trie is only read, by any number of lookups at once, each with its own traversal record.
//
// Every walk over the trie (traversal, full walk, compaction, teardown) keeps its own stack of
// pending nodes instead of recursing, so a rule set with very many tested references cannot exhaust
// the native stack.
#include <algorithm>
#include <utility>
#include <vector>

#include "pexo/ast/index_unknown.h"
#include "pexo/ast/rule_index_internal.h"

namespace pexo::ast::detail {

namespace {

template <class Map>
std::unique_ptr<Map> NewMap() {
  return std::make_unique<Map>();
}

// The slot is filled on first use, so absent children cost only a null pointer. The slot keeps
// ownership; the returned pointer is for inserting below the node.
trieNode* Child(std::unique_ptr<trieNode>& slot) {
  if (!slot) slot = std::make_unique<trieNode>();
  return slot.get();
}

// Finds the child for this key or creates it, so rules testing the same value share one node. The
// raw pointer is taken before the move into the map, and it stays valid because moving the
// unique_ptr does not move the node.
trieNode* ChildUnder(NodeMap& map, const ValuePtr& key) {
  if (std::unique_ptr<trieNode>* n = map.Get(key)) return n->get();
  auto n = std::make_unique<trieNode>();
  trieNode* p = n.get();
  map.Put(key, std::move(n));
  return p;
}

trieNode* ChildUnder(std::unique_ptr<NodeMap>& map, const ValuePtr& key) {
  if (!map) map = NewMap<NodeMap>();
  return ChildUnder(*map, key);
}

// Calls fn on the elements of an array (in order), the members of a set and the values of an
// object.
template <class Fn>
void ForEachElement(const Value& v, Fn&& fn) {
  switch (v.kind()) {
    case ValueKind::kArray:
      for (const TermPtr& e : v.As<Array>()->Elems()) fn(e->value());
      break;
    case ValueKind::kSet:
      for (const SetMember& m : v.As<Set>()->CurrentOrder()) fn(m.term->value());
      break;
    case ValueKind::kObject:
      for (const ObjectEntry& e : v.As<StrictObject>()->CurrentOrder()) fn(e.value->value());
      break;
    case ValueKind::kLazyObject:
      v.As<Object>()->Foreach([&](const TermPtr&, const TermPtr& val) { fn(val->value()); });
      break;
    // Scalars have no elements, so fn is not called for them. PushMembers and PushAffixes rely on
    // this and call here without checking the kind first.
    default:
      break;
  }
}

// Calls fn on every trie node a level holds directly (null for an absent one), not on those under its
// array patterns.
template <class Fn>
void ForEachChild(const levelDetail& l, Fn&& fn) {
  // The callback returns false to keep Iter going; every walk over a NodeMap here does the same.
  auto each = [&](const NodeMap* m) {
    if (m == nullptr) return;
    m->Iter([&](const ValuePtr&, const std::unique_ptr<trieNode>& c) {
      fn(c.get());
      return false;
    });
  };
  if (const levelRare* x = l.rare.get()) {
    for (AffixTrie* t : {x->suffixes.get(), x->prefixes.get()}) {
      if (t == nullptr) continue;
      std::ignore = t->Values([&](trieNode* v) {
        fn(v);
        return ostrel::OkStatus();
      });
    }
    if (x->alternatives) {
      // The converged list owns these nodes. The value lists in alternatives only point at them,
      // and one node can stand in several lists, so walking those instead would visit it more than
      // once.
      for (auto& c : x->alternatives->converged) fn(c.get());
    }
    each(x->members.get());
  }
  each(&l.scalars);
  fn(l.undefined.get());
  fn(l.any.get());
}

// Visits every node below and including `root` once, without recursion, in no fixed order.
template <class Node, class Fn>
void WalkNodes(Node& root, Fn&& fn) {
  using Level = std::conditional_t<std::is_const_v<Node>, const levelDetail, levelDetail>;
  using Arr = std::conditional_t<std::is_const_v<Node>, const arrayTrie, arrayTrie>;
  // Two stacks are needed because array patterns form a trie of their own between trie nodes: an
  // arrayTrie has no rules, and only its end slot leads back to a trieNode. The walk is finished
  // when both stacks are empty.
  std::vector<Node*> nodes{&root};
  std::vector<Arr*> arrays;
  auto push = [&](Node* n) {
    if (n != nullptr) nodes.push_back(n);
  };
  while (!nodes.empty() || !arrays.empty()) {
    if (!arrays.empty()) {
      Arr* a = arrays.back();
      arrays.pop_back();
      push(a->end.get());
      if (a->any) arrays.push_back(a->any.get());
      if (a->scalars) {
        a->scalars->Iter([&](const ValuePtr&, const std::unique_ptr<arrayTrie>& sub) {
          arrays.push_back(sub.get());
          return false;
        });
      }
      continue;
    }
    Node* n = nodes.back();
    nodes.pop_back();
    // The visitor runs before the node's children are looked up. Compact depends on this: it may
    // rebuild the maps of this node, and only then does the walk iterate over them.
    fn(*n);
    Level* l = n->next.get();
    if (l == nullptr) continue;
    if (const levelRare* x = l->rare.get(); x != nullptr && x->array) arrays.push_back(x->array.get());
    ForEachChild(*l, push);
  }
}

}  // namespace

std::unique_ptr<NodeMap> newScalarChildren() { return NewMap<NodeMap>(); }
std::unique_ptr<NodeListMap> newNodesByValue() { return NewMap<NodeListMap>(); }
std::unique_ptr<ArrayMap> newArrayChildren() { return NewMap<ArrayMap>(); }

// Without this, freeing a chain of levels would nest one destructor call per level. Here each
// level is moved into a list first, and the nodes it holds have given up their own next level by
// the time it is freed, so their destructors return at the first check.
trieNode::~trieNode() {
  if (!next) return;
  // Detach every level below before its node goes, so each destructor only ever frees one layer.
  std::vector<std::unique_ptr<levelDetail>> levels;
  std::vector<std::unique_ptr<arrayTrie>> arrays;
  levels.push_back(std::move(next));
  auto detach = [&](trieNode* n) {
    if (n != nullptr && n->next) levels.push_back(std::move(n->next));
  };
  while (!levels.empty() || !arrays.empty()) {
    if (!arrays.empty()) {
      std::unique_ptr<arrayTrie> a = std::move(arrays.back());
      arrays.pop_back();
      detach(a->end.get());
      if (a->any) arrays.push_back(std::move(a->any));
      if (a->scalars) {
        // Iter hands out const slots, so the keys are listed and each slot is fetched again with
        // Get to be able to move its content out.
        for (const ValuePtr& k : a->scalars->Keys()) {
          std::unique_ptr<arrayTrie>* sub = a->scalars->Get(k);
          if (sub != nullptr && *sub) arrays.push_back(std::move(*sub));
        }
      }
      continue;
    }
    std::unique_ptr<levelDetail> l = std::move(levels.back());
    levels.pop_back();
    // The array patterns are taken out before the level is freed, as its destructor would
    // otherwise recurse once per pattern element.
    if (levelRare* x = l->rare.get(); x != nullptr && x->array) arrays.push_back(std::move(x->array));
    // After detach has run on every direct child, l goes out of scope at the end of this round and
    // frees nodes that no longer have anything below them.
    ForEachChild(*l, detach);
  }
}

// Creates the level on first use and sets its reference. A node tests a single reference, so all
// inserts at one node must pass the same one: a different one would replace it for the children
// already stored.
levelDetail& trieNode::level(const Rc<Ref>& ref) {
  if (!next) next = std::make_unique<levelDetail>();
  next->ref = ref;
  return *next;
}

void levelDetail::addMapper(const valueMapperPtr& m) {
  // Returning before more() keeps a level without mappers from getting its rare part for nothing.
  if (!m) return;
  std::vector<valueMapperPtr>& mappers = more().mappers;
  for (const valueMapperPtr& x : mappers) {
    // Mappers with equal keys are treated as the same mapper and the first is kept. A second one
    // would only make the traversal map the value and look it up again.
    if (x->Key == m->Key) return;
  }
  mappers.push_back(m);
}

// Picks the child by the kind of value tested. A null value means the rule does not test the
// reference, and it goes to the undefined child, which the traversal follows whatever the
// reference holds.
trieNode* levelDetail::insertValue(const ValuePtr& value) {
  if (!value) return Child(undefined);
  if (IsScalarValue(*value)) return ChildUnder(scalars, value);
  if (value->kind() == ValueKind::kArray) {
    std::unique_ptr<arrayTrie>& array = more().array;
    if (!array) array = std::make_unique<arrayTrie>();
    return array->insert(*value->As<Array>());
  }
  // Variables, objects and sets accept any defined value. So does any other kind of value, which
  // the body analysis does not produce: storing the rule there can only make it a candidate more
  // often.
  return Child(any);
}

AffixTrie& levelDetail::affixTrie(affix kind) {
  levelRare& x = more();
  std::unique_ptr<AffixTrie>& t = kind == kSuffix ? x.suffixes : x.prefixes;
  if (!t) t = std::make_unique<AffixTrie>();
  return *t;
}

// Follows one step per element and returns the node in the end slot of the last step, so the depth
// of that slot is the pattern's length. For [1, v] the path is scalars[1], then any, then end. An
// empty array ends at once in the end slot of the first arrayTrie.
trieNode* arrayTrie::insert(const Array& arr) {
  arrayTrie* a = this;
  for (const TermPtr& e : arr.Elems()) {
    if (e && e->get() != nullptr && IsScalarValue(*e->get())) {
      if (!a->scalars) a->scalars = newArrayChildren();
      std::unique_ptr<arrayTrie>* sub = a->scalars->Get(e->value());
      if (sub == nullptr) {
        a->scalars->Put(e->value(), std::make_unique<arrayTrie>());
        // Looked up again because the new entry has been moved into the map and the loop needs the
        // slot's address there.
        sub = a->scalars->Get(e->value());
      }
      a = sub->get();
    } else {
      // A variable or composite element matches any element at this position.
      if (!a->any) a->any = std::make_unique<arrayTrie>();
      a = a->any.get();
    }
  }
  return Child(a->end);
}

// Returns the node reached when ref has this value. The caller goes on from it, either inserting
// the next tested reference or appending the rule. The mapper belongs to the whole level: the
// traversal applies it to the value of ref, not to the stored pattern.
trieNode* trieNode::Insert(const Rc<Ref>& ref, const ValuePtr& value, const valueMapperPtr& mapper) {
  levelDetail& l = level(ref);
  l.addMapper(mapper);
  return l.insertValue(value);
}

trieNode* trieNode::InsertMember(const Rc<Ref>& ref, const ValuePtr& value) {
  levelDetail& l = level(ref);
  if (!value || !IsScalarValue(*value)) return Child(l.any);  // membership traversal only matches scalars
  return ChildUnder(l.more().members, value);
}

trieNode* trieNode::InsertPrefix(const Rc<Ref>& ref, const ValuePtr& value) {
  levelDetail& l = level(ref);
  const StringValue* s = value ? value->As<StringValue>() : nullptr;
  // A value that is not a string cannot be stored in the affix trie. Under any, the rule stays a
  // candidate for every defined value, so no match is lost. InsertSuffix does the same.
  if (s == nullptr) return Child(l.any);
  return l.affixTrie(kPrefix).Insert(s->text());
}

trieNode* trieNode::InsertSuffix(const Rc<Ref>& ref, const ValuePtr& value) {
  levelDetail& l = level(ref);
  const StringValue* s = value ? value->As<StringValue>() : nullptr;
  if (s == nullptr) return Child(l.any);
  // Suffixes are stored reversed, so that finding the suffixes of a text becomes a search for
  // prefixes: ".js" is kept as "sj.".
  return l.affixTrie(kSuffix).Insert(::pexo::internal::prefixtrie::Reverse(s->text()));
}

// Stores tests of which any one is enough. All entries lead to a single new node, so whatever is
// inserted below it exists once and not once per entry. Each call makes its own node, even for
// entries equal to those of an earlier call.
trieNode* trieNode::insertAlternatives(const Rc<Ref>& ref, const refindexList& entries) {
  levelDetail& l = level(ref);
  levelRare& x = l.more();
  if (!x.alternatives) {
    x.alternatives = std::make_unique<alternativeChildren>();
    x.alternatives->values = newNodesByValue();
  }
  alternativeChildren& alt = *x.alternatives;
  alt.converged.push_back(std::make_unique<trieNode>());
  // Later calls may reallocate the converged vector, but that moves only the owning pointers, so
  // the raw pointers in the value lists stay good.
  trieNode* node = alt.converged.back().get();
  for (const refindexPtr& e : entries) {
    l.addMapper(e->Mapper);
    std::unique_ptr<NodeListMap>* map = &alt.values;
    if (e->Member) {
      if (!alt.members) alt.members = newNodesByValue();
      // The map may well stay empty. TraverseLevel looks at elements only if it exists, and
      // PushMembers then also checks the alternatives' own member map.
      if (!x.members) x.members = newScalarChildren();  // switches membership traversal on
      map = &alt.members;
    }
    // The same value can occur in several groups of alternatives, so each value maps to a list of
    // nodes.
    if (std::vector<trieNode*>* list = (*map)->Get(e->Value)) {
      list->push_back(node);
    } else {
      (*map)->Put(e->Value, std::vector<trieNode*>{node});
    }
  }
  return node;
}

// Moves the numbers to a block for cap entries, or to the inline array if they fit there. The cap
// must be at least size_. A cap_ above kInline is what marks the heap block as the one in use, so
// cap_ is never set below kInline.
void ruleNumbers::resize_block(uint32_t cap) {
  int32_t* block = cap > kInline ? new int32_t[cap] : nullptr;
  int32_t* to = block != nullptr ? block : inline_;
  if (cap_ > kInline) {
    // The old block's address is saved before anything is written to inline_, so the copy and the
    // delete still use the right block if the two share storage.
    int32_t* from = heap_;
    std::copy(from, from + size_, to);
    delete[] from;
  } else if (block != nullptr) {
    std::copy(inline_, inline_ + size_, to);
  }
  if (block != nullptr) heap_ = block;
  cap_ = cap > kInline ? cap : kInline;
}

void ruleNumbers::push_back(int32_t n) {
  if (size_ == cap_) resize_block(cap_ * 2);
  (cap_ > kInline ? heap_ : inline_)[size_++] = n;
}

void ruleNumbers::shrink_to_fit() {
  // Numbers held inline have nothing to give back. If the count has come to fit inline,
  // resize_block moves them there and frees the block.
  if (cap_ > kInline && size_ < cap_) resize_block(size_);
}

void trieNode::append(int32_t rule_number, const Rule& rule) {
  rules.push_back(rule_number);
  const TermPtr head_value = rule.Head ? rule.Head->Value : nullptr;
  // The comparison comes before value is set, so the first rule is not compared with itself. With
  // heads true, true, false, the third call sets multiple. A partial set leaves value null and
  // changes neither field.
  if (value && head_value && !value->Equal(*head_value)) multiple = true;
  if (!value && rule.Head && GetDocKind(*rule.Head) == DocKind::CompleteDoc) value = head_value;
}

void trieTraversalResult::grow(size_t words) {
  // Only ever grows; words already present keep their bits and new ones start at zero.
  if (hits.size() < words) hits.resize(words, 0);
}

// Marks the node's rules and folds its head value into the result. Rule 70 becomes bit 6 of word
// 1. A node may be reached by several paths, and the bit test keeps its rules from counting twice.
void trieTraversalResult::Add(const trieNode& node) {
  for (const int32_t r : node.rules) {
    const auto w = static_cast<size_t>(r) / 64;
    const uint64_t bit = uint64_t{1} << (static_cast<uint32_t>(r) % 64);
    if (w >= hits.size()) grow(w + 1);
    if (hits[w] & bit) continue;
    // A word is listed when it gets its first bit, so touched holds it once and reset can clear
    // exactly these words.
    if (hits[w] == 0) touched.push_back(static_cast<int32_t>(w));
    hits[w] |= bit;
  }
  if (node.multiple) multiple = true;
  if (multiple || !node.value) return;
  // The first ground value becomes exist, a borrowed pointer into the trie, which must outlive its
  // use. A value that is not ground drops to the else branch and sets multiple, since it gives no
  // fixed result.
  if (node.value->IsGround() && exist == nullptr) {
    exist = node.value.get();
    return;
  }
  if (exist != nullptr && exist->Equal(*node.value)) {
    exist = node.value.get();
  } else {
    multiple = true;
  }
}

// Zeroes just the touched words, so the cost follows the hits and not the size of the rule set.
// The hits vector keeps its length for the next lookup.
void trieTraversalResult::reset() {
  for (const int32_t w : touched) hits[static_cast<size_t>(w)] = 0;
  touched.clear();
  multiple = false;
  exist = nullptr;
  tasks.clear();
}

namespace {

using Task = trieTraversalResult::Task;

// Null is accepted so that callers can pass optional children unchecked.
void PushNode(std::vector<Task>& tasks, const trieNode* n) {
  if (n == nullptr) return;
  Task t;
  t.kind = Task::kNode;
  t.node = n;
  tasks.push_back(std::move(t));
}

// The task holds its own pointer to the array, because it is worked off after the level that
// resolved the value has returned.
void PushArray(std::vector<Task>& tasks, Task::Kind kind, const arrayTrie* a, ValuePtr value, uint32_t pos) {
  if (a == nullptr) return;
  Task t;
  t.kind = kind;
  t.arr = a;
  t.value = std::move(value);
  t.pos = pos;
  tasks.push_back(std::move(t));
}

void PushNodeList(std::vector<Task>& tasks, const NodeListMap* map, const ValuePtr& key) {
  if (map == nullptr) return;
  if (const std::vector<trieNode*>* list = map->Get(key)) {
    for (const trieNode* n : *list) PushNode(tasks, n);
  }
}

// Looks for children stored under exactly this value. Objects and sets match nothing here and are
// reached through the any child. Also called for mapped values, which therefore reach only
// scalars, alternatives and array patterns.
void PushValue(std::vector<Task>& tasks, const levelDetail& l, const ValuePtr& v) {
  if (IsScalarValue(*v)) {
    if (const std::unique_ptr<trieNode>* n = l.scalars.Get(v)) PushNode(tasks, n->get());
    if (l.rare && l.rare->alternatives) PushNodeList(tasks, l.rare->alternatives->values.get(), v);
  } else if (v->kind() == ValueKind::kArray && l.rare) {
    PushArray(tasks, Task::kArray, l.rare->array.get(), v, 0);
  }
}

// The members map must exist; TraverseLevel checks that. Equal elements push the same node again,
// which is harmless as Add marks each rule once.
void PushMembers(std::vector<Task>& tasks, const levelRare& l, const ValuePtr& v) {
  ForEachElement(*v, [&](const ValuePtr& e) {
    if (!IsScalarValue(*e)) return;
    if (const std::unique_ptr<trieNode>* n = l.members->Get(e)) PushNode(tasks, n->get());
    if (l.alternatives) PushNodeList(tasks, l.alternatives->members.get(), e);
  });
}

void PushAffixes(std::vector<Task>& tasks, const AffixTrie* t, const ValuePtr& v, bool suffix) {
  if (t == nullptr) return;
  auto push = [&](trieNode* n) {
    PushNode(tasks, n);
    return ostrel::OkStatus();
  };
  auto one = [&](const Value& s) {
    const StringValue* str = s.As<StringValue>();
    if (str == nullptr) return;
    if (suffix) {
      std::ignore = t->SuffixesOf(str->text(), push);
    } else {
      std::ignore = t->PrefixesOf(str->text(), push);
    }
  };
  // A string is tested itself, a collection by each of its string elements. Elements of other
  // kinds are skipped.
  if (v->kind() == ValueKind::kString) {
    one(*v);
  } else {
    ForEachElement(*v, [&](const ValuePtr& e) { one(*e); });
  }
}

void PushAllValues(std::vector<Task>& tasks, const AffixTrie* t) {
  if (t == nullptr) return;
  std::ignore = t->Values([&](trieNode* n) {
    PushNode(tasks, n);
    return ostrel::OkStatus();
  });
}

void PushMapNodes(std::vector<Task>& tasks, const NodeMap* m) {
  if (m == nullptr) return;
  m->Iter([&](const ValuePtr&, const std::unique_ptr<trieNode>& n) {
    PushNode(tasks, n.get());
    return false;
  });
}

// The value of the level's reference is unknown: every child is a candidate.
void PushUnknown(std::vector<Task>& tasks, const levelDetail& l) {
  PushNode(tasks, l.undefined.get());
  PushNode(tasks, l.any.get());
  const levelRare* x = l.rare.get();
  if (x != nullptr) {
    PushArray(tasks, Task::kUnknownArray, x->array.get(), nullptr, 0);
    PushAllValues(tasks, x->prefixes.get());
    PushAllValues(tasks, x->suffixes.get());
    if (x->alternatives) {
      // Taken from the converged list, so each group is pushed once and its subtree is not
      // traversed once per alternative.
      for (const auto& n : x->alternatives->converged) PushNode(tasks, n.get());
    }
  }
  PushMapNodes(tasks, &l.scalars);
  if (x != nullptr) PushMapNodes(tasks, x->members.get());
}

// Resolves the level's reference and pushes every child that may match. An unknown value is not a
// failure: it widens the candidates to all children. Any other resolver error is passed up and
// ends the traversal.
ostrel::Status TraverseLevel(const levelDetail& l, ValueResolver& resolver, std::vector<Task>& tasks) {
  if (!l.ref) {
    PushUnknown(tasks, l);
    return ostrel::OkStatus();
  }
  ostrel::Result<ValuePtr> resolved = resolver.Resolve(*l.ref);
  if (!resolved) {
    if (IsUnknownValueErr(resolved.error())) {
      PushUnknown(tasks, l);
      return ostrel::OkStatus();
    }
    return ostrel::Unexpected(std::move(resolved).error());
  }
  const ValuePtr& v = *resolved;
  // Pushed before the check for a missing value, because rules that do not test this reference
  // apply in either case. A null v means undefined, and then no other child can match.
  PushNode(tasks, l.undefined.get());
  if (!v) return ostrel::OkStatus();
  PushNode(tasks, l.any.get());
  PushValue(tasks, l, v);
  const levelRare* x = l.rare.get();
  if (x == nullptr) return ostrel::OkStatus();
  if (x->members) PushMembers(tasks, *x, v);
  PushAffixes(tasks, x->prefixes.get(), v, /*suffix=*/false);
  PushAffixes(tasks, x->suffixes.get(), v, /*suffix=*/true);
  for (const valueMapperPtr& m : x->mappers) {
    ValuePtr mapped = m->MapValue(v);
    // A mapped value equal to the original was already looked up above.
    if (mapped && !ValueEqual(*mapped, *v)) PushValue(tasks, l, mapped);
  }
  return ostrel::OkStatus();
}

}  // namespace

// Adds to the record without clearing its hits, so a record used for another lookup needs a reset
// first. The pending tasks live in the record and reuse its memory.
ostrel::Status Traverse(const trieNode& root, ValueResolver& resolver, trieTraversalResult& result) {
  std::vector<Task>& tasks = result.tasks;
  tasks.clear();
  PushNode(tasks, &root);
  while (!tasks.empty()) {
    // Moved out before the pop because the pushes below may reallocate the vector.
    Task t = std::move(tasks.back());
    tasks.pop_back();
    switch (t.kind) {
      case Task::kNode:
        result.Add(*t.node);
        if (t.node->next) {
          if (auto st = TraverseLevel(*t.node->next, resolver, tasks); !st) {
            // The remaining tasks are dropped, but rules already marked stay in the record.
            tasks.clear();
            return st;
          }
        }
        break;
      case Task::kArray: {
        // A pattern matches arrays of exactly its length.
        const Array& arr = *t.value->As<Array>();
        if (t.pos == arr.Len()) {
          PushNode(tasks, t.arr->end.get());
          break;
        }
        const TermPtr& e = arr.Elem(t.pos);
        // The literal branch and the any branch are both followed, since [1, 5] can match both [1,
        // 5] and [1, v].
        if (t.arr->scalars && IsScalarValue(*e->get())) {
          if (const std::unique_ptr<arrayTrie>* sub = t.arr->scalars->Get(e->value())) {
            PushArray(tasks, Task::kArray, sub->get(), t.value, t.pos + 1);
          }
        }
        // The value is moved in this last push, so arr and e must not be used after it.
        PushArray(tasks, Task::kArray, t.arr->any.get(), std::move(t.value), t.pos + 1);
        break;
      }
      // Without a value there is no length or element to compare, so the end of every pattern is
      // reached.
      case Task::kUnknownArray:
        PushNode(tasks, t.arr->end.get());
        PushArray(tasks, Task::kUnknownArray, t.arr->any.get(), nullptr, 0);
        if (t.arr->scalars) {
          t.arr->scalars->Iter([&](const ValuePtr&, const std::unique_ptr<arrayTrie>& sub) {
            PushArray(tasks, Task::kUnknownArray, sub.get(), nullptr, 0);
            return false;
          });
        }
        break;
    }
  }
  return ostrel::OkStatus();
}

void ForEachNode(const trieNode& root, const std::function<void(const trieNode&)>& visit) { WalkNodes(root, visit); }

void Compact(trieNode& root) {
  WalkNodes(root, [](trieNode& n) {
    n.rules.shrink_to_fit();
    levelDetail* l = n.next.get();
    if (l == nullptr) return;
    l->scalars.ShrinkToFit();
    levelRare* x = l->rare.get();
    if (x == nullptr) return;
    x->mappers.shrink_to_fit();
    if (x->members) x->members->ShrinkToFit();
    if (x->prefixes) x->prefixes->Compact();
    if (x->suffixes) x->suffixes->Compact();
    // Moves only the owning pointers; the nodes stay where the value lists point.
    if (x->alternatives) x->alternatives->converged.shrink_to_fit();
  });
}

}  // namespace pexo::ast::detail
