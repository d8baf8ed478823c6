#pragma once
// The subject search: every subject of a type that holds a relation or permission on one object, with
// optional explanations (the chains of stored relations that led to each subject) and a trace.

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "brevane/directory/reader/v3/reader.pb.h"
#include "internal/azm/graph.h"
#include "internal/azm/model.h"

namespace ostrel::azm::graph {

using GetGraphRequest = brevane::directory::reader::v3::GetGraphRequest;
using GetGraphResponse = brevane::directory::reader::v3::GetGraphResponse;

using SearchPath = std::vector<Step>;
// Subjects found (type, id), each with its paths when explaining.
using SearchResults = std::map<std::pair<std::string, std::string>, std::vector<SearchPath>>;

// Nested steps a search follows before it ends with an error instead of exhausting memory. Below it
// the walk moves to threads with larger stacks as it needs them, so the stack never overflows.
inline constexpr int kMaxSearchDepth = 1 << 20;

// The object type, relation and subject type of a step must exist in the model.
Status ValidateStep(const Model& m, const Step& s);

// {"type:id": [[step text, ...], ...]}; fails only on text that is not valid UTF-8.
Result<google::protobuf::Struct> Explain(const SearchResults& res);

class SubjectSearch {
 public:
  static Result<SubjectSearch> New(const Model& m, const GetGraphRequest* req, RelationReader reader,
                                   mempool::RelationsPool& pool);
  Result<GetGraphResponse> Search();
  // Lowers the bound on nested steps (tests).
  void SetMaxDepth(int depth) { max_depth_ = depth; }
  // Lowers the bound on the objects a wildcard below an arrow stands for (tests).
  void SetMaxWildcardObjects(size_t n) { max_wildcard_ = n; }

 private:
  friend class ObjectSearch;
  SubjectSearch(const Model& m, RelationReader reader, mempool::RelationsPool& pool)
      : m_(&m), reader_(std::move(reader)), pool_(&pool) {}

  // A null map: nothing but cycles.
  using Out = Result<std::optional<SearchResults>>;
  using Terms = std::vector<std::vector<Step>>;

  Out Run(const Step& s);
  Out Evaluate(const Step& s);
  // Keeps the subjects that a check of the searched step grants (subjects found through an
  // intersection or an exclusion, where the sets the walk collects only bound the answer).
  Status KeepGranted(SearchResults& res);
  Out SearchRelation(const Step& s, const Relation& r);
  Status FindNeighbor(const Step& s, const RelationRef& ref, SearchResults& res);
  Status SearchSubjectRelation(const Step& s, const RelationRef& ref, SearchResults& res);
  // The ids of the stored objects of a type, read once per search.
  Result<const std::vector<std::string>*> ObjectsOf(const std::string& type);
  Out SearchPermission(const Step& s);
  Out Union(const Terms& terms);
  Out Intersection(const Terms& terms);
  Out Exclusion(const Terms& terms);
  Status ExpandTerm(const Step& s, const PermissionTerm& t, std::vector<Step>& out);
  Status Read(const RelationIdentifier& filter, std::vector<Step>& out);
  std::vector<std::string> Trace() const;

  const Model* m_;
  Step params_;
  RelationReader reader_;
  mempool::RelationsPool* pool_;
  bool explain_ = false;
  bool tracing_ = false;
  std::unordered_map<Step, std::optional<SearchResults>, StepHash> visited_;
  std::vector<std::pair<Step, int>> history_;
  int depth_ = 0;
  int max_depth_ = kMaxSearchDepth;
  size_t max_wildcard_ = kMaxWildcardObjects;
  std::unordered_map<std::string, std::vector<std::string>> objects_;
  // Searches without a subject relation collect a superset through intersections (every term) and
  // exclusions (the included term) and leave the answer to the checker, whose subjects they are.
  bool bound_only_ = false;
  bool needs_check_ = false;
};

// The object search: the objects of a type on which a subject holds a relation or permission, found by
// two subject searches over the inverse model (from the subject and from the wildcard subject of its
// type) through a reader that turns stored relations around.
class ObjectSearch {
 public:
  static Result<ObjectSearch> New(const Model& m, const GetGraphRequest* req, RelationReader reader,
                                  mempool::RelationsPool& pool);
  Result<GetGraphResponse> Search();

 private:
  ObjectSearch() = default;
  // The objects that may grant the request, found by walking stored relations back from the subject.
  Result<std::vector<std::string>> Candidates();
  Result<GetGraphResponse> InvertedSearch();

  // The two searches over the inverse model (absent when it is invalid and the request can do
  // without it).
  std::optional<SubjectSearch> main_;
  std::optional<SubjectSearch> wild_;
  const Model* model_ = nullptr;
  RelationReader store_;
  mempool::RelationsPool* pool_ = nullptr;
  GetGraphRequest req_;
};

// A step of the inverse model turned back into the stored direction.
Step UninvertRelation(const Model& inverted, const Step& s);

}  // namespace ostrel::azm::graph
