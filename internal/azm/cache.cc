/*
 * Answers questions about the current authorization model and runs checks and graph searches
 * against it. The model and its check plan sit in one immutable holding: an update builds a new
 * one and publishes it whole, while operations already running keep the old one alive through
 * their shared pointer. Methods that use pointers into the model therefore hold that pointer in a
 * local until they finish. Checks and searches also share one relation pool.
 */
#include "internal/azm/cache.h"

#include <algorithm>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/core/membudget.h"

namespace ostrel::azm {

std::shared_ptr<const Cache::Holding> Cache::Hold(std::shared_ptr<const Model> m) {
  auto h = std::make_shared<Holding>();
  // A null model is replaced by an empty one, so readers can dereference the current model without
  // a test. The plan is built from the stored model before publication, so the two cannot be seen
  // out of step.
  h->model = m ? std::move(m) : std::make_shared<const Model>();
  h->plan = graph::CheckPlan(*h->model);
  return h;
}

Cache::Cache(std::shared_ptr<const Model> m) : held_(Hold(std::move(m))) {}

// Replaces the model without comparing it to the old one; that comparison is the separate
// CanUpdate.
Status Cache::UpdateModel(std::shared_ptr<const Model> m) {
  Publish(Hold(std::move(m)));
  return {};
}

Status Cache::CanUpdate(const Model& next, const stats::Stats& s) const {
  auto cur = Current();
  return diff::CanUpdateModel(cur.get(), &next, s);
}

bool Cache::ObjectExists(const std::string& ot) const { return Current()->FindObject(ot) != nullptr; }

bool Cache::RelationExists(const std::string& ot, const std::string& name) const {
  // This local keeps the model alive while the object pointer found in it is in use; an update may
  // drop the holder's own reference meanwhile.
  auto m = Current();
  const Object* o = m->FindObject(ot);
  return o != nullptr && o->HasRelation(name);
}

bool Cache::PermissionExists(const std::string& ot, const std::string& name) const {
  auto m = Current();
  const Object* o = m->FindObject(ot);
  return o != nullptr && o->HasPermission(name);
}

std::optional<Metadata> Cache::GetMetadata() const { return Current()->metadata; }

Status Cache::ValidateRelation(const mempool::RelationIdentifier* id) const {
  // A null identifier is validated as one with all fields empty, so the model's own rules decide
  // the result.
  mempool::RelationIdentifier empty;
  const auto& r = id != nullptr ? *id : empty;
  return Current()->ValidateRelation(r.object_type(), r.object_id(), r.relation(), r.subject_type(), r.subject_id(),
                                     r.subject_relation());
}

// Takes the model from the caller so that names are checked against the same one that is read
// afterwards. The object type is tested first, then the subject type, then the subject relations.
// One unknown relation fails the call, and the message lists all those requested: for a and b on
// type t it ends in "t#[a b]".
Status Cache::ValidateTypes(const Model& m, const std::string& ot, const std::string& st,
                            const std::vector<std::string>& srels) const {
  if (m.FindObject(ot) == nullptr) return Unexpected(directory::derr::ErrObjectTypeNotFound().Msg(ot));
  const Object* so = m.FindObject(st);
  if (so == nullptr) return Unexpected(directory::derr::ErrObjectTypeNotFound().Msg(st));
  for (const auto& x : srels) {
    if (!so->HasRelation(x)) {
      std::string list = "[";
      for (size_t i = 0; i < srels.size(); ++i) list += (i ? " " : "") + srels[i];
      list += "]";
      return Unexpected(directory::derr::ErrRelationTypeNotFound().Msgf("%s#%s", st, list));
    }
  }
  return {};
}

Result<std::vector<std::string>> Cache::AssignableRelations(const std::string& ot, const std::string& st,
                                                            const std::vector<std::string>& srels) const {
  auto m = Current();
  OSTREL_RETURN_IF_ERROR(ValidateTypes(*m, ot, st, srels));
  std::vector<std::string> out;
  // The object lookup needs no null test here, because ValidateTypes has already found the type in
  // this same model.
  for (const auto& [name, rel] : m->FindObject(ot)->relations) {
    const bool ok = std::any_of(rel.union_.begin(), rel.union_.end(), [&](const RelationRef& ref) {
      if (ref.object != st) return false;
      // Without subject relations, a relation fits if it admits the type directly or by wildcard.
      // With them, it must admit a subject set of that type over at least one of the named
      // relations: "user | ty0#mem" fits user with none, or ty0 with mem.
      if (srels.empty()) return ref.IsDirect() || ref.IsWildcard();
      return ref.IsSubject() && std::find(srels.begin(), srels.end(), ref.relation) != srels.end();
    });
    if (ok) out.push_back(name);
  }
  return out;
}

Result<std::vector<std::string>> Cache::AvailablePermissions(const std::string& ot, const std::string& st,
                                                             const std::vector<std::string>& srels) const {
  auto m = Current();
  OSTREL_RETURN_IF_ERROR(ValidateTypes(*m, ot, st, srels));
  std::vector<std::string> out;
  for (const auto& entry : m->FindObject(ot)->permissions) {
    const std::string& name = entry.first;
    const Permission& p = entry.second;  // a named reference: lambdas may capture it (structured bindings not)
    bool ok = false;
    if (srels.empty()) {
      ok = std::find(p.subject_types.begin(), p.subject_types.end(), st) != p.subject_types.end();
    } else {
      ok = std::any_of(srels.begin(), srels.end(), [&](const std::string& x) {
        // Type and relation must match together, so the same relation name on another type does
        // not count.
        return std::find(p.intermediates.begin(), p.intermediates.end(), RelationRef{st, x}) != p.intermediates.end();
      });
    }
    if (ok) out.push_back(name);
  }
  return out;
}

Result<CheckResponse> Cache::Check(const graph::CheckRequest& req, const graph::RelationReader& reader,
                                   graph::RelationScanner* scanner, std::optional<Error>* bound,
                                   const graph::Interrupt* interrupt) {
  // Held for the whole check, since the checker works on this model and is given a pointer to this
  // plan.
  auto h = Held();
  graph::Checker c(*h->model, &req, reader, pool_, scanner, &h->plan);
  c.SetInterrupt(interrupt);
  if (const int depth = max_check_depth_.load(std::memory_order_relaxed); depth != graph::kMaxCheckDepth) {
    c.SetMaxDepth(depth);
  }
  CheckResponse resp;
  auto* ctx = resp.mutable_context();
  auto ok = c.Check();
  // Cleared before any return, so a caller reusing the variable does not see the error of an
  // earlier check.
  if (bound != nullptr) bound->reset();
  // A check its call ended, or that was refused a processor, has no answer.
  if (c.Interrupted()) return Unexpected(*c.Interrupted());
  // The order matters: interruption and a spent budget fail the call before the remaining errors
  // are turned into a false answer with a reason.
  if (!ok && Is(ok.error(), ErrMemoryBudget())) return Unexpected(ok.error());
  if (!ok && bound != nullptr && graph::IsBound(ok.error())) *bound = ok.error();
  const std::string reason = ok ? c.Reason() : ok.error().message();
  if (!reason.empty()) (*ctx->mutable_fields())["reason"].set_string_value(reason);
  resp.set_check(ok.value_or(false));
  for (auto& line : c.Trace()) resp.add_trace(std::move(line));
  return resp;
}

Result<graph::GetGraphResponse> Cache::GetGraph(const graph::GetGraphRequest& req,
                                                const graph::RelationReader& reader) {
  // One model serves both the setup of the search and its run, even if an update is published in
  // between.
  auto m = Current();
  if (!req.object_id().empty()) {
    auto s = graph::SubjectSearch::New(*m, &req, reader, pool_);
    if (!s) return Unexpected(s.error());
    return s->Search();
  }
  auto s = graph::ObjectSearch::New(*m, &req, reader, pool_);
  if (!s) return Unexpected(s.error());
  return s->Search();
}

}  // namespace ostrel::azm
