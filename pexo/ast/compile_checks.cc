// The checks that rules fit together and that calls can be made: rule and data-path conflicts,
// undefined functions and arity errors, calls of functions without a result used as values, unsafe and
// deprecated built-ins.
#include <algorithm>

#include "pexo/ast/checks_internal.h"
#include "pexo/ast/module_tree.h"

namespace pexo::ast {

namespace detail {

namespace {

struct ruleRef {
  Rc<Ref> ref;
  LocationPtr loc;
};

// A list of references none of which is a prefix of another; the shortest are kept.
class ruleRefSet {
 public:
  // Keeps the class's rule on each insert. With a.b held, adding a.b.c changes nothing; with a.b.c
  // and a.b.d held, adding a.b drops both and takes their place.
  void AddPrefix(Rc<Ref> ref, LocationPtr loc) {
    for (const auto& e : entries_) {
      if (ref->HasPrefix(*e.ref)) return;
    }
    std::vector<ruleRef> next;
    next.reserve(entries_.size() + 1);
    // The reference is copied here, not moved, because the loop below still compares the old
    // entries with it.
    next.push_back({ref, std::move(loc)});
    for (auto& e : entries_) {
      if (!e.ref->HasPrefix(*ref)) next.push_back(std::move(e));
    }
    entries_ = std::move(next);
  }
  // Callable on an expiring set only, since it moves the entries out and leaves the set spent.
  // Sorting by reference makes the listing in a message independent of the order of insertion.
  std::vector<ruleRef> Sorted() && {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const ruleRef& a, const ruleRef& b) { return a.ref->Compare(*b.ref) < 0; });
    return std::move(entries_);
  }

 private:
  std::vector<ruleRef> entries_;
};

// Starts at the node's children, so the rules of the node itself are never in the result. With
// functions_only, rules without arguments are passed over.
std::vector<ruleRef> flattenMatchingChildren(TreeNode* node, bool functions_only) {
  ruleRefSet set;
  for (const auto& child : node->children()) {
    child->DepthFirst([&](TreeNode* n) {
      for (const auto& r : n->Values) {
        if (functions_only && r->Head->Args.empty()) continue;
        set.AddPrefix(FullRef(*r), r->Location);
      }
      return false;
    });
  }
  return std::move(set).Sorted();
}

// The text is made to follow "conflicts with" directly: a colon, then one indented line for each
// entry. References show the names from the policy instead of generated variables.
std::string formatConflict(const std::vector<ruleRef>& entries,
                           const std::unordered_map<std::string, std::string>& rewritten) {
  std::string out = ":\n";
  for (const auto& e : entries) {
    out += "  rule ";
    out += RewriteVarsInRef(*e.ref->CopyNonGround(), rewritten)->String();
    out += " at ";
    out += String(e.loc.get());
    out += "\n";
  }
  // Drops the newline after the last entry.
  out.pop_back();
  return out;
}

std::string Joined(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += "/";
    out += path[i];
  }
  return out;
}

// Walks the subtree with an explicit stack, where each entry owns the path of its parent. Nodes
// without rules are not looked up but still lead to their children. A node whose key is not a
// string ends its branch, as it has no data path.
Errors checkDocumentConflicts(TreeNode* start, const PathExistsFn& exists, std::vector<std::string> parent) {
  Errors errs;
  std::vector<std::pair<TreeNode*, std::vector<std::string>>> stack{{start, std::move(parent)}};
  while (!stack.empty()) {
    auto [node, path] = std::move(stack.back());
    stack.pop_back();
    const auto* key = node->Key ? node->Key->As<StringValue>() : nullptr;
    if (key == nullptr) continue;
    path.emplace_back(key->text());
    if (!node->Values.empty()) {
      auto found = exists(path);
      const LocationPtr& loc = node->Values[0]->Location;
      if (!found) {
        errs.push_back(
            NewError(kCompileErr, loc, "conflict check for data path %v: %v", Joined(path), found.error().message()));
        // After a failed lookup or a conflict the branch is left, so one clash is not reported
        // again for every path below it.
        continue;
      }
      if (*found) {
        errs.push_back(NewError(kCompileErr, loc, "conflicting rule for data path %v found", Joined(path)));
        continue;
      }
    }
    const auto& kids = node->children();
    // Pushed in reverse so that the children are popped, and their errors reported, in the tree's
    // own order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(it->get(), path);
  }
  return errs;
}

}  // namespace

