// The rule trie and the planning of rule sets into plan functions.
#include <algorithm>

#include "pexo/planner/planner_internal.h"

namespace pexo::planner::detail {

namespace {

// Removes the key from `planning` on every way out of planRules.
class PlanningGuard {
 public:
  // Holds a reference to the caller's set, which must outlive the guard, but its own copy of the
  // key.
  PlanningGuard(std::set<std::string>& planning, std::string key) : planning_(planning), key_(std::move(key)) {
    planning_.insert(key_);
  }
  ~PlanningGuard() { planning_.erase(key_); }
  // A copy would erase the key a second time, possibly while the set is still being planned.
  PlanningGuard(const PlanningGuard&) = delete;
  PlanningGuard& operator=(const PlanningGuard&) = delete;

 private:
  std::set<std::string>& planning_;
  std::string key_;
};

// The index of the first term after the head that is not a string; the length when there is none.
size_t FirstNonString(const ast::Ref& ref) {
  // Starts at 1 because the head is a variable, not a string. `data.a.p[x]` gives 3, and
  // `data.a.p` gives its length, also 3.
  for (size_t i = 1; i < ref.size(); ++i) {
    if (ref[i]->get()->kind() != ast::ValueKind::kString) return i;
  }
  return ref.size();
}

}  // namespace

// Rule trie.

RuleTrie* RuleTrie::Get(const ast::Value* key) const {
  // Each key maps to a stack whose top is the current node. The result is null for an unknown key,
  // an emptied stack, or a top that Push set to null to hide the nodes below.
  auto it = children.find(key);
  if (it == children.end() || it->second.empty()) return nullptr;
  return it->second.back().get();
}

// Follows the reference exactly. An empty reference yields this node, and a missing or hidden step
// yields null.
RuleTrie* RuleTrie::Lookup(ast::TermSpan ref) const {
  const RuleTrie* node = this;
  for (const TermPtr& t : ref) {
    node = node->Get(t->get());
    if (node == nullptr) return nullptr;
  }
  return const_cast<RuleTrie*>(node);
}

// Like Lookup, but stops at the first node below this one that holds rules. With rules at
// `data.a.p`, looking up `data.a.p.q` returns the node of `data.a.p`, since its function already
// covers everything beneath.
RuleTrie* RuleTrie::LookupShallowest(ast::TermSpan ref) const {
  const RuleTrie* node = this;
  for (const TermPtr& t : ref) {
    node = node->Get(t->get());
    if (node == nullptr) return nullptr;
    if (!node->rules.empty()) return const_cast<RuleTrie*>(node);
  }
  return const_cast<RuleTrie*>(node);
}

RuleTrie* RuleTrie::Insert(ast::TermSpan ref) {
  RuleTrie* node = this;
  for (const TermPtr& t : ref) {
    Stack& stack = node->children[t->value()];
    // A null top means the key is hidden, so a new node is stacked above it rather than reviving
    // the hidden one.
    if (stack.empty() || !stack.back()) stack.push_back(std::make_shared<RuleTrie>());
    node = stack.back().get();
  }
  return node;
}

// A reference that runs through a node with rules joins that node, so no separate node appears
// below an existing rule set.
RuleTrie* RuleTrie::LookupOrInsert(ast::TermSpan ref) {
  if (RuleTrie* node = LookupShallowest(ref)) return node;
  return Insert(ref);
}

// Hides the last key of the reference by stacking a null over it; Pop with the same reference
// takes the top off again. Nothing happens if the parent does not exist.
void RuleTrie::Push(ast::TermSpan ref) {
  if (ref.empty()) return;
  RuleTrie* node = Lookup(ref.first(ref.size() - 1));
  if (node != nullptr) node->children[ref.back()->value()].push_back(nullptr);
}

void RuleTrie::Pop(ast::TermSpan ref) {
  if (ref.empty()) return;
  RuleTrie* node = Lookup(ref.first(ref.size() - 1));
  if (node == nullptr) return;
  auto it = node->children.find(ref.back()->get());
  // The entry stays in the map even when its stack becomes empty, which is why the readers test
  // for an empty stack.
  if (it != node->children.end() && !it->second.empty()) it->second.pop_back();
}

// A node without rules of its own returns nothing, even if its children have some. planRefData
// relies on this to tell a callable position from a mere path step. Otherwise the rules of direct,
// visible children are added, but not those deeper down.
std::vector<ast::RulePtr> RuleTrie::Rules() const {
  if (rules.empty()) return {};
  std::vector<ast::RulePtr> out = rules;
  for (const auto& [key, stack] : children) {
    if (!stack.empty() && stack.back()) out.insert(out.end(), stack.back()->rules.begin(), stack.back()->rules.end());
  }
  return out;
}

// Lists visible keys in the map's order, so Get on a returned key gives a node, not null, while
// the trie is unchanged.
std::vector<ast::ValuePtr> RuleTrie::Children() const {
  std::vector<ast::ValuePtr> out;
  for (const auto& [key, stack] : children) {
    if (!stack.empty() && stack.back()) out.push_back(key);
  }
  return out;
}

std::vector<ast::RulePtr> RuleTrie::DescendantRules() const {
  std::vector<ast::RulePtr> out = rules;
  for (const auto& [key, stack] : children) {
    // Visits all levels of the stack, so rules hidden by Push are included too, unlike in Rules
    // and Children.
    for (const auto& node : stack) {
      if (!node) continue;
      std::vector<ast::RulePtr> below = node->DescendantRules();
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  return out;
}

// Judged by the first rule alone, so rules sharing a node are expected to take the same number of
// arguments. Zero also covers nodes without rules.
int RuleTrie::Arity() const {
  std::vector<ast::RulePtr> rs = Rules();
  if (rs.empty() || !rs.front()->Head) return 0;
  return static_cast<int>(rs.front()->Head->Args.size());
}

// Planning.

Status Impl::buildFunctrie() {
  for (const ast::ModulePtr& m : modules) {
    if (!m) continue;
    if (m->Rules.empty()) {
      if (m->Package && m->Package->Path) {
        // A package without rules still gets a node, so reading it yields an empty object rather
        // than undefined.
        if (const auto* ref = m->Package->Path->get()->As<ast::Ref>()) rules.LookupOrInsert(ref->span());
      }
      continue;
    }
    for (const ast::RulePtr& r : m->Rules) {
      allRules.push_back(r);
      OSTREL_ASSIGN_OR_RETURN(TermPtr ref, ast::RuleRef(*r));
      const auto* full = ref->get()->As<ast::Ref>();
      if (full == nullptr) return ostrel::Unexpected(ostrel::Error("illegal rule reference: " + ref->String()));
      ast::Rc<ast::Ref> prefix = full->StringPrefix();
      RuleTrie* node = rules.LookupOrInsert(prefix->span());
      // Rules already placed deeper are pulled up. If `data.a.p.q` came first and `data.a.p`
      // follows, both end on the `data.a.p` node and are planned as one function. In the other
      // order, LookupOrInsert finds that node directly.
      std::vector<ast::RulePtr> collected = node->DescendantRules();
      collected.push_back(r);
      node->rules = std::move(collected);
      node->children.clear();
    }
  }
  return ostrel::OkStatus();
}

// Plans one rule set as one function and returns its name; a repeated call for the same prefix
// returns the stored name. It can be entered while another function is half planned, so it swaps
// the planner's state out and puts it back at the end.
ostrel::Result<std::string> Impl::planRules(std::vector<ast::RulePtr> rs) {
  if (rs.empty()) return ostrel::Unexpected(ostrel::Error("illegal rule set: no rules to plan"));
  for (const ast::RulePtr& r : rs) plannedRules.insert(r.get());

  // Each rule with its full reference; longer references first, then in reference order.
  struct Entry {
    ast::RulePtr rule;
    ast::Rc<ast::Ref> ref;
  };
  std::vector<Entry> entries;
  entries.reserve(rs.size());
  for (const ast::RulePtr& r : rs) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr t, ast::RuleRef(*r));
    const auto* ref = t->get()->As<ast::Ref>();
    if (ref == nullptr || ref->empty() || !r->Head) {
      return ostrel::Unexpected(ostrel::Error("illegal rule reference: " + t->String()));
    }
    entries.push_back({r, ast::Rc<ast::Ref>::Share(const_cast<ast::Ref*>(ref))});
  }
  // The longest reference has to come first: its length decides below whether the function builds
  // nested objects, and its rule supplies the argument count and the head form.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.ref->size() != b.ref->size()) return a.ref->size() > b.ref->size();
    return a.ref->Compare(*b.ref) < 0;
  });
  const ast::Ref& first = *entries.front().ref;

  size_t pathLen = first.size();
  // The shared name stops at the earliest term that is not a string in any rule. For
  // `data.a.p.b[x]` and `data.a.p[y].c` the indexes are 4 and 3, so pathLen is 3 and the key
  // covers `data.a.p`. The strings are read from the first entry alone, so the rules must agree on
  // these terms.
  for (const Entry& e : entries) pathLen = std::min(pathLen, FirstNonString(*e.ref));
  std::vector<std::string> pathStrings;
  for (size_t i = 1; i < pathLen; ++i) pathStrings.emplace_back(first[i]->get()->As<ast::StringValue>()->text());
  const std::string key = RefText(first.span().first(pathLen));

  if (auto name = funcs.Get(key)) return *name;
  // The name is registered only after planning ends, so meeting a key still in `planning` means
  // that the rules refer to themselves, directly or through others. Without this test the planner
  // would recurse without end.
  if (planning.count(key) != 0) {
    ostrel::Error err = ostrel::Errorf(
        "reference to %s is not supported: rules sharing that path prefix are planned as a single function", key);
    if (loc) err = ostrel::Wrap(err, "%s", loc->String());
    return ostrel::Unexpected(err);
  }
  PlanningGuard guard(planning, key);

  VarStack savedVars = vars;
  ir::Block* savedCurr = curr;
  ir::Operand savedTarget = ltarget;
  int64_t savedNext = lnext;
  ast::LocationPtr savedLoc = loc;
  // Locals are numbered per function. With two implicit parameters and one argument, the
  // parameters take 0 and 1, the return local 2, the argument 3 and `result` 4.
  lnext = 0;
  const ast::RulePtr& refRule = entries.front().rule;
  loc = refRule->Head->Location;

  auto fn = std::make_unique<ir::Func>();
  for (int64_t i = 0; i < funcs.argVars(); ++i) fn->Params.push_back(newLocal());
  const std::vector<ir::Local> implicitParams = fn->Params;
  fn->Name = ostrel::Format("g%d.%s", funcs.gen(), key);
  fn->Return = newLocal();
  fn->Path.push_back(ostrel::Format("g%d", funcs.gen()));
  fn->Path.insert(fn->Path.end(), pathStrings.begin(), pathStrings.end());
  std::vector<ir::Local> explicitParams;
  for (size_t i = 0; i < refRule->Head->Args.size(); ++i) explicitParams.push_back(newLocal());
  fn->Params.insert(fn->Params.end(), explicitParams.begin(), explicitParams.end());
  const ir::Local ret = fn->Return;

  // A head with a value defines one value per reference; a head without one contributes its key to
  // a set.
  const bool single = refRule->Head->Value != nullptr;
  const bool nested = first.size() > pathLen;
  // Collections exist before any rule runs, so they come out empty when no body holds. A single
  // value that is not nested gets no initial value and stays undefined.
  if (single && nested) {
    fn->Blocks.push_back(blockWithStmt(MakeObjectStmt(ret)));
  } else if (!single) {
    fn->Blocks.push_back(blockWithStmt(nested ? MakeObjectStmt(ret) : MakeSetStmt(ret)));
  }

  const ir::Local result = newLocal();
  const std::vector<std::string> scopeVars = funcs.vars();
  ast::LocationPtr headLoc = loc;
  ast::RulePtr defaultRule;

  for (const Entry& e : entries) {
    // Set aside until the other rules are planned, since its value counts only when they leave
    // `ret` undefined.
    if (e.rule->Default) {
      defaultRule = e.rule;
      continue;
    }
    std::vector<ir::BlockPtr>* chain = &fn->Blocks;
    if (e.rule->Else) {
      auto holder = Make<ir::BlockStmt>();
      ir::BlockStmt* bs = holder.get();
      fn->Blocks.push_back(blockWithStmt(std::move(holder)));
      chain = &bs->Blocks;
    }
    bool firstOfChain = true;
    for (const ast::Rule* r = e.rule.get(); r != nullptr; r = r->Else.get()) {
      loc = r->Head ? r->Head->Location : nullptr;
      // Bodies reuse the local numbers after `result`, 5 and up in the example above, and start
      // with a fresh variable stack holding the implicit parameters, so nothing bound in one body
      // leaks into another.
      lnext = result.V + 1;
      vars = VarStack();
      for (size_t i = 0; i < implicitParams.size() && i < scopeVars.size(); ++i)
        vars.Put(scopeVars[i], implicitParams[i]);
      chain->push_back(std::make_unique<ir::Block>());
      curr = chain->back().get();
      // `result` is shared by the rules, so the first body of a chain clears what an earlier rule
      // left. Each else body then continues only if no body before it in the chain produced a
      // value.
      appendStmt(firstOfChain ? MakeReset(result) : MakeIsUndefined(result));
      firstOfChain = false;
      if (!r->Head) return ostrel::Unexpected(ostrel::Error("illegal rule: no head"));
      const ast::Head& head = *r->Head;
      const ast::Rule& rule = *r;
      const ast::Ref& ruleRef = *e.ref;
      // Arguments are unified before the body so that it can use their variables. The head is
      // planned in the innermost continuation and so runs only where the body holds.
      OSTREL_RETURN_IF_ERROR(planFuncParams(explicitParams, head.Args, 0, [&]() -> Status {
        return planQuery(rule.Body, 0, [&]() -> Status {
          if (single && !nested) {
            return planTerm(head.Value, [&]() -> Status {
              appendStmt(MakeAssignVarOnce(ltarget, result));
              return ostrel::OkStatus();
            });
          }
          // The terms between the shared prefix and the last one. For `data.a.p.b[x]` with pathLen
          // 3, this is one term, `b`, and `last` is `x`; for `data.a.p[y]` it is empty.
          ast::TermSpan inner = ruleRef.span().subspan(pathLen, ruleRef.size() - pathLen - 1);
          const TermPtr& last = ruleRef[ruleRef.size() - 1];
          if (single) {
            return planTerm(head.Value, [&]() -> Status {
              // Saved because planning the path terms below overwrites `ltarget`.
              ir::Operand v = ltarget;
              return planNestedObjects(ret, inner, [&](ir::Local o) -> Status {
                return planTerm(last, [&]() -> Status {
                  auto ins = Make<ir::ObjectInsertOnceStmt>();
                  ins->Key = ltarget;
                  ins->Value = v;
                  ins->Object = o;
                  appendStmt(std::move(ins));
                  return ostrel::OkStatus();
                });
              });
            });
          }
          if (!nested) {
            return planTerm(head.Key, [&]() -> Status {
              appendStmt(MakeSetAdd(ltarget, ret));
              return ostrel::OkStatus();
            });
          }
          return planNestedObjects(ret, inner, [&](ir::Local o) -> Status {
            return planTerm(last, [&]() -> Status {
              ir::Operand k = ltarget;
              return planTerm(head.Key, [&]() -> Status {
                ir::Operand elem = ltarget;
                // Fetches the set already stored under this key or starts a new one, so elements
                // from several rules with the same key gather in one set.
                return planDotOr(o, k, /*makeSet=*/true, [&](ir::Local s) -> Status {
                  appendStmt(MakeSetAdd(elem, s));
                  appendStmt(MakeObjectInsert(k, s, o));
                  return ostrel::OkStatus();
                });
              });
            });
          });
        });
      }));
    }
    // Closes the chain by passing its value on to `ret`, which is shared across the rules. Sets
    // and nested objects are written into `ret` directly and need no such step.
    if (single && !nested) {
      chain->push_back(std::make_unique<ir::Block>());
      curr = chain->back().get();
      appendStmt(MakeIsDefined(result));
      appendStmt(MakeAssignVarOnce(result, ret));
    }
  }

  if (defaultRule) {
    loc = defaultRule->Head->Location;
    // The default applies when no other rule assigned `ret`: with `default p := false` and no body
    // that holds, the function returns false.
    fn->Blocks.push_back(blockWithStmt(MakeIsUndefined(ret)));
    curr = fn->Blocks.back().get();
    const ast::Head& head = *defaultRule->Head;
    OSTREL_RETURN_IF_ERROR(planQuery(defaultRule->Body, 0, [&]() -> Status {
      return planTerm(head.Value, [&]() -> Status {
        appendStmt(MakeAssignVarOnce(ltarget, ret));
        return ostrel::OkStatus();
      });
    }));
  }

  loc = headLoc;
  auto rstmt = Make<ir::ReturnLocalStmt>();
  rstmt->Source = ret;
  fn->Blocks.push_back(blockWithStmt(std::move(rstmt)));

  // The name is copied out first because the function is moved away on the next line.
  std::string name = fn->Name;
  appendFunc(std::move(fn));
  funcs.Add(key, name);
  // The caller goes on in its own block with its own local numbering, target and variables, as if
  // no function had been planned in between.
  lnext = savedNext;
  ltarget = savedTarget;
  vars = std::move(savedVars);
  curr = savedCurr;
  loc = savedLoc;
  return name;
}

