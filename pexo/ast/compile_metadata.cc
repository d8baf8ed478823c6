// METADATA blocks: parsed when a policy reads them, indexed in the annotation set, and the calls of the
// metadata built-ins replaced by the values computed at compile time.
#include "pexo/ast/annotation_set.h"
#include "pexo/ast/attach.h"
#include "pexo/ast/compile_internal.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/metadata.h"

namespace pexo::ast {

namespace detail {

namespace {

bool isLirraMetadataChainCall(const Expr& e) { return IsCallTo(e, "lirra.metadata.chain"); }
bool isLirraMetadataRuleCall(const Expr& e) { return IsCallTo(e, "lirra.metadata.rule"); }

// Every element of a ref as a string: strings as they are, anything else by its text form.
TermPtr pathStrings(std::span<const TermPtr> path) {
  // An empty path yields an empty array directly, without building a Ref that has no head.
  if (path.empty()) return NewTerm(NewArray(std::vector<TermPtr>{}));
  return NewTerm(NewRef(TermList(TermSpan(path.data(), path.size())))->toArray());
}

TermPtr StringsTerm(const std::vector<std::string>& xs) {
  std::vector<TermPtr> out;
  out.reserve(xs.size());
  for (const auto& x : xs) out.push_back(StringTerm(x));
  return NewTerm(NewArray(std::move(out)));
}

// Converts a plain value into a term. The word in `what` names the part of the block in the
// message, as in "invalid custom annotation ...".
ostrel::Result<TermPtr> nativeTerm(const util::Native& x, std::string_view what, const LocationPtr& loc) {
  auto v = InterfaceToValue(x);
  if (!v)
    return ostrel::Unexpected(
        ToError(NewError(kCompileErr, loc, "invalid %s annotation %s", what, v.error().message())));
  return NewTerm(std::move(*v));
}

// Absent, not a mapping and empty mapping all give false, so the member is left out in the three
// cases.
bool nonEmptyMap(const std::optional<util::Native>& m) {
  if (!m) return false;
  const auto* map = m->is_map() ? m->map() : nullptr;
  return map != nullptr && map->size() > 0;
}

}  // namespace

// The block as a policy object; the conversion of a schema definition, custom or labels mapping may
// fail, with the error located at the block.
ostrel::Result<TermPtr> annotationsTerm(const Annotations* a) {
  // No block gives an empty object rather than an error, so a rule without annotations of its own
  // still has a value for lirra.metadata.rule.
  if (a == nullptr) return ObjectTerm({});
  // Empty strings and lists are left out below, so a policy finds the key missing instead of an
  // empty value.
  std::vector<TermPair> members;
  if (!a->Scope.empty()) members.emplace_back(StringTerm("scope"), StringTerm(a->Scope));
  if (!a->Title.empty()) members.emplace_back(StringTerm("title"), StringTerm(a->Title));
  if (a->Entrypoint) members.emplace_back(StringTerm("entrypoint"), BooleanTerm(true));
  if (!a->Description.empty()) members.emplace_back(StringTerm("description"), StringTerm(a->Description));
  if (a->Organizations && !a->Organizations->empty()) {
    members.emplace_back(StringTerm("organizations"), StringsTerm(*a->Organizations));
  }
  if (a->RelatedResources && !a->RelatedResources->empty()) {
    std::vector<TermPtr> rs;
    for (const auto& r : *a->RelatedResources) {
      std::vector<TermPair> m;
      std::string ref = r.Ref.String();
      if (!ref.empty()) m.emplace_back(StringTerm("ref"), StringTerm(ref));
      if (!r.Description.empty()) m.emplace_back(StringTerm("description"), StringTerm(r.Description));
      // Pushed even when both members were empty, so the list keeps the length and order of the
      // block's entries.
      rs.push_back(ObjectTerm(std::span<const TermPair>(m)));
    }
    members.emplace_back(StringTerm("related_resources"), NewTerm(NewArray(std::move(rs))));
  }
  if (a->Authors && !a->Authors->empty()) {
    std::vector<TermPtr> as;
    for (const auto& au : *a->Authors) {
      std::vector<TermPair> m;
      if (!au.Name.empty()) m.emplace_back(StringTerm("name"), StringTerm(au.Name));
      if (!au.Email.empty()) m.emplace_back(StringTerm("email"), StringTerm(au.Email));
      as.push_back(ObjectTerm(std::span<const TermPair>(m)));
    }
    members.emplace_back(StringTerm("authors"), NewTerm(NewArray(std::move(as))));
  }
  if (a->Schemas && !a->Schemas->empty()) {
    std::vector<TermPtr> ss;
    for (const auto& sc : *a->Schemas) {
      std::vector<TermPair> m;
      if (!sc.Path.empty()) m.emplace_back(StringTerm("path"), pathStrings(sc.Path));
      if (!sc.Schema.empty()) m.emplace_back(StringTerm("schema"), pathStrings(sc.Schema));
      if (sc.Definition) {
        // A failed conversion returns at once; the members gathered so far are dropped.
        OSTREL_ASSIGN_OR_RETURN(TermPtr def, nativeTerm(*sc.Definition, "schema", a->Location));
        m.emplace_back(StringTerm("definition"), std::move(def));
      }
      ss.push_back(ObjectTerm(std::span<const TermPair>(m)));
    }
    members.emplace_back(StringTerm("schemas"), NewTerm(NewArray(std::move(ss))));
  }
  if (nonEmptyMap(a->Custom)) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr t, nativeTerm(*a->Custom, "custom", a->Location));
    members.emplace_back(StringTerm("custom"), std::move(t));
  }
  if (nonEmptyMap(a->Labels)) {
    OSTREL_ASSIGN_OR_RETURN(TermPtr t, nativeTerm(*a->Labels, "labels", a->Location));
    members.emplace_back(StringTerm("labels"), std::move(t));
  }
  return ObjectTerm(std::span<const TermPair>(members));
}

