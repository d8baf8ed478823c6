// The module tree.
#include "pexo/ast/module_tree.h"

#include "pexo/ast/term.h"

namespace pexo::ast {

namespace {

// The index key of a child key value: its kind and text.
std::string IndexKey(const Value& v) {
  // The one-letter prefix keeps kinds apart: the string data is indexed as "sdata" and the
  // variable data as "vdata", so they lead to different children even though their texts match.
  if (const auto* s = v.As<StringValue>()) return "s" + std::string(s->text());
  if (const auto* x = v.As<Var>()) return "v" + std::string(x->name());
  return "x" + v.String();
}

}  // namespace

ModuleTreeNode* ModuleTreeNode::Child(const Value& key) const {
  // A missing key gives nullptr, which NewModuleTree takes as the cue to create the child and find
  // as the place to stop.
  auto it = index_.find(IndexKey(key));
  return it == index_.end() ? nullptr : it->second;
}

ModuleTreeNode* ModuleTreeNode::AddChild(ValuePtr key) {
  auto child = std::make_unique<ModuleTreeNode>();
  child->Key = std::move(key);
  ModuleTreeNode* raw = child.get();
  // The raw pointer stays valid because each node lives in its own heap block: when Children
  // grows, only the owning pointers move. A second child under the same key would take over this
  // index slot while the first stayed in Children.
  index_[IndexKey(*raw->Key)] = raw;
  Children.push_back(std::move(child));
  return raw;
}

size_t ModuleTreeNode::Size() const {
  size_t n = 0;
  std::vector<const ModuleTreeNode*> stack{this};
  while (!stack.empty()) {
    const ModuleTreeNode* x = stack.back();
    stack.pop_back();
    n += x->Modules.size();
    for (const auto& c : x->Children) stack.push_back(c.get());
  }
  return n;
}

void ModuleTreeNode::DepthFirst(const std::function<bool(ModuleTreeNode*)>& f) {
  std::vector<ModuleTreeNode*> stack{this};
  while (!stack.empty()) {
    ModuleTreeNode* x = stack.back();
    stack.pop_back();
    // True prunes only the subtree below x; nodes already on the stack are still visited.
    if (f(x)) continue;
    // Pushed in reverse so that the first child is popped first. With children a and b, the whole
    // subtree of a is visited before b.
    for (auto it = x->Children.rbegin(); it != x->Children.rend(); ++it) stack.push_back(it->get());
  }
}

std::pair<ModuleTreeNode*, std::vector<TermPtr>> ModuleTreeNode::find(const Ref& ref) {
  ModuleTreeNode* node = this;
  size_t i = 0;
  for (; i < ref.size(); ++i) {
    const Value* v = ref[i]->get();
    ModuleTreeNode* next = nullptr;
    // Only the leading term gets this conversion. A variable further along is looked up as a
    // variable and so does not match a string child.
    if (i == 0 && v->kind() == ValueKind::kVar) {
      next = node->Child(*StringValue::New(v->As<Var>()->name()));
    } else if (v->kind() == ValueKind::kString || v->kind() == ValueKind::kVar) {
      next = node->Child(*v);
    }
    if (next == nullptr) break;
    node = next;
  }
  std::vector<TermPtr> rest;
  if (i < ref.size()) {
    const TermPtr& first = ref[i];
    if (const auto* s = first->get()->As<StringValue>()) {
      // The rest can stand as a reference of its own, headed by a variable. Following a.b.c when
      // only a and b exist returns the node of b and the rest c, which keeps its source location.
      rest.push_back(MakeRc<Term>(Var::New(s->text()), first->Loc()));
    } else {
      rest.push_back(first);
    }
    for (size_t j = i + 1; j < ref.size(); ++j) rest.push_back(ref[j]);
  }
  return {node, std::move(rest)};
}

std::string ModuleTreeNode::String() const {
  std::string keys = "[";
  for (size_t i = 0; i < Children.size(); ++i) {
    if (i > 0) keys += " ";
    keys += Children[i]->Key ? Children[i]->Key->String() : "<nil>";
  }
  keys += "]";
  std::string rules = "[";
  bool first = true;
  for (const auto& m : Modules) {
    for (const auto& r : m->Rules) {
      if (!first) rules += " ";
      first = false;
      rules += r->Head ? ast::String(*r->Head) : "";
    }
  }
  rules += "]";
  return ostrel::Format("<ModuleTreeNode key:%v children:%v rules:%v hide:%v>", Key ? Key->String() : "<nil>", keys,
                        rules, Hide);
}

std::unique_ptr<ModuleTreeNode> NewModuleTree(const std::map<std::string, ModulePtr>& mods) {
  auto root = std::make_unique<ModuleTreeNode>();
  for (const auto& [name, m] : mods) {
    // Modules without a package path that is a reference are left out, so Size can be smaller than
    // mods.
    if (!m || !m->Package || !m->Package->Path) continue;
    const auto* path = m->Package->Path->get()->As<Ref>();
    if (path == nullptr) continue;
    ModuleTreeNode* node = root.get();
    for (size_t i = 0; i < path->size(); ++i) {
      const ValuePtr& key = (*path)[i]->value();
      ModuleTreeNode* c = node->Child(*key);
      if (c == nullptr) {
        c = node->AddChild(key);
        const auto* s = key->As<StringValue>();
        // Index 0 is the document variable and index 1 the first name below it, so data.system is
        // hidden but data.foo.system is not. Deciding this at creation is enough, since the same
        // prefix always leads to the same node.
        c->Hide = i == 1 && s != nullptr && s->text() == "system";
      }
      node = c;
    }
    node->Modules.push_back(m);
  }
  return root;
}

}  // namespace pexo::ast