// Plans a fetch-or-create of `obj[key]` into `v`, then `iter`, then stores `v` back under the key.
Status Impl::planDotOr(ir::Local obj, ir::Operand key, bool makeSet, LocalIter iter) {
  ir::Block* saved = curr;
  auto d = std::make_unique<ir::Block>();
  curr = d.get();
  ir::Local v = newLocal();
  appendStmt(MakeDot(obj, key, v));
  // Leaves `d` and `w`, so an existing value skips the statement that would replace it with an
  // empty collection. If the dot is undefined, only `d` ends and that statement runs.
  appendStmt(MakeBreak(1));
  std::vector<ir::BlockPtr> inner;
  inner.push_back(std::move(d));
  auto w = BlockOf(MakeBlockStmt(std::move(inner)), makeSet ? MakeSetStmt(v) : MakeObjectStmt(v));
  curr = saved;
  std::vector<ir::BlockPtr> outer;
  outer.push_back(std::move(w));
  appendStmt(MakeBlockStmt(std::move(outer)));
  OSTREL_RETURN_IF_ERROR(iter(v));
  // Comes after `iter` so that `v` is filled before it is attached; a newly made collection would
  // otherwise never reach `obj`.
  appendStmt(MakeObjectInsert(key, v, obj));
  return ostrel::OkStatus();
}

