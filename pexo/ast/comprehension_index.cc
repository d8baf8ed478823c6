// Comprehension indices: which comprehensions the evaluator may evaluate once and look up by the values
// of their key variables.
#include "pexo/ast/comprehension_index.h"

#include "pexo/ast/builtins_tables.h"
#include "pexo/ast/comprehension_internal.h"

namespace pexo::ast {

// NewArray is given a copy of the vector, so the index keeps its own keys.
std::string ComprehensionIndex::String() const {
  return ostrel::Format("<keys: %v>", NewArray(std::vector<TermPtr>(Keys))->String());
}

std::string String(const ComprehensionIndex* index) { return index == nullptr ? "" : index->String(); }

namespace detail {

namespace {

// Names are separated by single spaces: a and b give "[a b]", and an empty list gives "[]".
std::string NamesText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " ";
    out += names[i];
  }
  out += "]";
  return out;
}

// The pointer leads into the value itself. It is null for other kinds, so getComprehensionIndex
// tests IsComprehension before it dereferences the result.
Body* ComprehensionBody(Value* v) {
  if (auto* a = v->As<ArrayComprehension>()) return &a->Body;
  if (auto* s = v->As<SetComprehension>()) return &s->Body;
  if (auto* o = v->As<ObjectComprehension>()) return &o->Body;
  return nullptr;
}

// True when the body binds a candidate through a reference or a relation's output before the candidate
// is first seen.
bool regression(Body& body, const NameSet& candidates) {
  // Holds the variables met so far in walk order. With candidate x, `data.p[x]` as the first
  // expression sets the flag, while `x = 1; data.p[x]` does not, because x was seen before the
  // reference.
  NameSet seen;
  bool flag = false;
  const auto& relations = RelationOutputPositions();
  Walk(Node::Of(&body), [&](Node n) {
    if (flag) return true;
    Value* v = n.value();
    if (v != nullptr) {
      // Nested comprehensions are left to nestedCandidate.
      if (IsComprehension(v)) return true;
      if (const auto* var = v->As<Var>()) {
        seen.Add(var->name());
        return false;
      }
      if (const auto* r = v->As<Ref>()) {
        for (const auto& ov : r->OutputVars().Sorted()) {
          if (candidates.Contains(ov->name()) && !seen.Contains(ov->name())) flag = true;
        }
        return flag;
      }
      return false;
    }
    if (Expr* e = n.expr()) {
      const Ref* op = OperatorRef(*e);
      if (op == nullptr) return false;
      auto it = relations.find(op->String());
      if (it == relations.end()) return false;
      const auto& terms = *e->CallTerms();
      const int k = it->second;
      const int operands = static_cast<int>(terms.size()) - 1;
      // terms[0] is the operator, so operand k sits at terms[k + 1]. With k = 2 and three
      // operands, that is terms[3], the last term. With two operands the output was not written
      // out, and the test also keeps the index in range.
      if (k > 0 && k < operands) {
        for (const auto& var : VarsOf(Node::Of(terms[static_cast<size_t>(k) + 1].get())).Sorted()) {
          if (candidates.Contains(var) && !seen.Contains(var)) flag = true;
        }
      }
    }
    return flag;
  });
  return flag;
}

// True when a comprehension nested in the body mentions a candidate.
bool nestedCandidate(Body& body, const NameSet& candidates) {
  bool hit = false;
  Walk(Node::Of(&body), [&](Node n) {
    if (hit) return true;
    Value* v = n.value();
    if (!IsComprehension(v)) return false;
    VarParams p;
    // The compiler always puts input and data among the candidates. Skipping reference heads keeps
    // a nested `input.a` from counting as a hit.
    p.SkipRefHead = true;
    VarsOf(n, p).ForEach([&](const std::string& var, const LocationPtr&) {
      if (candidates.Contains(var)) hit = true;
    });
    return true;
  });
  return hit;
}

}  // namespace