// Builds one object per entry in the order of the chain. The first conversion that fails ends it,
// with no partial chain returned.
ostrel::Result<TermPtr> createMetadataChain(const std::vector<AnnotationsRef>& chain) {
  std::vector<TermPtr> out;
  out.reserve(chain.size());
  for (const auto& ref : chain) {
    std::vector<TermPair> m;
    std::span<const TermPtr> path(ref.Path);
    // The first path term is dropped, so data.foo.allow becomes ["foo", "allow"]. The test for an
    // empty path is needed because subspan(1) on an empty span is undefined behaviour.
    m.emplace_back(StringTerm("path"), pathStrings(path.empty() ? path : path.subspan(1)));
    // An entry without a block stays in the chain with its path alone. This differs from
    // annotationsTerm, which gives an empty object for a null block.
    if (ref.Annotations) {
      OSTREL_ASSIGN_OR_RETURN(TermPtr t, annotationsTerm(ref.Annotations.get()));
      m.emplace_back(StringTerm("annotations"), std::move(t));
    }
    out.push_back(ObjectTerm(std::span<const TermPair>(m)));
  }
  return NewTerm(NewArray(std::move(out)));
}

// Of the rule's own blocks, the one at the least location; a block without one comes last and the
// earlier block wins a tie.
AnnotationsPtr getPrimaryRuleAnnotations(const AnnotationSet* set, const Rule& r) {
  // Without a set, or without a block in it for the rule, the result is null, which
  // annotationsTerm accepts.
  if (set == nullptr) return nullptr;
  AnnotationsPtr best;
  for (const auto& a : set->GetRuleScope(r)) {
    if (!a) continue;
    if (!best || Compare(a->Location.get(), best->Location.get()) < 0) best = a;
  }
  return best;
}

// Replaces the metadata calls of one body and of every closure below it. An absent variable leaves
// the calls of its built-in in place, for the undefined-function check to report.
void rewriteLirraMetadataCalls(const TermPtr& chainVar, const TermPtr& ruleVar, Body& body) {
  // The first loop recurses into nested bodies and the second replaces calls standing in this
  // body. The same two variables are passed down at every depth, since a closure can read a
  // variable bound in the rule's body.
  for (auto& e : body) {
    WalkClosures(Node::Of(e.get()), [&](Node n) {
      if (LogicalAnd* a = n.land()) {
        rewriteLirraMetadataCalls(chainVar, ruleVar, a->Lhs);
        rewriteLirraMetadataCalls(chainVar, ruleVar, a->Rhs);
      } else if (LogicalOr* o = n.lor()) {
        rewriteLirraMetadataCalls(chainVar, ruleVar, o->Lhs);
        rewriteLirraMetadataCalls(chainVar, ruleVar, o->Rhs);
      } else if (Every* ev = n.every()) {
        rewriteLirraMetadataCalls(chainVar, ruleVar, ev->Body);
      } else if (Value* v = n.value()) {
        if (auto* c = v->As<ArrayComprehension>()) {
          rewriteLirraMetadataCalls(chainVar, ruleVar, c->Body);
        } else if (auto* s = v->As<SetComprehension>()) {
          rewriteLirraMetadataCalls(chainVar, ruleVar, s->Body);
        } else if (auto* o = v->As<ObjectComprehension>()) {
          rewriteLirraMetadataCalls(chainVar, ruleVar, o->Body);
        } else if (auto* no = v->As<Not>()) {
          rewriteLirraMetadataCalls(chainVar, ruleVar, no->Body);
        }
      }
      // The recursive calls above have dealt with what lies under this closure, so the walk does
      // not enter it again.
      return true;
    });
  }
  for (auto& e : body) {
    const TermPtr* var = nullptr;
    if (chainVar && isLirraMetadataChainCall(*e)) {
      var = &chainVar;
    } else if (ruleVar && isLirraMetadataRuleCall(*e)) {
      var = &ruleVar;
    }
    if (var == nullptr) continue;
    const auto& call = *e->CallTerms();
    auto ne = std::make_shared<Expr>();
    // The metadata built-ins take no arguments, so a term after the operator is the output. With
    // output x, lirra.metadata.rule(x) becomes eq(x, ruleVar). Without an output the variable
    // stands alone as the expression, which holds because an array or object is never false, even
    // when empty.
    if (call.size() > 1) {
      ne->Terms = std::vector<TermPtr>{BuiltinRefTerm("eq"), call[1], *var};
    } else {
      ne->Terms = *var;
    }
    // A negated call stays negated and keeps its modifiers: `not lirra.metadata.rule()` must not
    // turn into its opposite.
    ne->Negated = e->Negated;
    ne->With = e->With;
    ne->Generated = true;
    ne->Location = e->Location;
    ne->Index = e->Index;
    // Replaced last: `call` refers into the old expression, which may be freed by this assignment.
    e = std::move(ne);
  }
}

}  // namespace detail

