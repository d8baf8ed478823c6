/*
 * Converts steps to text, messages and hashes, recognises the errors that searches and bounds
 * raise, and keeps relations in memory for a reader to query. Add files each relation under its
 * object key, its subject key and in one full list, and Read picks the narrowest of the three that
 * the filter allows.
 */
#include "internal/azm/graph.h"

#include <functional>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/jobpool.h"

namespace ostrel::azm::graph {

std::string Step::String() const {
  std::string s = ot + ":" + (oid.empty() ? "?" : oid) + "#" + rel + "@" + st + ":" + (sid.empty() ? "?" : sid);
  if (!srel.empty()) s += "#" + srel;
  return s;
}

RelationIdentifier Step::AsProto() const {
  RelationIdentifier id;
  id.set_object_type(ot);
  id.set_object_id(oid);
  id.set_relation(rel);
  id.set_subject_type(st);
  id.set_subject_id(sid);
  id.set_subject_relation(srel);
  return id;
}

// A null message gives an empty step. The tail has no field in the message, so it comes back empty
// even for a step that had one.
Step Step::FromProto(const RelationIdentifier* id) {
  if (id == nullptr) return {};
  return Step{id->object_type(),
              id->object_id(),
              id->relation(),
              id->subject_type(),
              id->subject_id(),
              id->subject_relation(),
              ""};
}

size_t StepHash::operator()(const Step& s) const {
  std::hash<std::string> h;
  size_t v = h(s.ot);
  // Covers the same seven fields as the equality, tail included. Multiplying before each xor makes
  // the order count, so swapped object and subject ids normally hash apart.
  for (const auto* f : {&s.oid, &s.rel, &s.st, &s.sid, &s.srel, &s.tail}) v = v * 1000003u ^ h(*f);
  return v;
}

const Error& ErrSearchCycle() {
  // Built once and never destroyed, so every call returns the same address, which comparison by
  // identity depends on.
  static const Error* e = new Error("cycle detected");
  return *e;
}

bool IsBound(const Error& err) {
  const auto coded = errors::UnwrapBrevaneError(err);
  return coded && (*coded)->Code() == directory::derr::ErrGraphDepthExceeded()->Code();
}

void MemoryRelations::Add(std::string ot, std::string oid, std::string rel, std::string st, std::string sid,
                          std::string srel) {
  by_object_[ot + ":" + oid + "#" + rel].push_back(Stored{st, sid, srel});
  // The index is taken before all_ grows: the first relation gets 0, the next 1. The strings are
  // copied here and moved only in the last push. Adding a relation twice stores and returns it
  // twice.
  by_subject_[st + ":" + sid].push_back(all_.size());
  all_.push_back(
      Full{std::move(ot), std::move(oid), std::move(rel), Stored{std::move(st), std::move(sid), std::move(srel)}});
  ++count_;
}

RelationReader MemoryRelations::Reader() const {
  // The reader holds a bare pointer to this object, which must outlive it and stay in place.
  return [this](const RelationIdentifier& f, mempool::MessagePool& pool, mempool::RelationList* out) {
    return Read(f, pool, out);
  };
}

Status MemoryRelations::Read(const RelationIdentifier& f, mempool::MessagePool& pool,
                             mempool::RelationList* out) const {
  auto matches = [&](const std::string& ot, const std::string& oid, const std::string& rel, const Stored& s) {
    auto eq = [](const std::string& want, const std::string& have) { return want.empty() || want == have; };
    return eq(f.object_type(), ot) && eq(f.object_id(), oid) && eq(f.relation(), rel) && eq(f.subject_type(), s.st) &&
           eq(f.subject_id(), s.sid) && eq(f.subject_relation(), s.srel);
  };
  auto emit = [&](const std::string& ot, const std::string& oid, const std::string& rel, const Stored& s) {
    auto* m = pool.Get();
    m->set_object_type(ot);
    m->set_object_id(oid);
    m->set_relation(rel);
    m->set_subject_type(s.st);
    m->set_subject_id(s.sid);
    m->set_subject_relation(s.srel);
    out->push_back(m);
  };
  // The key needs all three parts; a filter of doc:d1 without a relation falls through to the
  // subject index or the full scan.
  if (!f.object_type().empty() && !f.object_id().empty() && !f.relation().empty()) {
    auto it = by_object_.find(f.object_type() + ":" + f.object_id() + "#" + f.relation());
    if (it == by_object_.end()) return {};
    for (const auto& s : it->second) {
      // The key settles only the object side, so the subject fields are still compared here.
      if (matches(f.object_type(), f.object_id(), f.relation(), s))
        emit(f.object_type(), f.object_id(), f.relation(), s);
    }
    return {};
  }
  if (!f.subject_type().empty() && !f.subject_id().empty()) {
    auto it = by_subject_.find(f.subject_type() + ":" + f.subject_id());
    if (it == by_subject_.end()) return {};
    for (size_t i : it->second) {
      const auto& r = all_[i];
      if (matches(r.ot, r.oid, r.rel, r.s)) emit(r.ot, r.oid, r.rel, r.s);
    }
    return {};
  }
  // Neither key is complete, for example with only an object type given, so every relation is
  // compared.
  for (const auto& r : all_) {
    if (matches(r.ot, r.oid, r.rel, r.s)) emit(r.ot, r.oid, r.rel, r.s);
  }
  return {};
}

}  // namespace ostrel::azm::graph

namespace ostrel::azm::jobpool {
const Error& ErrJobPool() {
  static const Error* e = new Error("job pool error");
  return *e;
}
}  // namespace ostrel::azm::jobpool
