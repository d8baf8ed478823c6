#pragma once
// Shared pieces of the model's tests: a check, a subject search and an object search of one model
// over relations held in memory, each asked by the parts of its request.

#include <string>

#include "internal/azm/check.h"
#include "internal/azm/search.h"

namespace ostrel::azm::graph {

// The check ot:oid#rel@st:sid.
inline CheckRequest CheckOf(const std::string& ot, const std::string& oid, const std::string& rel,
                            const std::string& st, const std::string& sid) {
  CheckRequest req;
  req.set_object_type(ot);
  req.set_object_id(oid);
  req.set_relation(rel);
  req.set_subject_type(st);
  req.set_subject_id(sid);
  return req;
}

inline Result<bool> RunCheck(const Model& m, const MemoryRelations& rels, mempool::RelationsPool& pool,
                             const std::string& ot, const std::string& oid, const std::string& rel,
                             const std::string& st, const std::string& sid) {
  const CheckRequest req = CheckOf(ot, oid, rel, st, sid);
  Checker c(m, &req, rels.Reader(), pool);
  return c.Check();
}

// The subjects of type st of ot:oid#rel.
inline GetGraphRequest SubjectSearchOf(const std::string& ot, const std::string& oid, const std::string& rel,
                                       const std::string& st) {
  GetGraphRequest req;
  req.set_object_type(ot);
  req.set_object_id(oid);
  req.set_relation(rel);
  req.set_subject_type(st);
  return req;
}

inline Result<GetGraphResponse> RunSubjectSearch(const Model& m, const MemoryRelations& rels,
                                                 mempool::RelationsPool& pool, const std::string& ot,
                                                 const std::string& oid, const std::string& rel,
                                                 const std::string& st) {
  const GetGraphRequest req = SubjectSearchOf(ot, oid, rel, st);
  auto s = SubjectSearch::New(m, &req, rels.Reader(), pool);
  if (!s) return Unexpected(s.error());
  return s->Search();
}

// The objects of type ot on which st:sid holds rel.
inline Result<GetGraphResponse> RunObjectSearch(const Model& m, const MemoryRelations& rels,
                                                mempool::RelationsPool& pool, const std::string& ot,
                                                const std::string& rel, const std::string& st, const std::string& sid) {
  GetGraphRequest req;
  req.set_object_type(ot);
  req.set_relation(rel);
  req.set_subject_type(st);
  req.set_subject_id(sid);
  auto s = ObjectSearch::New(m, &req, rels.Reader(), pool);
  if (!s) return Unexpected(s.error());
  return s->Search();
}

}  // namespace ostrel::azm::graph