// The arity callback answers with a negative number for an unknown function. A call may have as
// many operands as the arity, or one more that receives the result: with arity 2, two or three
// operands pass and four are an error.
Errors checkUndefinedFuncs(const Compiler& c, Node node, const std::function<int(const Ref&)>& arity,
                           const std::unordered_map<std::string, std::string>& rewritten) {
  Errors errs;
  WalkExprs(node, [&](Expr& e) {
    const auto* call = e.CallTerms();
    if (call == nullptr) return false;
    Rc<Ref> op;
    if (const Ref* r = OperatorRef(e)) {
      op = Rc<Ref>::Share(const_cast<Ref*>(r));
    } else {
      // An operator that is not a reference is treated as an empty one, which is reported as
      // undefined without asking for its arity.
      op = NewRef(TermList());
    }
    const int n = op->empty() ? -1 : arity(*op);
    if (n < 0) {
      errs.push_back(
          NewError(kTypeErr, e.Location, "undefined function %v", RewriteVarsInRef(*op, rewritten)->String()));
      return true;
    }
    // The first call term is the operator, so it is not counted.
    const int k = static_cast<int>(call->size()) - 1;
    // A generated call must carry the result operand: with n = 2 it needs k = 3. That operand was
    // not written by the user, so k = 4 is reported as 3 arguments. Generated eq calls, such as
    // those of equalityFactory, have two operands and no result, so they are let through.
    if (e.Generated) {
      if (RefIsName(*op, "eq") || k == n + 1) return false;
      errs.push_back(arityMismatchError(c, *RewriteVarsInRef(*op, rewritten), e, n, k - 1));
      return true;
    }
    if (k == n || k == n + 1) return false;
    errs.push_back(arityMismatchError(c, *RewriteVarsInRef(*op, rewritten), e, n, k));
    return true;
  });
  return errs;
}

Errors checkUnsafeBuiltins(const std::set<std::string>& unsafe, Node node) {
  Errors errs;
  WalkExprs(node, [&](Expr& e) {
    if (e.CallTerms() == nullptr) return false;
    const Ref* op = OperatorRef(e);
    std::string text = op != nullptr ? op->String() : "";
    if (unsafe.count(text) != 0) {
      errs.push_back(NewError(kTypeErr, e.Location, "unsafe built-in function calls in expression: %v", text));
    }
    return false;
  });
  return errs;
}

// Goes through walkCalls, so calls nested in terms and calls in rule heads are matched as well as
// call expressions.
Errors checkDeprecatedBuiltins(const std::set<std::string>& deprecated, Node node) {
  Errors errs;
  walkCalls(node, [&](const Ref& op, const LocationPtr& loc) {
    std::string text = op.String();
    if (deprecated.count(text) != 0) {
      errs.push_back(NewError(kTypeErr, loc, "deprecated built-in function calls in expression: %v", text));
    }
  });
  return errs;
}

// A call has two forms, an expression with call terms and a Call value inside a term, and f is run
// for both. For an expression f gets the location of the whole expression, for a nested call that
// of its operator. Operators that are not references are skipped.
void walkCalls(Node node, const std::function<void(const Ref&, const LocationPtr&)>& f) {
  auto visit = [&](Node n) {
    if (Expr* e = n.expr()) {
      if (const Ref* op = OperatorRef(*e)) f(*op, e->Location);
      return false;
    }
    if (Term* t = n.term()) {
      if (const auto* call = t->get() ? t->get()->As<Call>() : nullptr) {
        if (!call->terms().empty()) {
          if (const auto* op = call->terms()[0]->get()->As<Ref>()) f(*op, call->terms()[0]->Loc());
        }
      }
    }
    return false;
  };
  Walk(node, visit);
  // The head references of rules are walked for calls as well.
  std::vector<Rule*> rules;
  if (Module* m = node.module()) {
    for (auto& r : m->Rules) {
      // Every else branch is a rule with a head of its own, so the whole chain is collected.
      for (Rule* x = r.get(); x != nullptr; x = x->Else.get()) rules.push_back(x);
    }
  } else if (Rule* r = node.rule()) {
    for (Rule* x = r; x != nullptr; x = x->Else.get()) rules.push_back(x);
  }
  for (Rule* r : rules) {
    for (auto& t : r->Head->Reference) Walk(Node::Of(t.get()), visit);
  }
}

// A call that stands as an expression keeps its operands in the expression's own terms. A Call
// value found inside a term is therefore one whose result is used, which a built-in without a
// result cannot supply.
Errors checkVoidCalls(const Compiler& c, Node node) {
  Errors errs;
  WalkTerms(node, [&](Term& t) {
    const auto* call = t.get() ? t.get()->As<Call>() : nullptr;
    if (call == nullptr || call->terms().empty()) return false;
    const auto* op = call->terms()[0]->get()->As<Ref>();
    if (op == nullptr) return false;
    const Builtin* b = CompilerAccess::builtinLoc(c, *op);
    if (b != nullptr && b->Decl && !BuiltinHasResult(*b)) {
      errs.push_back(NewError(kTypeErr, t.Loc(), "%v used as value", t.String()));
    }
    return false;
  });
  return errs;
}