// Looks for a metadata call in any module first and parses nothing when there is none. One call in
// one module is enough to have the comments of all modules parsed, since a chain can take in
// blocks from other modules. It has to run before setAnnotationSet, which indexes what is stored
// here.
void Compiler::parseMetadataBlocks() {
  bool found = false;
  for (const auto& name : sorted_) {
    detail::WalkExprs(detail::Node::Of(Modules[name].get()), [&](Expr& e) {
      // Once a call is found, returning true cuts short what is left of the walk.
      if (found) return true;
      found = detail::isLirraMetadataChainCall(e) || detail::isLirraMetadataRuleCall(e);
      return found;
    });
    if (found) break;
  }
  if (!found) return;
  for (const auto& name : sorted_) {
    Module& m = *Modules[name];
    // A module that already has annotations keeps them; parsing its comments again would replace
    // blocks that are already in place.
    if (!m.Annotations.empty()) continue;
    MetadataResult parsed = ParseAnnotationBlocks(m.Comments);
    m.Annotations = std::move(parsed.blocks);
    // A false result from recordErrs means that compilation should stop, so the remaining modules
    // are not parsed.
    if (!recordErrs(false, parsed.errors)) return;
    if (!recordErrs(false, attachAnnotationsNodes(m))) return;
    attachRuleAnnotations(m);
  }
}

// Indexes the annotations of all modules in sorted order. rewriteLirraMetadataCalls reads the
// result, so this must come before it.
void Compiler::setAnnotationSet() {
  std::vector<const Module*> mods;
  mods.reserve(sorted_.size());
  for (const auto& name : sorted_) mods.push_back(Modules[name].get());
  auto set = AnnotationSet::Build(mods);
  if (!set) {
    // Drops any earlier set, so that later steps do not read annotations from one that no longer
    // fits the modules.
    annotationSet_ = nullptr;
    // The error may carry a whole list; its members are then recorded one by one, so that each
    // keeps its own location.
    if (const ast::Errors* errs = AsErrors(set.error())) {
      for (const auto& e : *errs) recordErr(false, e);
    } else {
      recordErr(false, detail::NewPlainError(kTypeErr, nullptr, set.error().message()));
    }
    return;
  }
  annotationSet_ = std::move(*set);
}

