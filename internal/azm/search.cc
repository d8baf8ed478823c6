/*
 * Answers two questions by walking stored relations through the model: which subjects hold a
 * relation on one object, and on which objects a subject holds one. In the subject search, Run
 * memoizes each step and hands it to Evaluate, which reads relation rows or expands permission
 * terms and combines them as sets; each of these calls back into Run. A cycle travels up as an
 * error or a null map, which callers skip instead of failing. The object search walks back from
 * the subject to collect candidates and confirms each with the checker, using two inverted subject
 * searches for subject sets, explanations and traces.
 */
#include "internal/azm/search.h"

#include <algorithm>
#include <unordered_set>

#include <google/protobuf/util/json_util.h>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/check.h"
#include "internal/azm/deep.h"
#include "internal/core/utf8.h"
#include "logger/logger.h"

namespace ostrel::azm::graph {

namespace {

// Separates the cycle signal from real failures: callers drop the branch on a cycle but pass other
// errors up.
bool IsCycle(const Error& e) { return e.SameAs(ErrSearchCycle()); }

// On a key both maps hold, the paths of from replace those of into; they are not joined. If into
// has user:ann with path P1 and from has it with P2, P2 is what remains.
void Merge(SearchResults& into, SearchResults&& from) {
  for (auto& [k, v] : from) into[k] = std::move(v);
}

}  // namespace

// Checks the object type first, because the relation is looked up on it. Ids and the subject
// relation are not checked here.
Status ValidateStep(const Model& m, const Step& s) {
  const Object* o = m.FindObject(s.ot);
  if (o == nullptr) return Unexpected(directory::derr::ErrObjectTypeNotFound().Msg(s.ot));
  if (!o->HasRelOrPerm(s.rel)) return Unexpected(directory::derr::ErrRelationTypeNotFound().Msg(s.rel));
  if (m.FindObject(s.st) == nullptr) return Unexpected(directory::derr::ErrObjectTypeNotFound().Msg(s.st));
  return {};
}

// Text is tested before it enters the Struct because protobuf string values must be valid UTF-8. A
// subject without paths still gets its key, with an empty list, since mutable_list_value creates
// the list before the loop over paths.
Result<google::protobuf::Struct> Explain(const SearchResults& res) {
  google::protobuf::Struct out;
  for (const auto& [k, paths] : res) {
    const std::string key = k.first + ":" + k.second;
    if (!IsValidUTF8(key)) return Unexpected(Errorf("explanation: invalid UTF-8 in %q", key));
    auto* list = (*out.mutable_fields())[key].mutable_list_value();
    for (const auto& path : paths) {
      auto* pl = list->add_values()->mutable_list_value();
      for (const auto& step : path) {
        const std::string t = step.String();
        if (!IsValidUTF8(t)) return Unexpected(Errorf("explanation: invalid UTF-8 in %q", t));
        pl->add_values()->set_string_value(t);
      }
    }
  }
  return out;
}

// A null request leaves params_ empty and both flags off, and that empty step then goes through
// the same validation as a real one.
Result<SubjectSearch> SubjectSearch::New(const Model& m, const GetGraphRequest* req, RelationReader reader,
                                         mempool::RelationsPool& pool) {
  SubjectSearch s(m, std::move(reader), pool);
  if (req != nullptr) {
    s.params_ = Step{req->object_type(),
                     req->object_id(),
                     req->relation(),
                     req->subject_type(),
                     req->subject_id(),
                     req->subject_relation(),
                     ""};
    s.explain_ = req->explain();
    s.tracing_ = req->trace();
  }
  OSTREL_RETURN_IF_ERROR(ValidateStep(m, s.params_));
  // Set once here and read by Intersection and Exclusion. A search built without this function
  // keeps the default false and computes those operators as exact set operations.
  s.bound_only_ = s.params_.srel.empty();
  return s;
}

// KeepGranted has to come after Run, because needs_check_ is raised during the walk, and before
// the results and explanation are built, because it edits found in place. If Explain fails, the
// response goes out without an explanation and the subjects stand.
Result<GetGraphResponse> SubjectSearch::Search() {
  auto res = Run(params_);
  // A search whose every way leads back into itself finds no subject: a cycle grants nothing.
  if (!res && IsCycle(res.error())) res = std::optional<SearchResults>();
  if (!res) return Unexpected(res.error());
  GetGraphResponse resp;
  SearchResults empty;
  SearchResults& found = res->has_value() ? **res : empty;
  if (needs_check_) OSTREL_RETURN_IF_ERROR(KeepGranted(found));
  for (const auto& [k, _] : found) {
    auto* id = resp.add_results();
    id->set_object_type(k.first);
    id->set_object_id(k.second);
  }
  if (explain_) {
    if (auto ex = Explain(found); ex) *resp.mutable_explanation() = std::move(*ex);
  }
  for (auto& line : Trace()) resp.add_trace(std::move(line));
  return resp;
}

// Evaluates a step at most once. A visited_ entry holding a map is a finished answer and is
// returned as a copy; a null entry is a step still being evaluated, or one that ended without a
// map, and is reported as a cycle. Steps answered from visited_ add nothing to history_.
SubjectSearch::Out SubjectSearch::Run(const Step& s) {
  if (auto it = visited_.find(s); it != visited_.end()) {
    if (it->second.has_value()) return it->second;
    return Unexpected(ErrSearchCycle());
  }
  // Must precede Evaluate. If group:a#member contains group:b#member and that contains
  // group:a#member, the second visit to group:a finds this null entry and stops instead of
  // recursing forever.
  visited_.emplace(s, std::nullopt);
  // In history_, 1 marks the start of a step and 2 its end; Trace relies on the two being properly
  // nested.
  if (tracing_) history_.emplace_back(s, 1);
  Out out = std::optional<SearchResults>();
  // depth_ counts the evaluations now open, not the steps visited in total. With a limit of 2, two
  // nested steps run and the third gets the error, while any number of siblings is fine.
  if (depth_ >= max_depth_) {
    out = Unexpected(directory::derr::ErrGraphDepthExceeded().Msgf("search of %s exceeds the depth limit of %d steps",
                                                                   params_.String(), max_depth_));
  } else {
    ++depth_;
    if (!deep::Descend([&] { out = Evaluate(s); })) {
      out = Unexpected(directory::derr::ErrGraphDepthExceeded().Msgf("search of %s: no stack left for step %d",
                                                                     params_.String(), depth_));
    }
    --depth_;
  }
  // Looks the entry up again instead of keeping an iterator from the emplace, since nested Run
  // calls insert into visited_ and a rehash invalidates iterators.
  visited_[s] = out.has_value() ? *out : std::nullopt;
  if (tracing_) history_.emplace_back(s, 2);
  return out;
}

// A name is tried as a relation first and as a permission second. An unknown type also goes to
// SearchPermission, which answers with an empty map.
SubjectSearch::Out SubjectSearch::Evaluate(const Step& s) {
  const Object* o = m_->FindObject(s.ot);
  const Relation* r = o == nullptr ? nullptr : o->FindRelation(s.rel);
  return r != nullptr ? SearchRelation(s, *r) : SearchPermission(s);
}

// Works in two passes: it checks the subjects already in res and erases the denied ones, then
// replaces each denied wildcard by the individual subjects of its type that pass. Any error from a
// check or a read ends the whole search.
Status SubjectSearch::KeepGranted(SearchResults& res) {
  // Each subject gets a fresh Checker asking about the step the search started from, not the inner
  // step where the subject turned up.
  auto granted = [&](const std::string& st, const std::string& sid) -> Result<bool> {
    CheckRequest req;
    req.set_object_type(params_.ot);
    req.set_object_id(params_.oid);
    req.set_relation(params_.rel);
    req.set_subject_type(st);
    req.set_subject_id(sid);
    Checker c(*m_, &req, reader_, *pool_);
    return c.Check();
  };
  std::vector<std::string> denied_wildcards;
  for (auto it = res.begin(); it != res.end();) {
    OSTREL_ASSIGN_OR_RETURN(const bool ok, granted(it->first.first, it->first.second));
    if (!ok && IsWildcardID(it->first.second)) denied_wildcards.push_back(it->first.first);
    it = ok ? std::next(it) : res.erase(it);
  }
  // A wildcard subject the walk found stands for every subject of its type. When the check denies it
  // (an exclusion removed some of them), the subjects of that type the directory knows are each
  // granted or not on their own.
  for (const auto& type : denied_wildcards) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    // An id counts as known when it appears on either side of a stored relation, so the type is
    // looked up once as subject type and once as object type.
    for (const bool as_subject : {true, false}) {
      RelationIdentifier filter;
      (as_subject ? filter.mutable_subject_type() : filter.mutable_object_type())->assign(type);
      mempool::SliceGuard list(*pool_);
      OSTREL_RETURN_IF_ERROR(reader_(filter, *pool_, list.get()));
      for (const auto* m : *list) {
        const std::string& id = as_subject ? m->subject_id() : m->object_id();
        if ((as_subject ? m->subject_type() : m->object_type()) != type || id.empty() || IsWildcardID(id)) continue;
        // seen drops ids met on both sides or in several rows; the res lookup drops subjects the
        // first pass has already granted.
        if (!seen.insert(id).second || res.count({type, id}) != 0) continue;
        ids.push_back(id);
        // Tested after the push, so with a limit of 3 the fourth distinct id ends the search,
        // before any of these ids is checked.
        if (ids.size() > max_wildcard_) {
          return Unexpected(directory::derr::ErrGraphDepthExceeded().Msgf(
              "search of %s: the wildcard %s:* stands for more than %d subjects", params_.String(), type,
              max_wildcard_));
        }
      }
    }
    for (const auto& id : ids) {
      OSTREL_ASSIGN_OR_RETURN(const bool ok, granted(type, id));
      // Indexing the map is what adds the subject. Its path list stays empty, so an explanation
      // shows the subject with an empty list.
      if (ok) res[{type, id}];
    }
  }
  return {};
}