// A built-in with a declaration gets the error built from that declaration. Other functions get
// the plain counts, for example "function f has arity 2, got 1 argument".
ErrorPtr arityMismatchError(const Compiler& c, const Ref& op, const Expr& e, int arity, int given) {
  if (const Builtin* b = CompilerAccess::builtinLoc(c, op); b != nullptr && b->Decl) {
    return newArityArgError(c, op, e, *b);
  }
  if (given == 1) {
    return NewError(kTypeErr, e.Location, "function %v has arity %d, got %d argument", op.String(),
                    static_cast<int64_t>(arity), static_cast<int64_t>(given));
  }
  return NewError(kTypeErr, e.Location, "function %v has arity %d, got %d arguments", op.String(),
                  static_cast<int64_t>(arity), static_cast<int64_t>(given));
}

}  // namespace detail

// Gives no errors when there is no rule tree, no lookup function or no data node. With no roots,
// or with an empty one among them, everything under data is checked; otherwise only what lies
// below each root.
ast::Errors CheckPathConflicts(const Compiler& c, const PathExistsFn& exists) {
  ast::Errors errs;
  if (!c.RuleTree || !exists) return errs;
  TreeNode* data = c.RuleTree->Child(*Var::New("data"));
  if (data == nullptr) return errs;
  const auto& roots = detail::CompilerAccess::pathConflictCheckRoots(c);
  const bool all = roots.empty() || std::find(roots.begin(), roots.end(), "") != roots.end();
  auto check_children = [&](TreeNode* node, const std::vector<std::string>& parent) {
    for (const auto& child : node->children()) {
      for (auto& e : detail::checkDocumentConflicts(child.get(), exists, parent)) errs.push_back(e);
    }
  };
  if (all) {
    check_children(data, {});
    return errs;
  }
  for (const auto& root : roots) {
    std::vector<std::string> segments;
    size_t start = 0;
    // Splits the root at its slashes: "a/b" gives the segments a and b, which lead from the data
    // node to the node a/b and serve as the parent path of its children.
    while (start <= root.size()) {
      size_t slash = root.find('/', start);
      segments.push_back(root.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    TreeNode* node = data;
    for (const auto& s : segments) {
      node = node->Child(*StringValue::New(s));
      if (node == nullptr) break;
    }
    // A root that no rule lies under has no node in the tree and is skipped.
    if (node != nullptr) check_children(node, segments);
  }
  return errs;
}

// Works in three passes: rules that share or lie under a node of the rule tree, rules against
// existing data, and rules against the packages of other modules. The first pass records at most
// one conflict for each node.
void Compiler::checkRuleConflicts() {
  if (!RuleTree) return;
  RuleTree->DepthFirst([&](TreeNode* node) {
    if (node->Values.empty()) return false;
    std::set<int> kinds;
    std::set<size_t> arities;
    std::vector<const Rule*> defaults;
    int complete = 0, partial = 0;
    bool ground_multi = false, dynamic_multi = false;
    std::string name;
    std::vector<detail::ruleRef> conflicts;
    for (const auto& rule : node->Values) {
      const Rule& r = *rule;
      Rc<Ref> full = detail::FullRef(r);
      name = detail::RewriteVarsInRef(*full->CopyNonGround(), RewrittenVars)->String();
      const Head& h = *r.Head;
      if (!h.Key && !h.Value) {
        recordErr(false, detail::InternalErr("unreachable"));
        continue;
      }
      // A head with no value, only a key, adds to a set of results. Such rules cannot share a node
      // with rules that give a single value.
      const bool multi = !h.Value;
      kinds.insert(multi ? 1 : 0);
      arities.insert(h.Args.size());
      if (r.Default) defaults.push_back(&r);
      const bool full_ground = detail::IsGroundRef(full->span());
      // A ground rule gives the whole document at this node, so any rule further down would define
      // a part of it again.
      if (full_ground && node->NumChildren() > 0) conflicts = detail::flattenMatchingChildren(node, false);
      // Here p := 1 counts as complete and p[x] := 2 as partial. A node that holds both is
      // reported.
      if (!multi && detail::IsGroundRef(TermSpan(HeadRef(h)))) {
        ++complete;
      } else {
        ++partial;
      }
      if (multi) {
        if (full->size() < 2 || full_ground) {
          ground_multi = true;
        } else {
          dynamic_multi = true;
        }
      }
    }
    // Rules with variables in their reference can live beside deeper rules, but not beside deeper
    // functions. The answer depends on the node alone, so the first such rule settles it and the
    // loop ends.
    if (conflicts.empty() && node->NumChildren() > 0) {
      for (const auto& rule : node->Values) {
        if (detail::IsGroundRef(detail::FullRef(*rule)->span())) continue;
        std::vector<detail::ruleRef> fc = detail::flattenMatchingChildren(node, true);
        if (!fc.empty()) conflicts = std::move(fc);
        break;
      }
    }
    // The order of the tests sets which error wins: conflicts with deeper rules, then mixed kinds
    // or arities, then repeated defaults.
    ErrorPtr err;
    const LocationPtr& first = node->Values[0]->Location;
    if (!conflicts.empty()) {
      err =
          NewError(kTypeErr, first, "rule %v conflicts with%v", name, detail::formatConflict(conflicts, RewrittenVars));
    } else if (kinds.size() > 1 || arities.size() > 1 || (complete > 0 && partial > 0) ||
               (ground_multi && dynamic_multi)) {
      err = NewError(kTypeErr, first, "conflicting rules %v found", name);
    } else if (defaults.size() > 1) {
      std::string msg = "multiple default rules " + name + " found at " + String(defaults[0]->Location.get());
      for (size_t i = 1; i < defaults.size(); ++i) msg += ", " + String(defaults[i]->Location.get());
      const Module* mod = defaults[0]->Module;
      // The message is already put together, so it must not go through a format, where a percent
      // sign in a name would be read as a directive.
      err = detail::NewPlainError(kTypeErr, mod && mod->Package ? mod->Package->Location : nullptr, std::move(msg));
    }
    if (!err) return false;
    return !recordErr(false, err);
  });
  if (pathExists_) {
    for (const auto& e : CheckPathConflicts(*this, pathExists_)) recordErr(false, e);
  }
  if (!ModuleTree) return;
  ModuleTree->DepthFirst([&](ModuleTreeNode* node) {
    for (const auto& m : node->Modules) {
      for (const auto& r : m->Rules) {
        std::vector<TermPtr> hr = HeadRef(*r->Head);
        std::vector<TermPtr> gp = detail::GroundPrefix(TermSpan(hr));
        // Only heads that are ground throughout are compared, since a package path has no
        // variables to match against.
        if (gp.size() != hr.size()) continue;
        // With package a and the rule b.c in it, the search from node a reaches the package a.b.c
        // if there is one. A rest that is not empty means that the tree ends before the full path,
        // so no package can clash.
        auto [reached, rest] = node->find(*NewRef(TermList(gp)));
        if (!rest.empty()) continue;
        for (const auto& other : reached->Modules) {
          if (other.get() == m.get() || Equal(other.get(), m.get())) continue;
          ErrorPtr err =
              NewError(kTypeErr, m->Package ? m->Package->Location : nullptr, "%v conflicts with rule %v defined at %v",
                       String(*other->Package), detail::RefString(TermSpan(hr)), String(r->Location.get()));
          if (!recordErr(false, err)) return true;
        }
      }
    }
    return false;
  });
}

void Compiler::checkUndefinedFuncs() {
  auto arity = [this](const Ref& r) { return GetArity(r); };
  for (const auto& name : sorted_) {
    recordErrs(false, detail::checkUndefinedFuncs(*this, detail::Node::Of(Modules[name].get()), arity, RewrittenVars));
  }
}

void Compiler::checkVoidCalls() {
  for (const auto& name : sorted_) {
    recordErrs(false, detail::checkVoidCalls(*this, detail::Node::Of(Modules[name].get())));
  }
}

void Compiler::checkUnsafeBuiltins() {
  if (unsafeBuiltinsMap_.empty()) return;
  for (const auto& name : sorted_) {
    recordErrs(true, detail::checkUnsafeBuiltins(unsafeBuiltinsMap_, detail::Node::Of(Modules[name].get())));
  }
}

// Relies on the list of required built-ins being filled already. When it names no deprecated one,
// the modules are not walked at all.
void Compiler::checkDeprecatedBuiltins() {
  bool any = false;
  for (const auto& b : Required->Builtins) {
    if (b && deprecatedBuiltinsMap_.count(b->Name) != 0) any = true;
  }
  if (!any) return;
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    // Without strict mode, only modules compatible with v1 are held to this check.
    if (!strict_ && !moduleIsLirraV1Compatible(m)) continue;
    if (!recordErrs(true, detail::checkDeprecatedBuiltins(deprecatedBuiltinsMap_, detail::Node::Of(&m)))) return;
  }
}

}  // namespace pexo::ast
