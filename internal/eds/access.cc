/*
 * Answers authorization questions by turning each request into directory calls and copying the
 * results back. The Extract functions map resource to object, action to relation and subject to
 * subject; the handlers pass the outcome to the shared reader and translate its reply. Evaluations
 * use Check or Checks, and subject and resource searches use GetGraph. Action search instead takes
 * candidate permission names from the model cache and tests them all in one Checks call. Batch
 * answers are matched to their questions by position, so the order of the checks must be kept.
 */
#include "internal/eds/access.h"

#include <string>
#include <utility>
#include <vector>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/core/format.h"
#include "internal/eds/v3.h"

namespace ostrel::eds {

namespace access_internal {

// An absent subject, action or resource reads as empty fields: the generated getters give the
// default instance for a missing message.
directory::CheckRequest ExtractCheck(const authzen::EvaluationRequest& req) {
  directory::CheckRequest out;
  out.set_object_type(req.resource().type());
  out.set_object_id(req.resource().id());
  out.set_relation(req.action().name());
  out.set_subject_type(req.subject().type());
  out.set_subject_id(req.subject().id());
  return out;
}

// The request's own subject, action and resource become the default check, and each entry becomes
// a check of its own, with fields it lacks left empty. Nothing is merged here; combining the
// default with an entry is left to the reader. Check i stands for evaluation i, which Evaluations
// relies on.
directory::ChecksRequest ExtractChecks(const authzen::EvaluationsRequest& req) {
  directory::ChecksRequest out;
  auto* def = out.mutable_default_();
  def->set_object_type(req.resource().type());
  def->set_object_id(req.resource().id());
  def->set_relation(req.action().name());
  def->set_subject_type(req.subject().type());
  def->set_subject_id(req.subject().id());
  for (const auto& e : req.evaluations()) *out.add_checks() = ExtractCheck(e);
  return out;
}

// The subject's id is left unset even if the request carries one, because it is what the search is
// to find.
directory::GetGraphRequest ExtractSubjectSearch(const authzen::SubjectSearchRequest& req) {
  directory::GetGraphRequest out;
  out.set_object_type(req.resource().type());
  out.set_object_id(req.resource().id());
  out.set_relation(req.action().name());
  out.set_subject_type(req.subject().type());
  return out;
}

// Here the object's id is the unknown and stays unset, while the subject is given in full.
directory::GetGraphRequest ExtractResourceSearch(const authzen::ResourceSearchRequest& req) {
  directory::GetGraphRequest out;
  out.set_object_type(req.resource().type());
  out.set_relation(req.action().name());
  out.set_subject_type(req.subject().type());
  out.set_subject_id(req.subject().id());
  return out;
}

// The relation is the unknown. ActionSearch uses this message just to carry the four type and id
// fields and never sends it as a graph request.
directory::GetGraphRequest ExtractActionSearch(const authzen::ActionSearchRequest& req) {
  directory::GetGraphRequest out;
  out.set_object_type(req.resource().type());
  out.set_object_id(req.resource().id());
  out.set_subject_type(req.subject().type());
  out.set_subject_id(req.subject().id());
  return out;
}

Status CheckEvaluationsOptions(const google::protobuf::Struct& options) {
  // Every entry is evaluated whichever semantic is asked for (the decisions of the entries a
  // short-circuit would evaluate are the same); a semantic the API does not define is refused.
  const auto& fields = options.fields();
  // No other option is looked at, so unknown keys pass without an error.
  auto it = fields.find("evaluations_semantic");
  // An explicit null counts the same as leaving the option out.
  if (it == fields.end() || it->second.kind_case() == google::protobuf::Value::kNullValue) return OkStatus();
  const auto& v = it->second;
  if (v.kind_case() == google::protobuf::Value::kStringValue &&
      (v.string_value() == "execute_all" || v.string_value() == "deny_on_first_deny" ||
       v.string_value() == "permit_on_first_permit")) {
    return OkStatus();
  }
  // The message quotes a wrong text value back to the caller; a number, list or other kind is
  // described in words, as string_value would be empty for it.
  std::string given = v.kind_case() == google::protobuf::Value::kStringValue ? Format("%q", v.string_value())
                                                                             : std::string("a value that is no text");
  return Unexpected(ostrel::directory::derr::ErrInvalidArgument()
                        .Msgf("options.evaluations_semantic is %s: it must be \"execute_all\", "
                              "\"deny_on_first_deny\" or \"permit_on_first_permit\"",
                              given)
                        .error());
}

}  // namespace access_internal

using namespace access_internal;

// The cache is held by plain pointer, without ownership, so it must outlive this object. The
// reader is shared.
Access::Access(logger::Logger logger, std::shared_ptr<directory::ReaderServer> reader, const azm::Cache* holder)
    : logger_(std::move(logger)), reader_(std::move(reader)), holder_(holder) {}

std::shared_ptr<Access> NewAccessService(const logger::Logger& logger, std::shared_ptr<v3::Reader> reader) {
  // Fetched in its own statement because the next one moves from `reader`; function arguments have
  // no fixed order of evaluation, so reading it there could use an emptied pointer.
  const azm::Cache* holder = reader->store()->MC();
  return std::make_shared<Access>(logger, std::move(reader), holder);
}

std::shared_ptr<AccessServer> NewAccess(const logger::Logger& logger, std::shared_ptr<directory::ReaderServer> reader,
                                        const azm::Cache* holder) {
  return std::make_shared<Access>(logger, std::move(reader), holder);
}

// shared_from_this needs an object already owned by a shared_ptr, as both factories above provide;
// it cannot be called from the constructor or on an object on the stack.
rpc::ServiceDef Access::ServiceDef() { return authzen::RegisterAccessServer(shared_from_this()); }

Status Access::Evaluation(const Context& ctx, const authzen::EvaluationRequest& req,
                          authzen::EvaluationResponse* resp) {
  directory::CheckResponse check;
  // The response is cleared on failure, so no decision goes out beside an error.
  if (auto st = reader_->Check(ctx, ExtractCheck(req), &check); !st) {
    resp->Clear();
    return st;
  }
  // The context is assigned without a presence check, so a successful response has one even if the
  // check gave none; Evaluations copies it only when present.
  resp->set_decision(check.check());
  *resp->mutable_context() = check.context();
  return OkStatus();
}

Status Access::Evaluations(const Context& ctx, const authzen::EvaluationsRequest& req,
                           authzen::EvaluationsResponse* resp) {
  // Options are checked before the empty-list test, so an undefined semantic is refused even when
  // there is nothing to evaluate.
  OSTREL_RETURN_IF_ERROR(CheckEvaluationsOptions(req.options()));
  // An empty list evaluates nothing, not even the request's own subject, action and resource.
  if (req.evaluations().empty()) return OkStatus();
  directory::ChecksResponse checks;
  if (auto st = reader_->Checks(ctx, ExtractChecks(req), &checks); !st) {
    resp->Clear();
    return st;
  }
  // The loop runs over the request, not the answers, so the response has one decision for each
  // entry, in order. With three entries and two answers, the third keeps the default decision,
  // false, which denies.
  for (int i = 0; i < req.evaluations_size(); ++i) {
    auto* d = resp->add_evaluations();
    if (i < checks.checks_size()) {
      const auto& c = checks.checks(i);
      d->set_decision(c.check());
      if (c.has_context()) *d->mutable_context() = c.context();
    }
  }
  return OkStatus();
}

Status Access::SubjectSearch(const Context& ctx, const authzen::SubjectSearchRequest& req,
                             authzen::SubjectSearchResponse* resp) {
  // Touching the page marks it present in the response, though none of its fields is filled in.
  resp->mutable_page();
  directory::GetGraphResponse graph;
  OSTREL_RETURN_IF_ERROR(reader_->GetGraph(ctx, ExtractSubjectSearch(req), &graph));
  // The graph reports what it found as object type and id, whichever side was searched; in this
  // search those are subjects.
  for (const auto& r : graph.results()) {
    auto* s = resp->add_results();
    s->set_type(r.object_type());
    s->set_id(r.object_id());
  }
  return OkStatus();
}

Status Access::ResourceSearch(const Context& ctx, const authzen::ResourceSearchRequest& req,
                              authzen::ResourceSearchResponse* resp) {
  resp->mutable_page();
  directory::GetGraphResponse graph;
  OSTREL_RETURN_IF_ERROR(reader_->GetGraph(ctx, ExtractResourceSearch(req), &graph));
  for (const auto& r : graph.results()) {
    auto* s = resp->add_results();
    s->set_type(r.object_type());
    s->set_id(r.object_id());
  }
  return OkStatus();
}

Status Access::ActionSearch(const Context& ctx, const authzen::ActionSearchRequest& req,
                            authzen::ActionSearchResponse* resp) {
  resp->mutable_page();
  const directory::GetGraphRequest ids = ExtractActionSearch(req);
  // The model gives the permission names defined between the two types; whether this subject holds
  // them on this object is settled by the checks below.
  OSTREL_ASSIGN_OR_RETURN(std::vector<std::string> names,
                          holder_->AvailablePermissions(ids.object_type(), ids.subject_type(), {}));
  // With no candidates the reader is not called, and the result is an empty list rather than an
  // error.
  if (names.empty()) return OkStatus();
  directory::ChecksRequest checks;
  auto* def = checks.mutable_default_();
  def->set_object_type(ids.object_type());
  def->set_object_id(ids.object_id());
  def->set_subject_type(ids.subject_type());
  def->set_subject_id(ids.subject_id());
  // Each check sets nothing but its relation and leaves object and subject to the default. The
  // checks follow the order of `names`, which the loop below needs.
  for (const auto& n : names) checks.add_checks()->set_relation(n);
  directory::ChecksResponse out;
  OSTREL_RETURN_IF_ERROR(reader_->Checks(ctx, checks, &out));
  for (size_t i = 0; i < names.size(); ++i) {
    // A name without an answer counts as not permitted. For names "read" and "write" with answers
    // true and false, only "read" is returned.
    if (static_cast<int>(i) < out.checks_size() && out.checks(static_cast<int>(i)).check()) {
      resp->add_results()->set_name(names[i]);
    }
  }
  return OkStatus();
}

}  // namespace ostrel::eds