// Turns the rows matching filter into steps and appends them to out.
Status SubjectSearch::Read(const RelationIdentifier& filter, std::vector<Step>& out) {
  mempool::SliceGuard list(*pool_);
  OSTREL_RETURN_IF_ERROR(reader_(filter, *pool_, list.get()));
  out.reserve(list.get()->size());
  for (const auto* f : *list) out.push_back(Step::FromProto(f));
  return {};
}

// The helpers add to the shared res and return just a status. They absorb cycles themselves, so
// this returns a map, possibly empty, or a real error.
SubjectSearch::Out SubjectSearch::SearchRelation(const Step& s, const Relation& r) {
  std::vector<ObjectName> types;
  // With a tail, s.st is the type at the far end of the arrow and not one this relation has to
  // name, so it is not passed as a restriction.
  if (s.tail.empty()) types.push_back(s.st);
  SearchResults res;
  for (const RelationRef* ref : m_->StepRelation(r, types)) {
    if (ref->IsDirect() || ref->IsWildcard()) {
      OSTREL_RETURN_IF_ERROR(FindNeighbor(s, *ref, res));
    } else if (ref->IsSubject()) {
      OSTREL_RETURN_IF_ERROR(SearchSubjectRelation(s, *ref, res));
    }
  }
  return std::optional<SearchResults>(std::move(res));
}