// Goes down one level per term and gives `iter` the innermost object. For terms b and c it opens
// `obj.b`, then `obj.b.c`, and the stores run from the inside out: c into b, then b into `obj`.
Status Impl::planNestedObjects(ir::Local obj, ast::TermSpan terms, LocalIter iter) {
  if (terms.empty()) return iter(obj);
  return planTerm(terms.front(), [&]() -> Status {
    return planDotOr(obj, ltarget, /*makeSet=*/false,
                     [&](ir::Local v) -> Status { return planNestedObjects(v, terms.subspan(1), iter); });
  });
}

// Pairs parameters with head arguments by position and stops at the shorter list. Unifying lets an
// argument be a variable to bind or a pattern to match.
Status Impl::planFuncParams(const std::vector<ir::Local>& params, const std::vector<TermPtr>& args, size_t index,
                            PlanIter iter) {
  if (index >= args.size() || index >= params.size()) return iter();
  return planUnifyLocal(params[index], args[index],
                        [&]() -> Status { return planFuncParams(params, args, index + 1, iter); });
}

std::vector<std::string> Impl::refsOfRules(const std::vector<ast::RulePtr>& rs) const {
  std::vector<std::string> out;
  for (const ast::RulePtr& r : rs) {
    // Rules without a head are dropped, so the result can be shorter than the input and its
    // positions need not match.
    if (!r->Head) continue;
    if (!r->Head->Reference.empty()) {
      out.push_back(RefText(r->Head->Reference));
    } else {
      out.push_back(r->Head->Name);
    }
  }
  return out;
}

}  // namespace pexo::planner::detail
