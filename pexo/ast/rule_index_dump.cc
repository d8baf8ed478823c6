// The text dump of a rule-index trie, for debugging output: one line per node and per child label,
// two spaces of indentation per depth unit, children two units deeper than their level. Keys are
// written in value order so that dumps are stable.
#include <algorithm>
#include <string>
#include <vector>

#include "pexo/ast/rule_index_internal.h"

namespace pexo::ast::detail {

namespace {

// Turns a trie into text by walking it depth first over a stack of these records instead of by
// recursion, so a deep trie uses heap rather than call stack. String pops one record at a time:
// text is written as it stands, a node writes its own line and queues its level, and LevelItems
// and ArrayItems break a level or an array trie into label texts, each followed by the child it
// introduces. Nothing here changes the trie.
struct Item {
  enum Kind { kNode, kLevel, kArray, kText };
  Kind kind;
  // The trie part that kind names (trieNode, levelDetail or arrayTrie), nullptr for kText. It is
  // borrowed and cast back by kind alone, so the two must match and the trie must outlive the
  // walk.
  const void* p;
  int depth;
  std::string text;
};

std::string Indent(int depth) { return std::string(static_cast<size_t>(depth) * 2, ' '); }

template <class V>
std::vector<std::pair<ValuePtr, const V*>> SortedEntries(const ValueMap<V>& m) {
  // Points into the map's entries, since values such as unique_ptr cannot be copied; the pointers
  // hold until the map's next Put.
  std::vector<std::pair<ValuePtr, const V*>> out;
  m.Iter([&](const ValuePtr& k, const V& v) {
    out.emplace_back(k, &v);
    return false;
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first->Compare(*b.first) < 0; });
  return out;
}

// The keys of `m` whose node list holds `node`, in value order.
std::vector<ValuePtr> KeysLeadingTo(const NodeListMap* m, const trieNode* node) {
  std::vector<ValuePtr> out;
  if (m == nullptr) return out;
  for (const auto& [k, list] : SortedEntries(*m)) {
    if (std::find(list->begin(), list->end(), node) != list->end()) out.push_back(k);
  }
  return out;
}

Item Node(const trieNode* n, int depth) { return Item{Item::kNode, n, depth, {}}; }
Item Text(std::string s) { return Item{Item::kText, nullptr, 0, std::move(s)}; }

// Writes the reference line straight to `out`, which is in place because the level is being popped
// right then; everything below it goes to `items` to be written later.
void LevelItems(const levelDetail& l, int d, std::string& out, std::vector<Item>& items) {
  const std::string ind = Indent(d);
  if (l.ref && !l.ref->empty()) {
    out += ind;
    out += l.ref->String();
    if (l.rare && !l.rare->mappers.empty()) out += " [" + std::to_string(l.rare->mappers.size()) + " mapper(s)]";
    out += '\n';
  }
  if (l.undefined) {
    items.push_back(Text(ind + "  undefined:\n"));
    items.push_back(Node(l.undefined.get(), d + 2));
  }
  if (l.any) {
    items.push_back(Text(ind + "  any:\n"));
    items.push_back(Node(l.any.get(), d + 2));
  }
  for (const auto& [k, n] : SortedEntries(l.scalars)) {
    items.push_back(Text(ind + "  " + k->String() + ":\n"));
    items.push_back(Node(n->get(), d + 2));
  }
  // Stands in for a level without the rare record, so the checks below simply find null parts.
  static const levelRare kNone;
  const levelRare& x = l.rare ? *l.rare : kNone;
  if (x.members) {
    for (const auto& [k, n] : SortedEntries(*x.members)) {
      items.push_back(Text(ind + "  has " + k->String() + ":\n"));
      items.push_back(Node(n->get(), d + 2));
    }
  }
  if (x.alternatives) {
    const alternativeChildren& alt = *x.alternatives;
    // k is the position in creation order, so #k tells apart nodes whose key lists read alike.
    for (size_t k = 0; k < alt.converged.size(); ++k) {
      const trieNode* node = alt.converged[k].get();
      std::string joined;
      // The maps go from key to nodes, so the label is found by searching them backwards: a node
      // listed under values 1 and 2 and member 3 gives "any of 1, 2, has 3 -> #0:".
      for (const ValuePtr& v : KeysLeadingTo(alt.values.get(), node)) {
        if (!joined.empty()) joined += ", ";
        joined += v->String();
      }
      for (const ValuePtr& v : KeysLeadingTo(alt.members.get(), node)) {
        if (!joined.empty()) joined += ", ";
        joined += "has " + v->String();
      }
      items.push_back(Text(ind + "  any of " + joined + " -> #" + std::to_string(k) + ":\n"));
      items.push_back(Node(node, d + 2));
    }
  }
  if (x.array) {
    items.push_back(Text(ind + "  array:\n"));
    items.push_back(Item{Item::kArray, x.array.get(), d + 2, {}});
  }
  for (const bool suffix : {false, true}) {
    const AffixTrie* t = suffix ? x.suffixes.get() : x.prefixes.get();
    if (t == nullptr) continue;
    for (const auto& e : t->Entries()) {
      // Suffix keys are stored byte-reversed: "moc." is turned back and shown as ".com".
      const std::string key = suffix ? ::pexo::internal::prefixtrie::Reverse(e.Key) : e.Key;
      items.push_back(Text(ind + (suffix ? "  suffix \"" : "  prefix \"") + key + "\":\n"));
      items.push_back(Node(e.Value, d + 2));
    }
  }
}

void ArrayItems(const arrayTrie& a, int d, std::vector<Item>& items) {
  const std::string ind = Indent(d);
  // The end node takes the array's own depth and no label, as the labels above it already spell
  // the elements.
  if (a.end) items.push_back(Node(a.end.get(), d));
  if (a.any) {
    items.push_back(Text(ind + "  any:\n"));
    items.push_back(Item{Item::kArray, a.any.get(), d + 2, {}});
  }
  if (a.scalars) {
    for (const auto& [k, sub] : SortedEntries(*a.scalars)) {
      items.push_back(Text(ind + "  " + k->String() + ":\n"));
      items.push_back(Item{Item::kArray, sub->get(), d + 2, {}});
    }
  }
}

}  // namespace

std::string trieNode::String() const {
  std::string out;
  // Pre-order over an explicit stack: each record pushes its parts in reverse.
  std::vector<Item> stack{Node(this, 0)};
  std::vector<Item> parts;
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    // Moved-from records of the previous round are still in the vector and would be pushed again
    // without this.
    parts.clear();
    switch (it.kind) {
      case Item::kText:
        out += it.text;
        break;
      case Item::kNode: {
        const auto* n = static_cast<const trieNode*>(it.p);
        // Only the starting node has depth 0; each child is queued at least two units deeper.
        out += it.depth == 0 ? "root" : Indent(it.depth);
        if (!n->rules.empty()) out += " [" + std::to_string(n->rules.size()) + " rule(s)]";
        if (n->value) out += " value=" + n->value->String();
        if (n->multiple) out += " [multiple]";
        out += '\n';
        if (n->next) stack.push_back(Item{Item::kLevel, n->next.get(), it.depth, {}});
        break;
      }
      case Item::kLevel:
        LevelItems(*static_cast<const levelDetail*>(it.p), it.depth, out, parts);
        break;
      case Item::kArray:
        ArrayItems(*static_cast<const arrayTrie*>(it.p), it.depth, parts);
        break;
    }
    // The last record pushed is popped first, so pushing backwards keeps each label directly
    // before its child's whole subtree.
    for (auto p = parts.rbegin(); p != parts.rend(); ++p) stack.push_back(std::move(*p));
  }
  return out;
}

}  // namespace pexo::ast::detail