// Handles rows that name an object directly. Without a tail the named subject is itself a result.
// With one, the tail is searched on the named object: for doc:1#parent with tail viewer, the row
// doc:1#parent@folder:a leads to a search of folder:a#viewer.
Status SubjectSearch::FindNeighbor(const Step& s, const RelationRef& ref, SearchResults& res) {
  RelationIdentifier filter;
  filter.set_object_type(s.ot);
  filter.set_object_id(s.oid);
  filter.set_relation(s.rel);
  filter.set_subject_type(ref.object);
  // Below a tail every object the relation names is a way on, whatever subject is asked about.
  filter.set_subject_id(ref.IsWildcard() ? "*" : s.tail.empty() ? s.sid : "");
  std::vector<Step> found;
  OSTREL_RETURN_IF_ERROR(Read(filter, found));
  for (auto& f : found) {
    // A stored subject set names the members of the set, not its object: the subject-set step
    // follows it.
    if (!f.srel.empty()) continue;
    Step r3{f.ot, f.oid, f.rel, f.st, f.sid, "", ""};
    // Collected per row, apart from res, so that the path of this row is added just to the
    // subjects the row led to.
    SearchResults here;
    // The tail becomes the relation of the new step. A cycle below it counts as success with
    // nothing found, so the other rows and ids are still followed.
    auto follow = [&](const std::string& oid) -> Status {
      auto sub = Run(Step{f.st, oid, s.tail, s.st, "", "", ""});
      if (!sub) return IsCycle(sub.error()) ? OkStatus() : Status(Unexpected(sub.error()));
      if (sub->has_value()) Merge(here, std::move(**sub));
      return {};
    };
    if (s.tail.empty()) {
      here[{f.st, f.sid}];
    } else if (IsWildcardID(f.sid)) {
      // The wildcard stands for every object of its type: the tail is applied to each stored one.
      OSTREL_ASSIGN_OR_RETURN(const std::vector<std::string>* ids, ObjectsOf(f.st));
      // follow can reach ObjectsOf again for another type and grow objects_ during this loop. The
      // pointer stays good because unordered_map does not move its elements on a rehash.
      for (const auto& id : *ids) OSTREL_RETURN_IF_ERROR(follow(id));
    } else {
      OSTREL_RETURN_IF_ERROR(follow(f.sid));
    }
    for (auto& [k, paths] : here) {
      if (explain_) paths.push_back(SearchPath{r3});
      res[k] = std::move(paths);
    }
  }
  return {};
}

// The pointer refers into objects_ and lives as long as the entry, which nothing here erases. Ids
// are taken from the object side of rows alone. A type over the limit is not cached, so asking
// again reads and fails again.
Result<const std::vector<std::string>*> SubjectSearch::ObjectsOf(const std::string& type) {
  if (auto it = objects_.find(type); it != objects_.end()) return &it->second;
  RelationIdentifier filter;
  filter.set_object_type(type);
  mempool::SliceGuard list(*pool_);
  OSTREL_RETURN_IF_ERROR(reader_(filter, *pool_, list.get()));
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto* m : *list) {
    // An object has one row per relation stored on it, so the same id usually comes back several
    // times; seen keeps the first.
    if (m->object_type() != type || m->object_id().empty() || !seen.insert(m->object_id()).second) continue;
    ids.push_back(m->object_id());
    if (ids.size() > max_wildcard_) {
      return Unexpected(directory::derr::ErrGraphDepthExceeded().Msgf(
          "search of %s: the wildcard %s:* below an arrow stands for more than %d objects", params_.String(), type,
          max_wildcard_));
    }
  }
  return &(objects_[type] = std::move(ids));
}

// Handles rows whose subject is a set, such as doc:1#viewer@group:eng#member. The filter leaves
// out the subject id, so each set of this type and relation is read and then expanded.
Status SubjectSearch::SearchSubjectRelation(const Step& s, const RelationRef& ref, SearchResults& res) {
  RelationIdentifier filter;
  filter.set_object_type(s.ot);
  filter.set_object_id(s.oid);
  filter.set_relation(s.rel);
  filter.set_subject_type(ref.object);
  filter.set_subject_relation(ref.relation);
  std::vector<Step> found;
  OSTREL_RETURN_IF_ERROR(Read(filter, found));
  for (const auto& r4 : found) {
    // When the request asks for subject sets, the set named by the row is an answer itself: a
    // search for group#member on doc:1#viewer adds group:eng here. Its members are still expanded
    // below, since sets can be nested in them.
    if (r4.srel == s.srel && r4.st == s.st) {
      auto& paths = res[{r4.st, r4.sid}];
      if (explain_) paths.push_back(SearchPath{r4});
    }
    // The set becomes the new object while subject and tail are passed on unchanged, so an arrow's
    // tail is applied to the members and not to the set.
    auto sub = Run(Step{ref.object, r4.sid, ref.relation, s.st, s.sid, s.srel, s.tail});
    if (!sub) {
      if (IsCycle(sub.error())) continue;
      return Unexpected(sub.error());
    }
    if (!sub->has_value()) continue;
    SearchResults members = **sub;
    if (explain_) {
      for (auto& [_, paths] : members) {
        // Prepending keeps paths ordered from the searched object towards the subject:
        // [group:eng#member@user:ann] becomes [doc:1#viewer@group:eng#member,
        // group:eng#member@user:ann].
        for (auto& p : paths) p.insert(p.begin(), r4);
      }
    }
    Merge(res, std::move(members));
  }
  return {};
}

