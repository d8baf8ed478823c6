// The rule tree: filling, lookups, ordering, merging and its text forms.
#include "pexo/ast/rule_tree.h"

#include <algorithm>

#include "pexo/ast/compile_internal.h"
#include "pexo/ast/module_tree.h"

namespace pexo::ast {

// Each node's children are moved to the list before the node is freed, so its own destructor finds
// nothing left to do and the native stack stays flat.
TreeNode::~TreeNode() {
  // Free deep trees without deep recursion.
  std::vector<std::unique_ptr<TreeNode>> pending;
  for (auto& c : children_) pending.push_back(std::move(c));
  children_.clear();
  while (!pending.empty()) {
    std::unique_ptr<TreeNode> n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n->children_) pending.push_back(std::move(c));
    n->children_.clear();
  }
}

namespace {

// Multiplying mixes the hash, and the slot is taken from bits 32 and up, so hashes that differ
// little still spread. The mask must be the table size minus one, with a size that is a power of
// two.
size_t IndexSlot(int64_t hash, size_t mask) {
  return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

// Looks the key up by open addressing with linear probing. Slots hold the child's position plus
// one, so 0 marks a free slot and ends the search. The loop always ends, as indexChild keeps at
// least half of the slots free.
TreeNode* TreeNode::Child(const Value& key) const {
  if (index_.empty() || key.kind() == ValueKind::kRef || key.kind() == ValueKind::kCall) return nullptr;
  const int64_t h = key.Hash();
  const size_t mask = index_.size() - 1;
  for (size_t i = IndexSlot(h, mask);; i = (i + 1) & mask) {
    const auto& [slot_hash, pos] = index_[i];
    if (pos == 0) return nullptr;
    if (slot_hash == h) {
      TreeNode* c = children_[pos - 1].get();
      // Equal hashes do not prove equal keys, so the key is compared too, with the cheap pointer
      // test first.
      if (c->Key.get() == &key || ValueEqual(*c->Key, key)) return c;
    }
  }
}

// Enters the child at position pos. When the table must grow, it is rebuilt from the children
// before pos, so these have to be in place already. The third child, pos 2, needs 6 slots, so a
// table of 4 is rebuilt with 8. The nested calls fit in the new size and do not grow it again.
void TreeNode::indexChild(int64_t hash, size_t pos) {
  if ((pos + 1) * 2 > index_.size()) {
    size_t size = 4;
    while (size < (pos + 1) * 2) size *= 2;
    index_.assign(size, {0, 0});
    for (size_t i = 0; i < pos; ++i) indexChild(children_[i]->Key->Hash(), i);
  }
  const size_t mask = index_.size() - 1;
  size_t i = IndexSlot(hash, mask);
  while (index_[i].second != 0) i = (i + 1) & mask;
  index_[i] = {hash, static_cast<uint32_t>(pos + 1)};
}

// Does not look for an existing child with this key; callers check with Child first. The new key
// goes to the end of Sorted, in step with children_, so both are in order only after sortChildren.
TreeNode* TreeNode::addChild(ValuePtr key) {
  auto child = std::make_unique<TreeNode>();
  child->Key = key;
  TreeNode* raw = child.get();
  indexChild(key->Hash(), children_.size());
  children_.push_back(std::move(child));
  Sorted.push_back(std::move(key));
  return raw;
}

// An empty path gives this node. A null term or a missing child gives null.
TreeNode* TreeNode::Find(TermSpan terms) const {
  const TreeNode* node = this;
  for (const auto& t : terms) {
    if (!t || !t->get()) return nullptr;
    node = node->Child(*t->get());
    if (node == nullptr) return nullptr;
  }
  return const_cast<TreeNode*>(node);
}

TreeNode* TreeNode::Find(const Ref& ref) const { return Find(ref.span()); }

TreeNode* TreeNode::findOrAddPath(TermSpan ref) {
  TreeNode* node = this;
  for (const auto& t : ref) {
    TreeNode* c = node->Child(*t->get());
    if (c == nullptr) {
      // Reference and call keys never match; a path through one gets a fresh node each time.
      c = node->addChild(t->value());
    }
    node = c;
  }
  return node;
}

void TreeNode::add(TermSpan ref, RulePtr rule) {
  TreeNode* node = findOrAddPath(ref);
  // A null rule still creates the path, which is how a package without rules gets its node.
  if (rule) node->Values.push_back(std::move(rule));
}

void TreeNode::addExternal(TermSpan ref, std::shared_ptr<ExternalRuleIndex> index) {
  TreeNode* node = findOrAddPath(ref);
  auto ext = std::make_shared<ExternalIndex>();
  ext->Index = std::move(index);
  ext->Ref = NewRef(TermList(ref));
  // Replaces an external index set earlier for the same path.
  node->External = std::move(ext);
}

void TreeNode::DepthFirst(const std::function<bool(TreeNode*)>& f) {
  std::vector<TreeNode*> stack{this};
  while (!stack.empty()) {
    TreeNode* x = stack.back();
    stack.pop_back();
    // Returning true skips the children of x. They are read only after f has run, so f may reorder
    // them.
    if (f(x)) continue;
    // Pushed in reverse, so that the first child is taken from the stack first.
    for (auto it = x->children_.rbegin(); it != x->children_.rend(); ++it) stack.push_back(it->get());
  }
}

// Counts the rules in the tree, not its nodes.
size_t TreeNode::Size() const {
  size_t n = 0;
  std::vector<const TreeNode*> stack{this};
  while (!stack.empty()) {
    const TreeNode* x = stack.back();
    stack.pop_back();
    n += x->Values.size();
    for (const auto& c : x->children_) stack.push_back(c.get());
  }
  return n;
}

// The nodes are new, while the rules and the external index are shared with the source. Adding
// children in their present order keeps Sorted as it was.
std::unique_ptr<TreeNode> TreeNode::Copy() const {
  auto root = std::make_unique<TreeNode>();
  std::vector<std::pair<const TreeNode*, TreeNode*>> stack{{this, root.get()}};
  while (!stack.empty()) {
    auto [from, to] = stack.back();
    stack.pop_back();
    to->Values = from->Values;
    to->Key = from->Key;
    to->External = from->External;
    to->Index = from->Index;
    to->Hide = from->Hide;
    for (const auto& c : from->children_) {
      TreeNode* nc = to->addChild(c->Key);
      stack.emplace_back(c.get(), nc);
    }
  }
  return root;
}

// Takes over node as the child for key. If the key is free, the whole subtree is attached as it
// is; otherwise its rules are appended to the existing child and its children are merged there in
// the same way. Attached children go to the end, so the order needs sortChildren again.
void TreeNode::MergeChild(ValuePtr key, std::unique_ptr<TreeNode> node) {
  if (!node) return;
  struct Item {
    TreeNode* into;
    ValuePtr key;
    std::unique_ptr<TreeNode> node;
  };
  std::vector<Item> stack;
  stack.push_back({this, std::move(key), std::move(node)});
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    TreeNode* existing = item.into->Child(*item.key);
    if (existing == nullptr) {
      item.node->Key = item.key;
      // Indexed before the push, because indexChild takes the position the child is about to get.
      // The key is moved away only after its last use.
      item.into->indexChild(item.key->Hash(), item.into->children_.size());
      item.into->children_.push_back(std::move(item.node));
      item.into->Sorted.push_back(std::move(item.key));
      continue;
    }
    for (auto& r : item.node->Values) existing->Values.push_back(r);
    for (auto& c : item.node->children_) {
      ValuePtr k = c->Key;
      stack.push_back({existing, std::move(k), std::move(c)});
    }
  }
}

void TreeNode::sortChildren() {
  // Sorts positions first and then moves the children once into their new places.
  std::vector<size_t> order(children_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return Compare(children_[a]->Key.get(), children_[b]->Key.get()) < 0; });
  std::vector<std::unique_ptr<TreeNode>> sorted;
  sorted.reserve(children_.size());
  for (size_t i : order) sorted.push_back(std::move(children_[i]));
  children_ = std::move(sorted);
  Sorted.clear();
  // The index stores positions, which the sort has changed, so it is rebuilt along with Sorted.
  index_.clear();
  for (size_t i = 0; i < children_.size(); ++i) {
    Sorted.push_back(children_[i]->Key);
    indexChild(children_[i]->Key->Hash(), i);
  }
}

