#pragma once
// Instance statistics of the directory (counts of stored objects and relations per type, relation,
// subject type and subject relation) and the check that a new model drops nothing still in use.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/azm/model.h"
#include "internal/core/result.h"

namespace ostrel::azm {

namespace stats {

struct SubjectRelation {
  int32_t count = 0;
};
struct SubjectType {
  int32_t count = 0;
  std::map<std::string, SubjectRelation> subject_relations;
};
struct Relation {
  int32_t count = 0;
  std::map<std::string, SubjectType> subject_types;  // type, or "type:*" for wildcard subjects
};
struct ObjectType {
  int32_t obj_count = 0;
  int32_t count = 0;
  std::map<std::string, Relation> relations;
};

struct Stats {
  std::map<std::string, ObjectType> object_types;

  int32_t ObjectRefCount(const std::string& ot) const;
  int32_t RelationRefCount(const std::string& ot, const std::string& rel) const;
  // With an empty subject relation: the relations of that subject type key without subject relation.
  int32_t RelationSubjectCount(const std::string& ot, const std::string& rel, const std::string& st,
                               const std::string& srel) const;
  // Keys "object_types", "_obj_count", "_count", "relations", "subject_types", "subject_relations";
  // zero counts and empty maps are left out.
  std::string JSON() const;
};

}  // namespace stats

namespace lox {

// The elements of `a` whose value is nowhere in `b`, and those of `b` nowhere in `a`, each in order.
template <class T>
std::pair<std::vector<const T*>, std::vector<const T*>> DifferencePtr(const std::vector<const T*>& a,
                                                                      const std::vector<const T*>& b) {
  auto in = [](const std::vector<const T*>& l, const T* x) {
    return std::any_of(l.begin(), l.end(), [&](const T* y) { return *x == *y; });
  };
  std::pair<std::vector<const T*>, std::vector<const T*>> out;
  for (const T* x : a) {
    if (!in(b, x)) out.first.push_back(x);
  }
  for (const T* y : b) {
    if (!in(a, y)) out.second.push_back(y);
  }
  return out;
}

}  // namespace lox

namespace diff {

// What the current model has and the new one lacks: type -> relation -> gone assignments. An empty
// relation map means the whole type is gone; an empty set, the whole relation.
using Delta = std::map<ObjectName, std::map<RelationName, std::set<RelationRef>>>;

Delta CalculateDelta(const Model* current, const Model* next);

// No error when nothing the new model drops is still used by stored instances; otherwise E20005
// wrapping every E20028 / E20034 failure.
Status CanUpdateModel(const Model* current, const Model* next, const stats::Stats& s);

}  // namespace diff

}  // namespace ostrel::azm