// Prunes before it expands: if the permission can reach none of the wanted types, the answer is an
// empty map. That is a definite "nobody", unlike the null map that stands for cycles.
SubjectSearch::Out SubjectSearch::SearchPermission(const Step& s) {
  const Object* o = m_->FindObject(s.ot);
  const Permission* p = o == nullptr ? nullptr : o->FindPermission(s.rel);
  if (p == nullptr) return std::optional<SearchResults>(SearchResults{});
  std::vector<ObjectName> types;
  if (!s.srel.empty()) {
    const Object* so = m_->FindObject(s.st);
    // For a subject set, the types compared are those its relation can contain. If the relation is
    // not found, types stays empty and the search ends at the test below.
    if (const Relation* sr = so == nullptr ? nullptr : so->FindRelation(s.srel)) types = sr->subject_types;
  } else {
    types.push_back(s.st);
  }
  const bool any = std::any_of(types.begin(), types.end(), [&](const ObjectName& t) {
    return std::find(p->subject_types.begin(), p->subject_types.end(), t) != p->subject_types.end();
  });
  if (!any) return std::optional<SearchResults>(SearchResults{});
  Terms terms;
  for (const auto* t : p->Terms()) {
    // A null term still takes a slot. Exclusion reads terms by position, 0 for included and 1 for
    // excluded, so dropping one would shift the roles.
    terms.emplace_back();
    if (t != nullptr) OSTREL_RETURN_IF_ERROR(ExpandTerm(s, *t, terms.back()));
  }
  if (p->IsUnion()) return Union(terms);
  if (p->IsIntersection()) return Intersection(terms);
  if (p->IsExclusion()) return Exclusion(terms);
  return Unexpected(directory::derr::ErrUnknown().Msg("unknown permission operator"));
}

// Turns one term into steps whose union is the term. A plain term gives a single step on the same
// object; an arrow gives one step for each object its base leads to, and none if the base is
// missing or empty.
Status SubjectSearch::ExpandTerm(const Step& s, const PermissionTerm& t, std::vector<Step>& out) {
  if (!t.IsArrow()) {
    out.push_back(Step{s.ot, s.oid, t.rel_or_perm, s.st, s.sid, s.srel, ""});
    return {};
  }
  const Object* o = m_->FindObject(s.ot);
  if (o != nullptr && o->HasRelation(t.base)) {
    RelationIdentifier filter;
    filter.set_object_type(s.ot);
    filter.set_object_id(s.oid);
    filter.set_relation(t.base);
    std::vector<Step> found;
    OSTREL_RETURN_IF_ERROR(Read(filter, found));
    for (const auto& f : found) {
      if (!f.srel.empty()) {
        // A set as base needs its members first: doc:1#parent@team:x#member becomes team:x#member
        // with the arrow's target as tail. A plain row doc:1#parent@folder:a goes straight to the
        // target on folder:a.
        out.push_back(Step{f.st, f.sid, f.srel, s.st, s.sid, s.srel, t.rel_or_perm});
      } else {
        out.push_back(Step{f.st, f.sid, t.rel_or_perm, s.st, s.sid, s.srel, ""});
      }
    }
    return {};
  }
  // The base is a permission (only in the inverse model).
  const Permission* base = o == nullptr ? nullptr : o->FindPermission(t.base);
  if (base == nullptr) return {};
  for (const auto& type : base->subject_types) {
    const Object* to = m_->FindObject(type);
    if (to == nullptr) continue;
    const auto st = to->SubjectTypes(t.rel_or_perm);
    // Skips types on which the target can't yield the wanted subject type, which saves a search of
    // the base for them.
    if (std::find(st.begin(), st.end(), s.st) == st.end()) continue;
    auto sub = Run(Step{s.ot, s.oid, t.base, type, "", "", ""});
    if (!sub) {
      if (!IsCycle(sub.error())) return Unexpected(sub.error());
      // The base is being searched further up, so its objects are not known yet. The empty object
      // id marks an open step, which Union fills in with the objects it finds.
      out.push_back(Step{type, "", t.rel_or_perm, s.st, s.sid, s.srel, ""});
      continue;
    }
    if (!sub->has_value()) continue;
    for (const auto& [k, _] : **sub) out.push_back(Step{k.first, k.second, t.rel_or_perm, s.st, s.sid, s.srel, ""});
  }
  return {};
}