std::string TreeNode::String() const {
  std::string values = "[";
  for (size_t i = 0; i < Values.size(); ++i) {
    if (i > 0) values += " ";
    values += ast::String(*Values[i]);
  }
  values += "]";
  std::string sorted = "[";
  for (size_t i = 0; i < Sorted.size(); ++i) {
    if (i > 0) sorted += " ";
    sorted += Sorted[i]->String();
  }
  sorted += "]";
  return ostrel::Format("<TreeNode key:%v values:%v sorted:%v hide:%v>", Key ? Key->String() : "<nil>", values, sorted,
                        Hide);
}

std::string TreeNode::Dump() const {
  std::string out;
  struct Item {
    const TreeNode* node;
    std::string prefix;
    std::string child_prefix;
  };
  std::vector<Item> stack{{this, "", ""}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const TreeNode* n = item.node;
    out += item.prefix;
    out += n->Key ? n->Key->String() : "<nil>";
    if (n->Hide) out += " [hidden]";
    if (n->External) out += " ext:" + n->External->Ref->String();
    if (!n->Values.empty()) out += " rules:" + std::to_string(n->Values.size());
    out += "\n";
    std::vector<const TreeNode*> kids;
    // The sort works on a copy of the pointers, so the output is ordered while the const tree
    // keeps its own order.
    for (const auto& c : n->children_) kids.push_back(c.get());
    std::stable_sort(kids.begin(), kids.end(),
                     [](const TreeNode* a, const TreeNode* b) { return Compare(a->Key.get(), b->Key.get()) < 0; });
    // Pushed from last to first, so siblings print in order. The last one gets the corner, and
    // blanks instead of a bar for the lines below it.
    for (size_t i = kids.size(); i-- > 0;) {
      bool last = i + 1 == kids.size();
      stack.push_back({kids[i], item.child_prefix + (last ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 "),
                       item.child_prefix + (last ? "    " : "\u2502   ")});
    }
  }
  return out;
}

std::unique_ptr<TreeNode> NewRuleTree(ModuleTreeNode* mtree) {
  auto root = std::make_unique<TreeNode>();
  if (mtree != nullptr) {
    root->Key = mtree->Key;
    mtree->DepthFirst([&](ModuleTreeNode* node) {
      for (const auto& m : node->Modules) {
        if (m->Rules.empty() && m->Package && m->Package->Path) {
          if (const auto* p = m->Package->Path->get()->As<Ref>()) root->add(p->span(), nullptr);
        }
        for (const auto& r : m->Rules) {
          // Only the ground start of a rule's reference can name tree nodes, so rules that differ
          // after it share one node.
          std::vector<TermPtr> prefix = detail::GroundPrefix(detail::FullRefTerms(*r));
          root->add(TermSpan(prefix), r);
        }
      }
      return false;
    });
  }
  if (TreeNode* d = root->Child(*Var::New("data"))) {
    if (TreeNode* s = d->Child(*StringValue::New("system"))) s->Hide = true;
  }
  // Sorting comes last because add appends children unsorted. It moves owning pointers but not
  // nodes, so the pointers on the walk's stack stay valid.
  root->DepthFirst([](TreeNode* n) {
    n->sortChildren();
    return false;
  });
  return root;
}

}  // namespace pexo::ast
