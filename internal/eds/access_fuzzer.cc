// Fuzz target: arbitrary bytes as the JSON body of an AuthZEN request (the first byte picks which:
// evaluation, evaluations, subject, resource or action search), decoded the way the gateway falls
// back to the protobuf library, and answered by the access service over a small directory. Every
// request must end with an answer or an error, never a crash or a hang.
#include <google/protobuf/util/json_util.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/eds/access.h"
#include "internal/eds/fuzz_store.h"
#include "internal/eds/importer.h"
#include "internal/eds/v3.h"

namespace {

namespace pb = google::protobuf;
namespace az = authzen::access::v1;
using namespace ostrel;  // NOLINT

// Fixture whose store is opened before the constructor body runs, because its member initializer
// comes first. The constructor fills the store in one write transaction and only then builds the
// access service over a reader of that same store.
struct Directory {
  std::shared_ptr<eds::bdb::VornDB> store = eds::fuzzing::OpenStore("access_fuzzer");
  std::shared_ptr<eds::Access> access;

  Directory() {
    // All the seeding shares one transaction, so the first refused object or relation ends the
    // lambda with its error and nothing after it is tried.
    auto st = store->Update([&](vornkv::Tx& tx) -> Status {
      const logger::Logger log;
      for (const char* id : {"alice", "bob"}) {
        eds::bdb::Object o;
        o.set_type("user");
        o.set_id(id);
        OSTREL_RETURN_IF_ERROR(eds::importer::ObjectSet(Context::Background(), tx, log, store->MC(), &o,
                                                        eds::importer::ModelErrors::kUnchanged));
      }
      // Columns are object type, object id, relation, subject type, subject id and subject
      // relation; an empty last column is a direct subject. The rows chain: alice is in g1,
      // members of g1 are in g2, members of g2 own f1, f1 is the parent of f2 and f2 of d1. A
      // graph walk from d1 therefore has several levels to follow, plus a wildcard viewer and a
      // banned user.
      const char* rels[][6] = {
          {"group", "g1", "member", "user", "alice", ""},     {"group", "g2", "member", "group", "g1", "member"},
          {"folder", "f1", "owner", "group", "g2", "member"}, {"folder", "f2", "parent", "folder", "f1", ""},
          {"doc", "d1", "parent", "folder", "f2", ""},        {"doc", "d1", "viewer", "user", "*", ""},
          {"doc", "d1", "owner", "user", "bob", ""},          {"doc", "d1", "banned", "user", "alice", ""}};
      for (const auto& r : rels) {
        eds::bdb::Relation rel;
        rel.set_object_type(r[0]);
        rel.set_object_id(r[1]);
        rel.set_relation(r[2]);
        rel.set_subject_type(r[3]);
        rel.set_subject_id(r[4]);
        rel.set_subject_relation(r[5]);
        OSTREL_RETURN_IF_ERROR(eds::importer::RelationSet(Context::Background(), tx, log, store->MC(), &rel,
                                                          eds::importer::ModelErrors::kUnchanged));
      }
      return OkStatus();
    });
    // A directory that could not be seeded would leave the requests with little to walk, so setup
    // failure stops the process at once.
    if (!st) std::abort();
    access = eds::NewAccessService(logger::Logger(), std::make_shared<eds::v3::Reader>(logger::Logger(), store));
  }
};

// Decodes the body into Req and hands it to `call` with a fresh response. A body that does not
// decode returns before the service is reached, and the status of the call is dropped because an
// error is an acceptable answer.
template <class Req, class Resp, class Call>
void Run(std::string_view json, Call call) {
  Req req;
  pb::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  if (!pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &req, o).ok()) return;
  Resp resp;
  (void)call(req, &resp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and never freed, so later inputs skip the seeding and share one
  // store.
  static Directory* dir = new Directory();
  // Must come before the selector byte is read, since an empty input has no data[0].
  if (size == 0) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  eds::Access& a = *dir->access;
  const Context ctx = Context::Background();
  // The remainder picks the method: byte 7 gives 2, a subject search, and byte 10 gives 0, a
  // single evaluation. A remainder of 4 falls to the default branch.
  switch (data[0] % 5) {
    case 0:
      Run<az::EvaluationRequest, az::EvaluationResponse>(json,
                                                         [&](auto& q, auto* r) { return a.Evaluation(ctx, q, r); });
      break;
    case 1:
      Run<az::EvaluationsRequest, az::EvaluationsResponse>(json,
                                                           [&](auto& q, auto* r) { return a.Evaluations(ctx, q, r); });
      break;
    case 2:
      Run<az::SubjectSearchRequest, az::SubjectSearchResponse>(
          json, [&](auto& q, auto* r) { return a.SubjectSearch(ctx, q, r); });
      break;
    case 3:
      Run<az::ResourceSearchRequest, az::ResourceSearchResponse>(
          json, [&](auto& q, auto* r) { return a.ResourceSearch(ctx, q, r); });
      break;
    default:
      Run<az::ActionSearchRequest, az::ActionSearchResponse>(
          json, [&](auto& q, auto* r) { return a.ActionSearch(ctx, q, r); });
      break;
  }
  return 0;
}