// Returns a null map when no term was resolved, which means cycles throughout, and an empty map
// when at least one was resolved but found nobody. Intersection and Exclusion treat the two
// differently.
SubjectSearch::Out SubjectSearch::Union(const Terms& terms) {
  SearchResults res;
  bool resolved = false;
  std::vector<Step> open;
  for (const auto& term : terms) {
    // Starting from an empty map makes a term without steps count as resolved with no subjects.
    Out got = std::optional<SearchResults>(SearchResults{});
    if (term.size() == 1 && term[0].oid.empty()) {
      open.push_back(term[0]);
      resolved = true;
      continue;
    }
    if (term.size() == 1) {
      got = Run(term[0]);
    } else if (term.size() > 1) {
      // Splitting a term into single-step terms lets a cycle in one step be skipped while its
      // siblings still count, and lets an open step be recognized, since the test above looks at
      // terms of one step.
      Terms singles;
      for (const auto& s : term) singles.push_back({s});
      got = Union(singles);
    }
    if (!got) {
      if (IsCycle(got.error())) continue;
      return got;
    }
    if (!got->has_value()) continue;
    Merge(res, std::move(**got));
    resolved = true;
  }
  // An open step follows an arrow from the objects this union finds; what it finds can be followed
  // again (a chain of parents), so it is resolved against each round's new subjects until none come.
  std::vector<std::pair<std::string, std::string>> fresh;
  if (!open.empty()) {
    for (const auto& [k, _] : res) fresh.push_back(k);
  }
  // Ends because next takes only keys not yet in res and each is added to res at once. If folder:a
  // is fresh and leads to folder:b, the next round runs on folder:b; if that leads back to
  // folder:a, next stays empty and the loop stops.
  while (!fresh.empty()) {
    std::vector<std::pair<std::string, std::string>> next;
    for (const auto& o : open) {
      Terms t(1);
      for (const auto& k : fresh) t[0].push_back(Step{o.ot, k.second, o.rel, o.st, o.sid, o.srel, ""});
      auto got = Union(t);
      if (!got) return got;
      if (!got->has_value()) continue;
      for (auto& [k, paths] : **got) {
        if (res.count(k) == 0) next.push_back(k);
        res[k] = std::move(paths);
      }
    }
    fresh = std::move(next);
  }
  if (!resolved) return std::optional<SearchResults>();
  return std::optional<SearchResults>(std::move(res));
}

// Has two modes. As a bound it merges all terms and leaves the decision to KeepGranted; otherwise
// it intersects the sets found for each term.
SubjectSearch::Out SubjectSearch::Intersection(const Terms& terms) {
  if (bound_only_) {
    // Every term bounds the answer; the checker decides which subjects hold all of them.
    needs_check_ = true;
    Terms all;
    for (const auto& term : terms) {
      // A term with no steps can hold for nobody, so the intersection is empty whatever the others
      // find.
      if (term.empty()) return std::optional<SearchResults>(SearchResults{});
      for (const auto& st : term) all.push_back({st});
    }
    auto got = Union(all);
    // Passes a null map on as the cycle error, so that a union above skips this branch.
    if (got && !got->has_value()) return Unexpected(ErrSearchCycle());
    return got;
  }
  std::vector<SearchResults> kept;
  for (const auto& term : terms) {
    auto got = Union(Terms{term});
    if (!got) return got;
    // A term that only ran into cycles puts no limit on the result and is left out. A resolved
    // term without subjects, tested next, empties the whole intersection.
    if (!got->has_value()) continue;
    if ((*got)->empty()) return std::optional<SearchResults>(SearchResults{});
    kept.push_back(std::move(**got));
  }
  if (kept.empty()) return Unexpected(ErrSearchCycle());
  SearchResults res = std::move(kept[0]);
  for (size_t i = 1; i < kept.size(); ++i) {
    // Keeps subjects present in each kept set and joins their paths: {a, b} with {b, c} leaves b,
    // with the paths from both.
    for (auto it = res.begin(); it != res.end();) {
      auto other = kept[i].find(it->first);
      if (other == kept[i].end()) {
        it = res.erase(it);
      } else {
        it->second.insert(it->second.end(), other->second.begin(), other->second.end());
        ++it;
      }
    }
  }
  return std::optional<SearchResults>(std::move(res));
}

// The first term is included and the second excluded; a missing one is treated as having no steps.
SubjectSearch::Out SubjectSearch::Exclusion(const Terms& terms) {
  auto include = Union(Terms{terms.size() > 0 ? terms[0] : std::vector<Step>{}});
  if (!include) return include;
  if (!include->has_value()) return Unexpected(ErrSearchCycle());
  if (bound_only_) {
    // The included subjects bound the answer; the checker removes the excluded ones.
    needs_check_ = true;
    return include;
  }
  if ((*include)->empty()) return std::optional<SearchResults>(SearchResults{});
  auto exclude = Union(Terms{terms.size() > 1 ? terms[1] : std::vector<Step>{}});
  if (!exclude) return exclude;
  // If the excluded term only ran into cycles, it is unknown whom it removes, so nobody is kept.
  if (!exclude->has_value()) return std::optional<SearchResults>(SearchResults{});
  SearchResults res;
  std::vector<std::string> wild_types;
  // An excluded wildcard removes all subjects of its type: {user:ann, group:eng} minus {user:*}
  // leaves group:eng.
  for (const auto& [k, _] : **exclude) {
    if (k.second == "*") wild_types.push_back(k.first);
  }
  for (auto& [k, v] : **include) {
    if ((*exclude)->count(k) != 0) continue;
    if (std::find(wild_types.begin(), wild_types.end(), k.first) != wild_types.end()) continue;
    res[k] = v;
  }
  return std::optional<SearchResults>(std::move(res));
}

