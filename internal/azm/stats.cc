/*
 * Answers how many stored instances use a part of the model, prints those counts as JSON, and
 * decides from them whether a new model may replace the current one. CanUpdateModel first has
 * CalculateDelta list what the new model lacks, then looks up the count for each entry and gathers
 * a failure for each one still in use. The two share a convention on empty containers: an empty
 * map stands for a whole type gone, an empty set for a whole relation, so neither may be created
 * by accident. Names without statistics count as zero.
 */
#include "internal/azm/stats.h"

#include "brevane/directory/pkg/derr/derr.h"

namespace ostrel::azm {

namespace stats {

// Adds the objects of the type to the relations stored on them, so a type stays in use while
// either is left: 2 objects and 4 relations give 6.
int32_t Stats::ObjectRefCount(const std::string& ot) const {
  auto it = object_types.find(ot);
  return it == object_types.end() ? 0 : it->second.obj_count + it->second.count;
}

int32_t Stats::RelationRefCount(const std::string& ot, const std::string& rel) const {
  auto it = object_types.find(ot);
  if (it == object_types.end()) return 0;
  auto r = it->second.relations.find(rel);
  return r == it->second.relations.end() ? 0 : r->second.count;
}

// The total of a subject type includes the relations that carry a subject relation. Without srel
// those are subtracted: a total of 5 with 3 under member leaves 2 plain ones.
int32_t Stats::RelationSubjectCount(const std::string& ot, const std::string& rel, const std::string& st,
                                    const std::string& srel) const {
  auto it = object_types.find(ot);
  if (it == object_types.end()) return 0;
  auto r = it->second.relations.find(rel);
  if (r == it->second.relations.end()) return 0;
  auto s = r->second.subject_types.find(st);
  if (s == r->second.subject_types.end()) return 0;
  if (!srel.empty()) {
    auto sr = s->second.subject_relations.find(srel);
    return sr == s->second.subject_relations.end() ? 0 : sr->second.count;
  }
  int32_t with = 0;
  for (const auto& [_, sr] : s->second.subject_relations) with += sr.count;
  return s->second.count - with;
}

namespace {

// A bare quote or backslash would end or change the JSON string, so each gets a backslash in
// front: a"b becomes "a\"b".
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds one JSON object as text. Add quotes the key but takes the value as finished JSON, so
// nested objects are closed with Done before they are added to their parent.
struct Obj {
  std::string out = "{";
  bool first = true;
  void Add(const std::string& k, const std::string& v) {
    out += (first ? "" : ",") + Quote(k) + ":" + v;
    first = false;
  }
  void Count(const char* k, int32_t v) {
    if (v != 0) Add(k, std::to_string(v));
  }
  std::string Done() { return out + "}"; }
};

}  // namespace

// Works from the inside out, one builder per level. The maps are ordered, so equal statistics give
// equal text.
std::string Stats::JSON() const {
  Obj root;
  if (!object_types.empty()) {
    Obj types;
    for (const auto& [tn, t] : object_types) {
      Obj to;
      to.Count("_obj_count", t.obj_count);
      to.Count("_count", t.count);
      if (!t.relations.empty()) {
        Obj rels;
        for (const auto& [rn, r] : t.relations) {
          Obj ro;
          ro.Count("_count", r.count);
          if (!r.subject_types.empty()) {
            Obj sts;
            for (const auto& [sn, s] : r.subject_types) {
              Obj so;
              so.Count("_count", s.count);
              if (!s.subject_relations.empty()) {
                Obj srs;
                for (const auto& [srn, sr] : s.subject_relations) {
                  Obj sro;
                  sro.Count("_count", sr.count);
                  srs.Add(srn, sro.Done());
                }
                so.Add("subject_relations", srs.Done());
              }
              sts.Add(sn, so.Done());
            }
            ro.Add("subject_types", sts.Done());
          }
          rels.Add(rn, ro.Done());
        }
        to.Add("relations", rels.Done());
      }
      types.Add(tn, to.Done());
    }
    root.Add("object_types", types.Done());
  }
  return root.Done();
}

}  // namespace stats

namespace diff {

// Compares just types, relations and their assignments; additions and changed permissions do not
// show. Without a current model nothing can be lost, without a new one each current type is.
Delta CalculateDelta(const Model* c, const Model* n) {
  Delta d;
  if (c == nullptr) return d;
  for (const auto& [t, obj] : c->objects) {
    const Object* nobj = n == nullptr ? nullptr : n->FindObject(t);
    if (nobj == nullptr) {
      // Indexing alone creates the entry, and its empty map marks the whole type as gone.
      d[t];
      continue;
    }
    std::map<RelationName, std::set<RelationRef>> rels;
    for (const auto& [r, rel] : obj.relations) {
      const Relation* nrel = nobj->FindRelation(r);
      if (nrel == nullptr) {
        rels[r];
        continue;
      }
      std::vector<const RelationRef*> a, b;
      for (const auto& x : rel.union_) a.push_back(&x);
      for (const auto& x : nrel->union_) b.push_back(&x);
      // Compares by value, so a mere change of order in the union yields nothing.
      auto gone = lox::DifferencePtr(a, b).first;
      // Without this test an unchanged relation would get an empty set, which reads as the whole
      // relation gone. The test on rels below protects unchanged types in the same way.
      if (!gone.empty()) {
        auto& set = rels[r];
        for (const auto* g : gone) set.insert(*g);
      }
    }
    if (!rels.empty()) d[t] = std::move(rels);
  }
  return d;
}

Status CanUpdateModel(const Model* c, const Model* n, const stats::Stats& s) {
  const Delta d = CalculateDelta(c, n);
  if (d.empty()) return {};
  ErrorList errs;
  for (const auto& [t, rels] : d) {
    if (rels.empty()) {
      // A type that is gone is reported once, without a line for each of its relations.
      if (s.ObjectRefCount(t) > 0) errs.Add(directory::derr::ErrObjectTypeInUse().Msg(t));
      continue;
    }
    for (const auto& [r, gone] : rels) {
      if (gone.empty()) {
        if (s.RelationRefCount(t, r) > 0) {
          errs.Add(directory::derr::ErrRelationTypeInUse().Msgf("%s#%s", t, r));
        }
        continue;
      }
      for (const auto& a : gone) {
        // Statistics keep wildcard subjects under a key of their own, such as "user:*". The
        // wildcard is then already in the key, so the subject relation is passed empty.
        const std::string key = a.IsWildcard() ? a.object + ":*" : a.object;
        const std::string srel = a.IsWildcard() ? "" : a.relation;
        if (s.RelationSubjectCount(t, r, key, srel) > 0) {
          errs.Add(directory::derr::ErrRelationTypeInUse().Msgf("%s#%s@%s", t, r, a.String().value_or("")));
        }
      }
    }
  }
  if (errs.empty()) return {};
  return Unexpected(directory::derr::ErrInUse().Err(errs.Join()).error());
}

}  // namespace diff

}  // namespace ostrel::azm
