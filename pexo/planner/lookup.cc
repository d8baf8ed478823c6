// The lookup optimisation: a data reference whose path runs through rules with bound variables becomes
// one dynamic call, picked at run time by the function paths, instead of an enumeration of the subtree.
#include "pexo/ast/text.h"
#include "pexo/planner/planner_internal.h"

namespace pexo::planner::detail {

namespace {

std::string ListText(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  return out + "]";
}

// Whether a rule's full reference holds a variable after its head.
bool NonGroundRef(const ast::Rule& r) {
  auto ref = ast::RuleRef(r);
  if (!ref) return false;
  const auto* rr = (*ref)->get()->As<ast::Ref>();
  if (rr == nullptr) return false;
  for (size_t i = 1; i < rr->size(); ++i) {
    if (!(*rr)[i]->IsGround()) return true;
  }
  return false;
}

}  // namespace

LookupPlan Impl::optimizeLookup(const RuleTrie* node, const ast::Ref& ref) {
  // The reference's text is only needed by the debug lines.
  const std::string text = debug != nullptr ? ref.String() : std::string();
  if (node == nullptr) {
    debugf("no optimization of %s: trie is nil", text);
    return {};
  }
  // Functions of a with scope that replaces a function by a variable take that variable as a further
  // parameter, which a dynamic call, always given input and data alone, cannot pass.
  if (funcs.argVars() != 2) {
    debugf("no optimization of %s: functions of this scope take %d implicit parameters", text, funcs.argVars());
    return {};
  }
  auto cut = [&](size_t i) { return debug != nullptr ? RefText(ref.span().first(i + 1)) : std::string(); };
  auto withRules = [](const std::vector<const RuleTrie*>& level) -> const RuleTrie* {
    for (const RuleTrie* n : level) {
      if (!n->Rules().empty()) return n;
    }
    return nullptr;
  };

  std::vector<const RuleTrie*> level = {node};
  std::vector<const RuleTrie*> final;
  size_t stop = 0;
  bool crossed = false;
  for (size_t i = 1; i < ref.size(); ++i) {
    const ast::Value* t = ref[i]->get();
    std::vector<const RuleTrie*> next;
    if (t->kind() == ast::ValueKind::kString) {
      if (const RuleTrie* n = withRules(level)) {
        debugf("no optimization of %s: node with rules (%s)", text, ListText(refsOfRules(n->Rules())));
        return {};
      }
      for (const RuleTrie* n : level) {
        if (const RuleTrie* c = n->Get(t)) next.push_back(c);
      }
    } else if (const auto* v = t->As<ast::Var>()) {
      if (!vars.Get(v->name())) {
        debugf("no optimization of %s: ref[%d] is unseen var: %s", text, i, v->name());
        return {};
      }
      if (const RuleTrie* n = withRules(level)) {
        debugf("no optimization of %s: node with rules (%s)", text, ListText(refsOfRules(n->Rules())));
        return {};
      }
      crossed = true;
      for (const RuleTrie* n : level) {
        for (const ast::ValuePtr& k : n->Children()) next.push_back(n->Get(k.get()));
      }
    } else {
      debugf("no optimization of %s: ref[%d] is type %s", text, i, ast::ValueName(*t));
      return {};
    }

    size_t relevant = 0;
    if (i + 1 < ref.size()) {
      const ast::Value* after = ref[i + 1]->get();
      const bool var = after->kind() == ast::ValueKind::kVar;
      for (const RuleTrie* n : next) relevant += var ? n->ChildrenCount() : (n->Get(after) != nullptr ? 1 : 0);
    }
    if (relevant == 0) {
      debugf("ref %s: all nodes have 0 relevant children, break", cut(i));
      final = std::move(next);
      stop = i;
      break;
    }
    if (i + 1 == ref.size() - 1) {
      bool nonGround = false;
      for (const RuleTrie* n : next) {
        for (const ast::RulePtr& r : n->rules) nonGround = nonGround || NonGroundRef(*r);
      }
      if (nonGround) {
        debugf("ref %s: at least one node has 1+ non-ground ref rules, break", cut(i));
        final = std::move(next);
        stop = i;
        break;
      }
    }
    level = std::move(next);
  }

  if (!crossed) {
    debugf("no optimization of %s: no vars seen before trie descend encountered no children", text);
    return {};
  }
  LookupPlan out;
  for (const RuleTrie* n : final) {
    // A function is no part of the data document, and the dynamic call, which passes input and data
    // alone, would call it with too few arguments: such a reference is planned by enumeration.
    if (n->Arity() > 0) {
      debugf("no optimization of %s: node with functions (%s)", text, ListText(refsOfRules(n->Rules())));
      return {};
    }
    std::vector<ast::RulePtr> rs = n->Rules();
    // A node without rules of its own but with rules below would be left out of the dynamic call, and
    // its rules' values lost; such a reference is planned by enumeration instead.
    if (rs.empty() && !n->Children().empty()) {
      debugf("no optimization of %s: unbalanced ruletrie", text);
      return {};
    }
    if (!rs.empty()) out.ruleSets.push_back(std::move(rs));
  }
  out.applies = true;
  out.index = stop;
  if (out.ruleSets.empty()) {
    debugf("ref %s: nothing to plan, no rule leaves", cut(stop));
    return out;
  }
  out.path.push_back(ir::StringIndex(getStringConst(ostrel::Format("g%d", funcs.gen()))));
  for (size_t j = 1; j <= stop; ++j) {
    const ast::Value* t = ref[j]->get();
    if (const auto* v = t->As<ast::Var>()) {
      out.path.push_back(vars.GetOrEmpty(v->name()));
    } else {
      out.path.push_back(ir::StringIndex(getStringConst(t->As<ast::StringValue>()->text())));
    }
  }
  return out;
}

}  // namespace pexo::planner::detail