// Indents by two spaces per open step. The pop happens before the line is written, so a "done"
// line aligns with its "?" line: for B nested in A the lines are "A = ?", "  B = ?", "  B = done",
// "A = done".
std::vector<std::string> SubjectSearch::Trace() const {
  std::vector<std::string> lines;
  if (!tracing_) return lines;
  std::vector<std::string> stack;
  for (const auto& [s, status] : history_) {
    const std::string t = s.String();
    if (!stack.empty() && stack.back() == t && status != 1) stack.pop_back();
    lines.push_back(std::string(2 * stack.size(), ' ') + t + " = " + (status == 1 ? "?" : "done"));
    if (status == 1) stack.push_back(t);
  }
  return lines;
}

}  // namespace ostrel::azm::graph

namespace ostrel::azm::graph {

// Splits an inverse relation name of the form type^name#srel and swaps the two ends. The step
// user:ann, folder^viewer, folder:a becomes folder:a#viewer@user:ann; with viewer#member the
// subject relation becomes member. A "*" after the # is dropped.
Step UninvertRelation(const Model& im, const Step& s) {
  std::string prefix, rest = s.rel;
  if (auto i = s.rel.find('^'); i != std::string::npos) {
    prefix = s.rel.substr(0, i);
    rest = s.rel.substr(i + 1);
  }
  std::string name = rest, srel;
  if (auto j = rest.find('#'); j != std::string::npos) {
    name = rest.substr(0, j);
    srel = rest.substr(j + 1);
  }
  if (srel == "*") srel.clear();
  // The inverse model may hold the permission under a "$" name; if so, the returned step uses that
  // name.
  if (const Object* o = im.FindObject(prefix); o != nullptr && o->HasPermission("$" + name)) name = "$" + name;
  return Step{s.st, s.sid, name, s.ot, s.oid, srel, ""};
}

namespace {

// Lets a subject search run over the inverse model: the filter is translated to the stored
// direction, and the rows that come back are turned around. The lambda keeps a plain pointer to
// the model, which must outlive the reader.
RelationReader InvertedReader(const Model* im, RelationReader store) {
  return [im, store = std::move(store)](const RelationIdentifier& filter, mempool::MessagePool& pool,
                                        mempool::RelationList* out) -> Status {
    // out may already hold rows from before this call. Starting at first keeps them from being
    // turned around a second time.
    const size_t first = out->size();
    const RelationIdentifier f = UninvertRelation(*im, Step::FromProto(&filter)).AsProto();
    OSTREL_RETURN_IF_ERROR(store(f, pool, out));
    for (size_t i = first; i < out->size(); ++i) {
      auto* m = (*out)[i];
      // Both object fields are copied before they are overwritten. The rows are changed in place,
      // so store must supply messages that may be modified.
      std::string ot = m->object_type(), oid = m->object_id();
      m->set_object_type(m->subject_type());
      m->set_object_id(m->subject_id());
      m->set_subject_type(std::move(ot));
      m->set_subject_id(std::move(oid));
      // FindNeighbor skips rows with a subject relation, so a turned row must not carry one. The
      // relation itself keeps its stored name.
      m->clear_subject_relation();
    }
    return {};
  };
}

// Swaps the ends but leaves the relation name alone, unlike UninvertRelation, because steps taken
// from turned rows already carry the stored name.
Step Flip(const Step& s) { return Step{s.st, s.sid, s.rel, s.ot, s.oid, s.srel, ""}; }

}  // namespace

// The result keeps pointers to the model and the pool, so both must outlive it. The request is
// copied.
Result<ObjectSearch> ObjectSearch::New(const Model& m, const GetGraphRequest* req, RelationReader reader,
                                       mempool::RelationsPool& pool) {
  GetGraphRequest empty;
  const GetGraphRequest& r = req != nullptr ? *req : empty;
  const Step params{
      r.object_type(), r.object_id(), r.relation(), r.subject_type(), r.subject_id(), r.subject_relation(), ""};
  OSTREL_RETURN_IF_ERROR(ValidateStep(m, params));
  auto im = m.ResolvedInverse();
  if (!im) {
    std::string req_json;
    google::protobuf::util::JsonPrintOptions opts;
    opts.preserve_proto_field_names = true;
    // The fallback text null is itself valid JSON, which keeps the raw field of the log entry well
    // formed.
    if (!google::protobuf::util::MessageToJsonString(r, &req_json, opts).ok()) req_json = "null";
    logger::Process().Error().Err(im.error()).RawJSON("req", req_json).Msg("inverted model is invalid");
    // Only a search for a subject set needs the inverse model for its answer; other searches answer
    // without it, and without an explanation or a trace.
    if (!r.subject_relation().empty()) {
      return Unexpected(directory::derr::ErrUnknown().Msg("internal error: unable to search objects."));
    }
  }
  ObjectSearch out;
  out.model_ = &m;
  out.pool_ = &pool;
  out.req_ = r;
  if (!im) {
    out.store_ = std::move(reader);
    return out;
  }
  const std::string n = InverseRelation(r.object_type(), r.relation(), r.subject_relation());
  std::string name = n;
  if (const Object* so = (*im)->FindObject(r.subject_type()); so != nullptr && so->HasPermission("$" + n)) {
    name = "$" + n;
  }
  // Builds the request turned around: the subject becomes the object to search on and the
  // requested object type becomes the subject type. It bypasses SubjectSearch::New, so bound_only_
  // stays false and InvertedSearch can use the sets without a check.
  auto make = [&](const std::string& oid) {
    SubjectSearch s(**im, InvertedReader(*im, reader), pool);
    s.params_ = Step{r.subject_type(), oid, name, r.object_type(), r.object_id(), "", ""};
    s.explain_ = r.explain();
    s.tracing_ = r.trace();
    return s;
  };
  out.main_.emplace(make(r.subject_id()));
  out.wild_.emplace(make("*"));
  // Has to follow both calls to make, which copy reader through a reference; moving it earlier
  // would leave them an emptied one.
  out.store_ = std::move(reader);
  return out;
}

namespace {

// A fact the walk back from the subject derives: the subject may hold rel on ot:oid, or, with a tail,
// may hold the tail on some member of ot:oid#rel.
struct Reach {
  std::string ot, oid, rel, tail;
  bool operator==(const Reach&) const = default;
};
// Mixes the same four fields that equality compares, each at its own position, so facts with two
// fields exchanged generally hash differently.
struct ReachHash {
  size_t operator()(const Reach& r) const {
    std::hash<std::string> h;
    return ((h(r.ot) * 1000003u ^ h(r.oid)) * 1000003u ^ h(r.rel)) * 1000003u ^ h(r.tail);
  }
};

}  // namespace

// Walks the stored relations back from the subject, following every way a check can grant: subject
// sets that name what was reached, permission terms over it, and arrows whose base names it. Every
// object a check can grant is among what this walk reaches (intersections and exclusions are walked
// through every term, which only widens the set), so checking each candidate gives the exact answer.
// The walk keeps a work list instead of recursing, so chains of any length cost no stack.
Result<std::vector<std::string>> ObjectSearch::Candidates() {
  const Model& m = *model_;
  // Permissions with a plain term per (type, name), and arrows per target name.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> by_term;
  struct Arrow {
    std::string type, perm, base;
  };
  std::map<std::string, std::vector<Arrow>> by_target;
  // Indexes the model by what a term refers to. If view on doc is viewer or parent->view,
  // by_term[{doc, viewer}] gets view, and by_target[view] gets the arrow {doc, view, parent}.
  for (const auto& [tn, obj] : m.objects) {
    for (const auto& [pn, p] : obj.permissions) {
      for (const auto* t : p.Terms()) {
        if (t == nullptr) continue;
        if (t->IsArrow()) {
          by_target[t->rel_or_perm].push_back(Arrow{tn, pn, t->base});
        } else {
          by_term[{tn, t->rel_or_perm}].push_back(pn);
        }
      }
    }
  }
  std::unordered_set<Reach, ReachHash> seen;
  std::vector<Reach> work;
  std::vector<std::string> found;
  // Queues a fact the first time it is derived. This makes the walk end on cyclic data and keeps
  // object ids in found distinct, since type, relation and empty tail are fixed there.
  auto reach = [&](Reach r) {
    if (!seen.insert(r).second) return;
    if (r.tail.empty() && r.ot == req_.object_type() && r.rel == req_.relation()) found.push_back(r.oid);
    work.push_back(std::move(r));
  };
  mempool::SliceGuard list(*pool_);
  auto read = [&](const std::string& st, const std::string& sid, const std::string& srel) -> Status {
    // The one list is reused by all reads, so a loop over it must not call read. The loops below
    // call reach and arrows, which only queue work.
    list.Reset();
    RelationIdentifier f;
    f.set_subject_type(st);
    f.set_subject_id(sid);
    f.set_subject_relation(srel);
    return store_(f, *pool_, list.get());
  };
  // Arrows to target whose base is the relation f names its subject in.
  auto arrows = [&](const std::string& target, const RelationIdentifier& f) {
    auto it = by_target.find(target);
    if (it == by_target.end()) return;
    for (const auto& a : it->second) {
      if (a.type == f.object_type() && a.base == f.relation()) reach(Reach{a.type, f.object_id(), a.perm, ""});
    }
  };
  for (const std::string& sid : {req_.subject_id(), std::string("*")}) {
    if (sid.empty() || (sid == "*" && req_.subject_id() == "*")) continue;
    OSTREL_RETURN_IF_ERROR(read(req_.subject_type(), sid, ""));
    for (const auto* f : *list) {
      // Rows naming a set on the subject, such as group:eng#member, are not statements about the
      // subject itself and are dropped.
      if (!f->subject_relation().empty() || f->subject_id() != sid) continue;
      reach(Reach{f->object_type(), f->object_id(), f->relation(), ""});
    }
  }
  while (!work.empty()) {
    const Reach r = std::move(work.back());
    work.pop_back();
    // Subject sets naming ot:oid#rel, with the same tail, and arrows whose base names the set.
    OSTREL_RETURN_IF_ERROR(read(r.ot, r.oid, r.rel));
    for (const auto* f : *list) {
      if (f->subject_relation() != r.rel || f->subject_id() != r.oid) continue;
      reach(Reach{f->object_type(), f->object_id(), f->relation(), r.tail});
      if (!r.tail.empty()) arrows(r.tail, *f);
    }
    // A fact with a tail speaks of members of a set and grants nothing on its own object, so it
    // spreads through sets and arrows alone.
    if (!r.tail.empty()) continue;
    if (auto it = by_term.find({r.ot, r.rel}); it != by_term.end()) {
      for (const auto& p : it->second) reach(Reach{r.ot, r.oid, p, ""});
    }
    // ot:oid as a direct member: arrows whose base names it, and the tails they carry; also as one
    // of every object of its type, which a stored wildcard of the type names.
    if (by_target.count(r.rel) == 0) continue;
    for (const std::string& sid : {r.oid, std::string("*")}) {
      if (sid == "*" && r.oid == "*") continue;
      OSTREL_RETURN_IF_ERROR(read(r.ot, sid, ""));
      for (const auto* f : *list) {
        if (!f->subject_relation().empty() || f->subject_id() != sid) continue;
        // For folder:a#view and the row doc:1#parent@folder:a, this records doc:1#parent with tail
        // view, and the next call grants doc:1#view. The tail matters if another row names the set
        // doc:1#parent, as doc:2#parent@doc:1#parent does; that row then yields doc:2#view.
        reach(Reach{f->object_type(), f->object_id(), f->relation(), r.rel});
        arrows(r.rel, *f);
      }
    }
  }
  return found;
}

// A request for a subject set is answered by the inverse model alone. Otherwise the checks decide
// the results, and the inverse search contributes just explanation and trace; without main_ those
// are left out.
Result<GetGraphResponse> ObjectSearch::Search() {
  if (!req_.subject_relation().empty()) return InvertedSearch();
  // Candidates from the walk back from the subject, each confirmed by a check: object search and
  // check agree by construction, whatever the model nests.
  auto cands = Candidates();
  if (!cands) return Unexpected(cands.error());
  std::vector<std::string> granted;
  CheckRequest creq;
  creq.set_object_type(req_.object_type());
  creq.set_relation(req_.relation());
  creq.set_subject_type(req_.subject_type());
  creq.set_subject_id(req_.subject_id());
  // One Checker serves all candidates. The request has no object id because CheckObject supplies
  // it each time.
  Checker c(*model_, &creq, store_, *pool_);
  for (const auto& oid : *cands) {
    auto ok = c.CheckObject(oid);
    if (!ok) return Unexpected(ok.error());
    if (*ok) granted.push_back(oid);
  }
  GetGraphResponse resp;
  if ((req_.explain() || req_.trace()) && main_) {
    // The explanation and the trace are those of the search over the inverse model, over the objects
    // the checks granted.
    auto inv = InvertedSearch();
    if (!inv) return Unexpected(inv.error());
    resp = std::move(*inv);
    // Drops what the inverse search found, so that the results come from the granted list below
    // and agree with the checks.
    resp.clear_results();
    if (resp.has_explanation()) {
      google::protobuf::Struct ex;
      for (const auto& oid : granted) {
        const std::string key = req_.object_type() + ":" + oid;
        // A granted object the inverse search has no path for still gets a key with an empty list,
        // so explanation and results name the same objects.
        auto it = resp.explanation().fields().find(key);
        if (it != resp.explanation().fields().end()) {
          (*ex.mutable_fields())[key] = it->second;
        } else {
          (*ex.mutable_fields())[key].mutable_list_value();
        }
      }
      *resp.mutable_explanation() = std::move(ex);
    }
  }
  for (const auto& oid : granted) {
    auto* id = resp.add_results();
    id->set_object_type(req_.object_type());
    id->set_object_id(oid);
  }
  return resp;
}

// Runs the search from the subject and the one from the wildcard, then joins them, since an object
// open to the wildcard is open to the subject too. A cycle in either counts as nothing found.
Result<GetGraphResponse> ObjectSearch::InvertedSearch() {
  auto main = main_->Run(main_->params_);
  if (!main && IsCycle(main.error())) main = std::optional<SearchResults>();
  if (!main) return Unexpected(main.error());
  auto wild = wild_->Run(wild_->params_);
  if (!wild && IsCycle(wild.error())) wild = std::optional<SearchResults>();
  if (!wild) return Unexpected(wild.error());
  SearchResults res = main->has_value() ? std::move(**main) : SearchResults{};
  if (wild->has_value()) {
    for (auto& [k, paths] : **wild) {
      auto& into = res[k];
      // Appends, where Merge would replace, so an object found both ways keeps the paths of both
      // searches.
      into.insert(into.end(), paths.begin(), paths.end());
    }
  }
  for (auto& [_, paths] : res) {
    for (auto& p : paths) {
      // Steps were recorded over turned rows; flipping them makes the explanation show relations
      // as they are stored.
      for (auto& step : p) step = Flip(step);
    }
  }
  GetGraphResponse resp;
  for (const auto& [k, _] : res) {
    auto* id = resp.add_results();
    id->set_object_type(k.first);
    id->set_object_id(k.second);
  }
  if (main_->explain_) {
    if (auto ex = Explain(res); ex) *resp.mutable_explanation() = std::move(*ex);
  }
  if (main_->tracing_) {
    // Trace reads the history of its own search, so the joined one is put back into main_ first.
    // Each history is balanced, with a start and an end per step, so the wildcard part begins
    // again without indentation.
    auto joined = std::move(main_->history_);
    joined.insert(joined.end(), wild_->history_.begin(), wild_->history_.end());
    for (auto& [step, _] : joined) step = UninvertRelation(*main_->m_, step);
    main_->history_ = std::move(joined);
    for (auto& line : main_->Trace()) resp.add_trace(std::move(line));
  }
  return resp;
}

}  // namespace ostrel::azm::graph