// Checks the expression's shape first, then three conditions on the body: no unsafe variables, no
// regression and no nested use of a candidate. The keys are the candidates that the body itself
// outputs. With candidate x, `y = [v | x = data.k[i]; v = data.w[i]]` gets the key x. Each refusal
// after the shape checks writes a debug line.
std::optional<ComprehensionIndex> getComprehensionIndex(const ComprehensionIndexEnv& env, const NameSet& candidates,
                                                        Expr& e) {
  if (!IsEqCall(e) || e.Negated || !e.With.empty()) return std::nullopt;
  const auto& terms = *e.CallTerms();
  if (terms.size() != 3) return std::nullopt;
  TermPtr term;
  // The variable may stand on either side of the equality.
  if (IsVarTerm(terms[1].get()) && IsComprehension(terms[2]->get())) {
    term = terms[2];
  } else if (IsVarTerm(terms[2].get()) && IsComprehension(terms[1]->get())) {
    term = terms[1];
  } else {
    return std::nullopt;
  }
  Body& body = *ComprehensionBody(term->get());
  const std::string where = String(e.Location.get());
  auto debug = [&](const std::string& line) {
    if (env.debug != nullptr && *env.debug) (*env.debug)(line);
  };
  NameSet roots{"input", "data"};
  NameSet outputs = outputVarsForBody(body, env.arity, roots, env.assignments);
  NameSet body_vars = VarsOf(Node::Of(&body), SafetyParams());
  std::vector<std::string> unsafe;
  for (const auto& v : body_vars.Sorted()) {
    // A variable that the body uses but does not output needs its value from outside, so the body
    // could not be evaluated on its own.
    if (!outputs.Contains(v) && v != "input" && v != "data") unsafe.push_back(v);
  }
  if (!unsafe.empty()) {
    debug(ostrel::Format("%s: comprehension index: unsafe vars: %v", where, NamesText(unsafe)));
    return std::nullopt;
  }
  if (regression(body, candidates)) {
    debug(ostrel::Format("%s: comprehension index: output vars intersect candidates", where));
    return std::nullopt;
  }
  if (nestedCandidate(body, candidates)) {
    debug(ostrel::Format("%s: comprehension index: nested comprehensions close over candidates", where));
    return std::nullopt;
  }
  std::vector<std::string> keys;
  // Sorting gives the keys a fixed order, whatever the order in the set.
  for (const auto& v : candidates.Sorted()) {
    if (outputs.Contains(v)) keys.push_back(v);
  }
  if (keys.empty()) {
    debug(ostrel::Format("%s: comprehension index: no index vars", where));
    return std::nullopt;
  }
  ComprehensionIndex idx;
  idx.Term = term;
  std::vector<TermPtr> shown;
  for (const auto& k : keys) {
    idx.Keys.push_back(VarTerm(k));
    // The index keeps the compiler's variable names; the user's names go only into the debug line.
    shown.push_back(VarTerm(env.rewritten != nullptr ? UserName(k, *env.rewritten) : k));
  }
  debug(ostrel::Format("%s: comprehension index: built with keys: %v", where, NewArray(std::move(shown))->String()));
  return idx;
}

uint64_t buildComprehensionIndices(const ComprehensionIndexEnv& env, const NameSet& candidates, Body& body,
                                   std::unordered_map<const Term*, ComprehensionIndex>& result) {
  NameSet cands = candidates;
  uint64_t n = 0;
  WalkBodies(Node::Of(&body), [&](Body& b) {
    for (auto& e : b) {
      if (auto idx = getComprehensionIndex(env, cands, *e)) {
        // The address is read before idx is moved from. Entries are found by the identity of the
        // term, so a copy of the term will not match. The entry holds the term too, which keeps
        // the address valid.
        const Term* key = idx->Term.get();
        result[key] = std::move(*idx);
        ++n;
      }
      // Variables are collected after the index attempt, so an expression sees only candidates
      // from before it. In `x = 1; y = [v | ...]`, x is already a candidate for the comprehension.
      // The set is shared by all bodies of this walk.
      CollectVars(Node::Of(e.get()), SafetyParams(), cands);
    }
    return false;
  });
  return n;
}

}  // namespace detail

// Reads sorted_, Modules, RewrittenVars and fromAssignment_, so the steps that fill these must run
// first. Results of all rules go into the one map comprehensionIndices_.
void Compiler::buildComprehensionIndices() {
  detail::ComprehensionIndexEnv env{&debug_, [this](const Ref& r) { return GetArity(r); }, &RewrittenVars,
                                    fromAssignment_.get()};
  for (const auto& name : sorted_) {
    detail::WalkRules(*Modules[name], [&](Rule& r) {
      // Candidates start afresh for each rule, so variables of one rule cannot become keys in
      // another. Head arguments are added because they are bound before the body runs: `f(x)`
      // starts with input, data and x.
      detail::NameSet candidates{"input", "data"};
      for (auto& a : r.Head->Args) {
        if (a && a->get()) detail::CollectVars(detail::Node::Of(a->get()), detail::VarParams{}, candidates);
      }
      uint64_t n = detail::buildComprehensionIndices(env, candidates, r.Body, comprehensionIndices_);
      counterAdd("compile_stage_comprehension_index_build", n);
      return false;
    });
  }
}

}  // namespace pexo::ast