// For a rule that needs them, the computed values are bound to fresh variables at the top of the
// body, and the calls are then replaced by those variables. A value is thus built once per branch,
// however many calls use it.
void Compiler::rewriteLirraMetadataCalls() {
  auto recordConversionErr = [this](const ostrel::Error& err) {
    if (const ast::Errors* errs = AsErrors(err)) return recordErrs(false, *errs);
    return recordErr(false, detail::NewPlainError(kCompileErr, nullptr, err.message()));
  };
  // A built-in missing from the table gets no variable, which leaves its calls as they are.
  const bool chainKnown = builtins_.count("lirra.metadata.chain") > 0;
  const bool ruleKnown = builtins_.count("lirra.metadata.rule") > 0;
  if (!chainKnown && !ruleKnown) return;
  detail::equalityFactory eqs(localvargen_.get());
  // The first calls of a branch are looked for in the branch and the else branches after it. They are
  // found once per else chain, from its last branch back, so that long chains are not walked once per
  // branch; rewriting one branch changes only that branch.
  auto firstCalls = [&](Rule& top) {
    std::vector<std::pair<ExprPtr, ExprPtr>> calls;
    std::vector<Rule*> branches;
    // Top rule first, then its else branches in order. The counter in the rule walk further down
    // indexes the same sequence, so both must visit branches in this order.
    for (Rule* r = &top; r != nullptr; r = r->Else.get()) branches.push_back(r);
    calls.resize(branches.size());
    // The test comes before the decrement, so three branches are visited as 2, 1, 0 and the
    // unsigned index does not wrap inside the loop.
    for (size_t i = branches.size(); i-- > 0;) {
      Rule& rule = *branches[i];
      ExprPtr& chainCall = calls[i].first;
      ExprPtr& ruleCall = calls[i].second;
      auto find = [&](Expr& e) {
        if (chainCall && ruleCall) return true;
        if (chainKnown && !chainCall && detail::isLirraMetadataChainCall(e)) {
          // A copy, because the expression in the rule is replaced later while its location is
          // still wanted here.
          chainCall = std::make_shared<Expr>(e);
        } else if (ruleKnown && !ruleCall && detail::isLirraMetadataRuleCall(e)) {
          ruleCall = std::make_shared<Expr>(e);
        }
        return chainCall && ruleCall;
      };
      if (rule.Head) detail::WalkExprs(detail::Node::Of(rule.Head.get()), find);
      if (!(chainCall && ruleCall)) detail::WalkExprs(detail::Node::Of(&rule.Body), find);
      // The next branch has already inherited from those after it, so one step back is enough.
      // With three branches and a call only in the third, all three get it; with a call only in
      // the first, the other two get nothing.
      if (i + 1 < branches.size()) {
        if (!chainCall) chainCall = calls[i + 1].first;
        if (!ruleCall) ruleCall = calls[i + 1].second;
      }
    }
    return calls;
  };
  for (const auto& name : sorted_) {
    bool stop = false;
    for (auto& top : Modules[name]->Rules) {
      if (!top || stop) continue;
      std::vector<std::pair<ExprPtr, ExprPtr>> calls = firstCalls(*top);
      size_t branch = 0;
      detail::WalkRules(*top, [&](Rule& rule) {
        const ExprPtr chainCall = calls[branch].first;
        const ExprPtr ruleCall = calls[branch].second;
        ++branch;
        if (!chainCall && !ruleCall) return false;
        Body body;
        TermPtr chainVar, ruleVar;
        if (chainCall) {
          auto value = detail::createMetadataChain(Chain(annotationSet_.get(), rule));
          if (!value) {
            // The rule has not been changed at this point. If recording the error allows
            // compilation to go on, the walk continues with the next branch and this one keeps its
            // calls.
            stop = !recordConversionErr(value.error());
            return stop;
          }
          (*value)->SetLoc(chainCall->Location);
          ExprPtr eq = eqs.Generate(*value);
          // The generated expression is eq(variable, value), so term 1 is the fresh variable.
          chainVar = (*eq->CallTerms())[1];
          body.push_back(std::move(eq));
        }
        if (ruleCall) {
          AnnotationsPtr primary = detail::getPrimaryRuleAnnotations(annotationSet_.get(), rule);
          auto value = detail::annotationsTerm(primary.get());
          if (!value) {
            stop = !recordConversionErr(value.error());
            return stop;
          }
          (*value)->SetLoc(ruleCall->Location);
          ExprPtr eq = eqs.Generate(*value);
          ruleVar = (*eq->CallTerms())[1];
          body.push_back(std::move(eq));
        }
        // The original expressions follow the generated equalities, and the indices are then
        // renumbered to match positions. With both values bound, the old expression 0 becomes
        // expression 2.
        for (auto& e : rule.Body) body.push_back(std::move(e));
        for (size_t i = 0; i < body.size(); ++i) body[i]->Index = static_cast<int32_t>(i);
        rule.Body = std::move(body);
        // Bodies inside the head, such as those of comprehensions, can use the variables too,
        // because the rule's body binds them.
        if (rule.Head) {
          detail::WalkBodies(detail::Node::Of(rule.Head.get()), [&](Body& b) {
            detail::rewriteLirraMetadataCalls(chainVar, ruleVar, b);
            return false;
          });
        }
        detail::rewriteLirraMetadataCalls(chainVar, ruleVar, rule.Body);
        return false;
      });
    }
    // Set when an error said to stop; the rest of this module's rules were skipped and the other
    // modules are not started.
    if (stop) return;
  }
}

}  // namespace pexo::ast
