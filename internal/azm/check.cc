#include "internal/azm/check.h"

#include <algorithm>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/deep.h"

namespace ostrel::azm::graph {

std::string CheckStatusName(CheckStatus s) {
  switch (s) {
    case CheckStatus::kNew:
      return "new";
    case CheckStatus::kPending:
      return "?";
    case CheckStatus::kTrue:
      return "true";
    case CheckStatus::kFalse:
      return "false";
  }
  return Format("invalid: %d", static_cast<int>(s));
}

Checker::Checker(const Model& m, const CheckRequest* req, RelationReader reader, mempool::RelationsPool& pool)
    : m_(m), reader_(std::move(reader)), pool_(pool) {
  if (req != nullptr) {
    params_ =
        Step{req->object_type(), req->object_id(), req->relation(), req->subject_type(), req->subject_id(), "", ""};
    tracing_ = req->trace();
  }
}

Result<bool> Checker::Check() {
  const Object* obj = m_.FindObject(params_.ot);
  if (obj == nullptr) return Unexpected(directory::derr::ErrObjectTypeNotFound().Msg(params_.ot));
  if (!obj->HasRelOrPerm(params_.rel)) return Unexpected(directory::derr::ErrRelationTypeNotFound().Msg(params_.rel));
  auto out = CheckStep(params_);
  if (out.err) return Unexpected(*out.err);
  return out.status == CheckStatus::kTrue;
}

Result<bool> Checker::CheckObject(const std::string& oid) {
  params_.oid = oid;
  if (!cycles_.empty()) {
    memo_.clear();
    cycles_.clear();
  }
  history_.clear();
  return Check();
}

void Checker::Record(const Step& r, CheckStatus s) {
  if (tracing_) history_.emplace_back(r, s);
}

Checker::Outcome Checker::CheckStep(const Step& r) {
  auto [it, inserted] = memo_.try_emplace(r, CheckStatus::kPending);
  if (!inserted) {
    const CheckStatus s = it->second;
    if (s == CheckStatus::kPending) cycles_.push_back(r);
    Record(r, s);
    return Outcome{s, std::nullopt};
  }
  // Elements of the memo keep their place when it grows, so the entry is written through this
  // reference once the step completes.
  CheckStatus& slot = it->second;
  Record(r, CheckStatus::kPending);
  Outcome out;
  if (depth_ >= max_depth_) {
    out.err = directory::derr::ErrGraphDepthExceeded().Msgf("check of %s exceeds the depth limit of %d steps",
                                                            params_.String(), max_depth_);
  } else {
    ++depth_;
    if (!deep::Descend([&] { out = Evaluate(r); })) {
      out.err = directory::derr::ErrGraphDepthExceeded().Msgf("check of %s: no stack left for step %d",
                                                              params_.String(), depth_);
    }
    --depth_;
  }
  if (out.err) out.status = CheckStatus::kFalse;
  slot = out.status;
  Record(r, out.status);
  return out;
}

Checker::Outcome Checker::Evaluate(const Step& r) {
  const Object* obj = m_.FindObject(r.ot);
  const Relation* rel = obj == nullptr ? nullptr : obj->FindRelation(r.rel);
  return rel != nullptr ? CheckRelation(r, *rel) : CheckPermission(r);
}

Checker::Outcome Checker::CheckRelation(const Step& r, const Relation& rel) {
  std::vector<ObjectName> types;
  if (r.tail.empty()) types.push_back(r.st);
  auto steps = m_.StepRelation(rel, types);
  if (!tracing_ && r.tail.empty()) {
    // The answer does not depend on the order of the steps (the first true one ends the relation),
    // only the trace does: without one, the subject's own relations are tested (one exact lookup
    // each) before subject sets are expanded, so a direct member of a set with deep nested sets is
    // found at once.
    std::stable_partition(steps.begin(), steps.end(), [](const RelationRef* s) { return !s->IsSubject(); });
  }
  mempool::SliceGuard list(pool_);
  for (const RelationRef* s : steps) {
    list.Reset();
    RelationIdentifier filter;
    filter.set_object_type(r.ot);
    filter.set_object_id(r.oid);
    filter.set_relation(r.rel);
    filter.set_subject_type(s->object);
    if (s->IsDirect() && (r.tail.empty() || r.tail == r.rel)) {
      filter.set_subject_id(r.sid);
    } else if (s->IsWildcard()) {
      filter.set_subject_id("*");
    } else if (s->IsSubject()) {
      filter.set_subject_relation(s->relation);
    }
    if (auto st = reader_(filter, pool_, list.get()); !st) return Outcome{CheckStatus::kFalse, st.error()};
    // Copy what is needed out of the messages: nested steps reuse the pool.
    std::vector<std::pair<std::string, std::string>> found;
    found.reserve(list.get()->size());
    for (const auto* f : *list) found.emplace_back(f->subject_type(), f->subject_id());
    for (const auto& [ftype, fid] : found) {
      if (s->IsWildcard()) {
        if (r.tail.empty()) return Outcome{CheckStatus::kTrue, std::nullopt};
        // Below an arrow the wildcard stands for every subject of its type, and the arrow's right side
        // must still hold on it: a member list naming everyone grants only what is held on that
        // wildcard subject itself, as the searches read it, never the arrow outright.
        auto o = CheckStep(Step{ftype, fid, r.tail, r.st, r.sid, "", ""});
        if (o.err) return Outcome{CheckStatus::kFalse, o.err};
        if (o.status == CheckStatus::kTrue) return o;
        continue;
      }
      if (s->IsSubject()) {
        auto o = CheckStep(Step{s->object, fid, s->relation, r.st, r.sid, "", r.tail});
        if (o.err) return Outcome{CheckStatus::kFalse, o.err};
        if (o.status == CheckStatus::kTrue) return o;
      } else if (s->IsDirect()) {
        if (r.tail.empty()) {
          if (fid == r.sid) return Outcome{CheckStatus::kTrue, std::nullopt};
        } else {
          auto o = CheckStep(Step{ftype, fid, r.tail, r.st, r.sid, "", ""});
          if (o.err) return Outcome{CheckStatus::kFalse, o.err};
          if (o.status == CheckStatus::kTrue) return o;
        }
      }
    }
  }
  return Outcome{CheckStatus::kFalse, std::nullopt};
}

std::optional<Error> Checker::Expand(const Step& r, const PermissionTerm& t, std::vector<Step>& out) {
  if (!t.IsArrow()) {
    out.push_back(Step{r.ot, r.oid, t.rel_or_perm, r.st, r.sid, "", ""});
    return std::nullopt;
  }
  mempool::SliceGuard list(pool_);
  RelationIdentifier filter;
  filter.set_object_type(r.ot);
  filter.set_object_id(r.oid);
  filter.set_relation(t.base);
  if (auto st = reader_(filter, pool_, list.get()); !st) {
    out.clear();
    return st.error();
  }
  for (const auto* f : *list) {
    if (!f->subject_relation().empty()) {
      out.push_back(Step{f->subject_type(), f->subject_id(), f->subject_relation(), r.st, r.sid, "", t.rel_or_perm});
    } else {
      out.push_back(Step{f->subject_type(), f->subject_id(), t.rel_or_perm, r.st, r.sid, "", ""});
    }
  }
  return std::nullopt;
}

Checker::Outcome Checker::AnyOf(const std::vector<Step>& list) {
  CheckStatus result = CheckStatus::kPending;
  if (list.empty()) return Outcome{CheckStatus::kFalse, std::nullopt};
  for (const auto& s : list) {
    auto o = CheckStep(s);
    if (o.err) return Outcome{CheckStatus::kFalse, o.err};
    if (o.status == CheckStatus::kTrue) return o;
    if (o.status == CheckStatus::kFalse) result = CheckStatus::kFalse;
  }
  return Outcome{result, std::nullopt};
}

Checker::Outcome Checker::Any(const Lists& lists) {
  CheckStatus result = CheckStatus::kPending;
  for (const auto& l : lists) {
    auto o = AnyOf(l);
    if (o.err) return Outcome{CheckStatus::kFalse, o.err};
    if (o.status == CheckStatus::kTrue) return o;
    if (o.status == CheckStatus::kFalse) result = CheckStatus::kFalse;
  }
  return Outcome{result, std::nullopt};
}

// An intersection holds only when every member holds. A member that is still pending (a cycle) is
// not evidence: the intersection is then pending too, so cyclic data never makes it true.
Checker::Outcome Checker::All(const Lists& lists) {
  CheckStatus result = CheckStatus::kPending;
  bool pending = false;
  for (const auto& l : lists) {
    auto o = AnyOf(l);
    if (o.err) return Outcome{CheckStatus::kFalse, o.err};
    if (o.status == CheckStatus::kFalse) return o;
    if (o.status == CheckStatus::kTrue) result = CheckStatus::kTrue;
    if (o.status == CheckStatus::kPending) pending = true;
  }
  if (pending) result = CheckStatus::kPending;
  return Outcome{result, std::nullopt};
}

Checker::Outcome Checker::CheckPermission(const Step& r) {
  const Object* obj = m_.FindObject(r.ot);
  const Permission* p = obj == nullptr ? nullptr : obj->FindPermission(r.rel);
  if (p == nullptr) return Outcome{CheckStatus::kFalse, std::nullopt};
  if (std::find(p->subject_types.begin(), p->subject_types.end(), r.st) == p->subject_types.end()) {
    return Outcome{CheckStatus::kFalse, std::nullopt};
  }
  Lists lists;
  for (const auto* t : p->Terms()) {
    lists.emplace_back();
    if (t == nullptr) continue;
    if (auto err = Expand(r, *t, lists.back())) return Outcome{CheckStatus::kFalse, err};
  }
  if (p->IsUnion()) return Any(lists);
  if (p->IsIntersection()) return All(lists);
  if (!p->IsExclusion()) {
    return Outcome{CheckStatus::kFalse, directory::derr::ErrUnknown().Msg("unknown permission operator").error()};
  }
  auto include = Any(Lists{lists[0]});
  if (include.err) return include;
  // Only an include side that holds grants: a pending (cyclic) include is no evidence.
  if (include.status != CheckStatus::kTrue) return Outcome{CheckStatus::kFalse, std::nullopt};
  auto exclude = Any(Lists(lists.begin() + 1, lists.end()));
  if (exclude.err) return exclude;
  return Outcome{exclude.status == CheckStatus::kFalse ? CheckStatus::kTrue : CheckStatus::kFalse, std::nullopt};
}

std::vector<std::string> Checker::Trace() const {
  std::vector<std::string> lines;
  if (!tracing_) return lines;
  std::vector<std::string> stack;
  for (const auto& [r, s] : history_) {
    const std::string t = r.String();
    if (s != CheckStatus::kPending && !stack.empty() && stack.back() == t) stack.pop_back();
    lines.push_back(std::string(2 * stack.size(), ' ') + t + " = " + CheckStatusName(s));
    if (s == CheckStatus::kPending) stack.push_back(t);
  }
  return lines;
}

std::string Checker::Reason() const {
  if (cycles_.empty()) return "";
  std::string s = "cycles detected: [";
  for (size_t i = 0; i < cycles_.size(); ++i) s += (i ? " " : "") + cycles_[i].String();
  return s + "]";
}

}  // namespace ostrel::azm::graph
