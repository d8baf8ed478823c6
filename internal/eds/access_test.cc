/*
 * Checks how the access service translates requests and answers, with a fake in place of the
 * directory reader. Each test fills the fake's answer tables, calls one or more service methods,
 * then compares both the response and the requests the fake recorded. The action search also reads
 * a small model through the holder, which the fixture keeps alive for as long as the service. The
 * fixture is built anew for each test, so recorded requests are indexed from zero in each of them.
 */
#include "internal/eds/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "errors/errors.h"
#include "internal/azm/manifest.h"
#include "internal/core/testing.h"

namespace ostrel::eds {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A reader that records what it was asked and answers from tables.
class FakeReader : public directory::ReaderServer {
 public:
  // Grants only can_view to beth, whatever the object, and gives the reason "no" otherwise. The
  // request is recorded first, so a test can inspect denied calls as well.
  Status Check(const Context&, const directory::CheckRequest& req, directory::CheckResponse* resp) override {
    checks.push_back(req);
    resp->set_check(req.relation() == "can_view" && req.subject_id() == "beth");
    if (!resp->check()) (*resp->mutable_context()->mutable_fields())["reason"].set_string_value("no");
    return OkStatus();
  }
  // Answers one check per entry, in entry order. An empty relation or object id is taken from the
  // defaults, as the service leaves that merging to the reader; the pair is then looked up as
  // relation@object, such as "can_edit@d2". The subject plays no part in the decision.
  Status Checks(const Context&, const directory::ChecksRequest& req, directory::ChecksResponse* resp) override {
    batches.push_back(req);
    // Comes after the recording and before any check is added, so a failed batch is still counted
    // but leaves the response empty.
    if (fail) return Unexpected(Error("tx failed"));
    for (const auto& c : req.checks()) {
      const std::string rel = c.relation().empty() ? req.default_().relation() : c.relation();
      const std::string obj = c.object_id().empty() ? req.default_().object_id() : c.object_id();
      auto* r = resp->add_checks();
      r->set_check(granted.count(rel + "@" + obj) > 0);
      if (!r->check()) (*r->mutable_context()->mutable_fields())["reason"].set_string_value("denied " + obj);
    }
    return OkStatus();
  }
  // Returns the whole `results` table whatever the request asks for, so these tests prove the
  // mapping of fields and not the search itself. With both ids empty it refuses, which lets a test
  // see that the service passes a reader error through.
  Status GetGraph(const Context&, const directory::GetGraphRequest& req, directory::GetGraphResponse* resp) override {
    graphs.push_back(req);
    if (req.object_id().empty() && req.subject_id().empty()) {
      return Unexpected(Error("E20015 invalid argument: object_id or subject_id must be specified"));
    }
    for (const auto& [t, id] : results) {
      auto* r = resp->add_results();
      r->set_object_type(t);
      r->set_object_id(id);
    }
    return OkStatus();
  }

  bool fail = false;
  // Granted pairs written as relation@object; a pair that is absent is denied.
  std::set<std::string> granted;
  // Type and id of each object that GetGraph answers, in the order returned.
  std::vector<std::pair<std::string, std::string>> results;
  std::vector<directory::CheckRequest> checks;
  std::vector<directory::ChecksRequest> batches;
  std::vector<directory::GetGraphRequest> graphs;
};

// Builds a model whose doc type has two relations and three permissions. The action search test
// depends on that split: three checks are expected, one per permission and none for viewer or
// owner.
std::unique_ptr<azm::Cache> Holder() {
  auto r = azm::Load(R"(
types:
  user: {}
  doc:
    relations:
      viewer: user
      owner: user
    permissions:
      can_view: viewer | owner
      can_edit: owner
      can_share: owner
)");
  EXPECT_FALSE(r.error);
  return std::make_unique<azm::Cache>(std::make_shared<const azm::Model>(std::move(*r.model)));
}

// Leaves a member unset when its arguments are all empty, instead of setting it to empty text.
// Eval("", "", "", "doc", "d1") thus carries a resource only, which is how a batch entry that
// relies on the defaults looks.
authzen::EvaluationRequest Eval(const std::string& st, const std::string& sid, const std::string& act,
                                const std::string& ot, const std::string& oid) {
  authzen::EvaluationRequest e;
  if (!st.empty() || !sid.empty()) {
    e.mutable_subject()->set_type(st);
    e.mutable_subject()->set_id(sid);
  }
  if (!act.empty()) e.mutable_action()->set_name(act);
  if (!ot.empty() || !oid.empty()) {
    e.mutable_resource()->set_type(ot);
    e.mutable_resource()->set_id(oid);
  }
  return e;
}

struct AccessTest : ::testing::Test {
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  // Declared before `access`, which keeps only a raw pointer to it: members are destroyed in
  // reverse order, so the holder outlives the service.
  std::unique_ptr<azm::Cache> holder = Holder();
  Access access{logger::Logger(), reader, holder.get()};
};

TEST_F(AccessTest, EvaluationMapsMembersAndCopiesDecisionAndReason) {
  // The request context and the subject's property have no counterpart among the fields compared
  // below; setting them shows that they do not disturb the check.
  auto req = Eval("user", "beth", "can_view", "doc", "d1");
  (*req.mutable_context()->mutable_fields())["ignored"].set_bool_value(true);
  (*req.mutable_subject()->mutable_properties()->mutable_fields())["x"].set_number_value(1);
  authzen::EvaluationResponse resp;
  ASSERT_THAT(access.Evaluation(Context(), req, &resp), IsOk());
  EXPECT_TRUE(resp.decision());
  EXPECT_TRUE(resp.context().fields().empty());
  ASSERT_EQ(reader->checks.size(), 1u);
  // A reference into the recording vector, valid only until the next request is recorded. All uses
  // of it therefore stand before the second Evaluation call.
  const auto& c = reader->checks[0];
  EXPECT_EQ(c.object_type(), "doc");
  EXPECT_EQ(c.object_id(), "d1");
  EXPECT_EQ(c.relation(), "can_view");
  EXPECT_EQ(c.subject_type(), "user");
  EXPECT_EQ(c.subject_id(), "beth");
  EXPECT_FALSE(c.trace());

  // An empty request reaches the reader as empty fields and answers its reason.
  authzen::EvaluationResponse denied;
  ASSERT_THAT(access.Evaluation(Context(), authzen::EvaluationRequest(), &denied), IsOk());
  EXPECT_FALSE(denied.decision());
  EXPECT_EQ(denied.context().fields().at("reason").string_value(), "no");
  // Zero encoded bytes means that no field at all was set, including the trace flag.
  EXPECT_EQ(reader->checks[1].ByteSizeLong(), 0u);
}

TEST_F(AccessTest, EvaluationsTakeDefaultsAndAnswerInEntryOrder) {
  // Traced by entry: can_view on d1 is granted, can_view on d2 is not, can_edit on d2 is, and
  // can_view on d3 is. The result is true, false, true, true, so an evaluation that stopped at the
  // first denial would miss the last two.
  reader->granted = {"can_view@d1", "can_view@d3", "can_edit@d2"};
  authzen::EvaluationsRequest req;
  req.mutable_subject()->set_type("user");
  req.mutable_subject()->set_id("beth");
  req.mutable_action()->set_name("can_view");
  (*req.mutable_options()->mutable_fields())["evaluations_semantic"].set_string_value("deny_on_first_deny");
  *req.add_evaluations() = Eval("", "", "", "doc", "d1");
  *req.add_evaluations() = Eval("", "", "", "doc", "d2");
  *req.add_evaluations() = Eval("", "", "can_edit", "doc", "d2");
  *req.add_evaluations() = Eval("", "", "", "doc", "d3");
  authzen::EvaluationsResponse resp;
  ASSERT_THAT(access.Evaluations(Context(), req, &resp), IsOk());
  std::vector<bool> decisions;
  for (const auto& e : resp.evaluations()) decisions.push_back(e.decision());
  // Every entry is evaluated whatever the earlier decisions; an entry's own action overrides.
  EXPECT_THAT(decisions, ElementsAre(true, false, true, true));
  EXPECT_EQ(resp.evaluations(1).context().fields().at("reason").string_value(), "denied d2");

  ASSERT_EQ(reader->batches.size(), 1u);
  const auto& b = reader->batches[0];
  // The defaults travel once in the batch and are not copied into the entries: entry 0 keeps an
  // empty relation, while entry 2 carries its own can_edit. The default object type is empty
  // because the request names no top-level resource.
  EXPECT_EQ(b.default_().subject_id(), "beth");
  EXPECT_EQ(b.default_().relation(), "can_view");
  EXPECT_EQ(b.default_().object_type(), "");
  ASSERT_EQ(b.checks_size(), 4);
  EXPECT_EQ(b.checks(0).relation(), "");
  EXPECT_EQ(b.checks(0).object_id(), "d1");
  EXPECT_EQ(b.checks(2).relation(), "can_edit");
}

TEST_F(AccessTest, EvaluationsEdgeCases) {
  // An empty list answers an empty list and evaluates nothing at all.
  authzen::EvaluationsRequest empty;
  *empty.mutable_subject() = Eval("user", "beth", "", "", "").subject();
  // The same empty request has a subject, which shows that defaults alone do not make an entry.
  authzen::EvaluationsResponse resp;
  ASSERT_THAT(access.Evaluations(Context(), empty, &resp), IsOk());
  EXPECT_EQ(resp.evaluations_size(), 0);
  EXPECT_TRUE(reader->batches.empty());

  // A failing batch answers the error with an empty response.
  reader->fail = true;
  authzen::EvaluationsRequest one;
  *one.add_evaluations() = Eval("user", "beth", "can_view", "doc", "d1");
  authzen::EvaluationsResponse failed;
  EXPECT_THAT(access.Evaluations(Context(), one, &failed), HasMessage("tx failed"));
  EXPECT_EQ(failed.evaluations_size(), 0);
}

// The evaluations semantic of a batch is one the API defines, or none; anything else is refused with
// E20015 (HTTP 400) before anything is evaluated.
TEST_F(AccessTest, EvaluationsRefuseAnUndefinedSemantic) {
  reader->granted = {"can_view@d1"};
  struct Case {
    std::function<void(google::protobuf::Value*)> set;  // none: no member
    std::string refused;                                // the value as the message names it; empty: accepted
  };
  // Null counts as no choice and is accepted, whereas empty text is a value and is refused. The
  // comparison is case sensitive, so "Execute_All" fails too. A value of another kind is described
  // in the message instead of being quoted.
  const Case cases[] = {
      {nullptr, ""},
      {[](auto* v) { v->set_string_value("execute_all"); }, ""},
      {[](auto* v) { v->set_string_value("deny_on_first_deny"); }, ""},
      {[](auto* v) { v->set_string_value("permit_on_first_permit"); }, ""},
      {[](auto* v) { v->set_null_value({}); }, ""},
      {[](auto* v) { v->set_string_value("bogus"); }, "\"bogus\""},
      {[](auto* v) { v->set_string_value(""); }, "\"\""},
      {[](auto* v) { v->set_string_value("Execute_All"); }, "\"Execute_All\""},
      {[](auto* v) { v->set_number_value(1); }, "a value that is no text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    authzen::EvaluationsRequest req;
    // Without a setter the options are never touched, so the first case sends a request that has
    // no options member at all.
    if (c.set) c.set(&(*req.mutable_options()->mutable_fields())["evaluations_semantic"]);
    *req.add_evaluations() = Eval("user", "beth", "can_view", "doc", "d1");
    // Taken anew for each case because the accepted ones add a batch to the same fake. An
    // unchanged count after a refusal proves that the reader was not called.
    const size_t batches = reader->batches.size();
    authzen::EvaluationsResponse resp;
    Status st = access.Evaluations(Context(), req, &resp);
    if (c.refused.empty()) {
      ASSERT_THAT(st, IsOk());
      ASSERT_EQ(resp.evaluations_size(), 1);
      EXPECT_TRUE(resp.evaluations(0).decision());
      continue;
    }
    ASSERT_FALSE(st);
    // The code and HTTP status are read from the coded error within the status, not from the
    // message text alone.
    auto coded = errors::UnwrapBrevaneError(st.error());
    ASSERT_TRUE(coded.has_value());
    EXPECT_EQ((*coded)->Code(), "E20015");
    EXPECT_EQ((*coded)->HTTPCode(), 400);
    EXPECT_EQ(st.error().message(), "E20015 invalid argument: options.evaluations_semantic is " + c.refused +
                                        ": it must be \"execute_all\", \"deny_on_first_deny\" or "
                                        "\"permit_on_first_permit\"");
    EXPECT_EQ(resp.evaluations_size(), 0);
    EXPECT_EQ(reader->batches.size(), batches);
  }
}

TEST_F(AccessTest, SearchesMapMembersAndNeverPage) {
  // Two results against a page limit of 1: both must come back, with a page that has an empty next
  // token and neither count nor total.
  reader->results = {{"user", "beth"}, {"user", "carl"}};
  authzen::SubjectSearchRequest sreq;
  sreq.mutable_subject()->set_type("user");
  // A subject search asks for all subjects of the type, so this id must not reach the reader; the
  // recorded subject id is expected to be empty.
  sreq.mutable_subject()->set_id("ignored");
  sreq.mutable_action()->set_name("can_view");
  sreq.mutable_resource()->set_type("doc");
  sreq.mutable_resource()->set_id("d1");
  sreq.mutable_page()->set_limit(1);
  sreq.mutable_page()->set_token("t");
  authzen::SubjectSearchResponse sresp;
  ASSERT_THAT(access.SubjectSearch(Context(), sreq, &sresp), IsOk());
  ASSERT_EQ(sresp.results_size(), 2);
  EXPECT_EQ(sresp.results(1).type(), "user");
  EXPECT_EQ(sresp.results(1).id(), "carl");
  EXPECT_FALSE(sresp.results(0).has_properties());
  ASSERT_TRUE(sresp.has_page());
  EXPECT_EQ(sresp.page().next_token(), "");
  EXPECT_FALSE(sresp.page().has_count());
  EXPECT_FALSE(sresp.page().has_total());
  const auto& g = reader->graphs[0];
  EXPECT_EQ(g.object_type(), "doc");
  EXPECT_EQ(g.object_id(), "d1");
  EXPECT_EQ(g.relation(), "can_view");
  EXPECT_EQ(g.subject_type(), "user");
  EXPECT_EQ(g.subject_id(), "");
  EXPECT_FALSE(g.explain() || g.trace());
  EXPECT_EQ(g.subject_relation(), "");

  reader->results = {{"doc", "d1"}};
  authzen::ResourceSearchRequest rreq;
  rreq.mutable_subject()->set_type("user");
  rreq.mutable_subject()->set_id("beth");
  rreq.mutable_action()->set_name("can_view");
  rreq.mutable_resource()->set_type("doc");
  // The mirror case: here the resource id is dropped and the subject id is kept.
  rreq.mutable_resource()->set_id("ignored");
  authzen::ResourceSearchResponse rresp;
  ASSERT_THAT(access.ResourceSearch(Context(), rreq, &rresp), IsOk());
  ASSERT_EQ(rresp.results_size(), 1);
  EXPECT_EQ(rresp.results(0).id(), "d1");
  EXPECT_TRUE(rresp.has_page());
  EXPECT_EQ(reader->graphs[1].object_id(), "");
  EXPECT_EQ(reader->graphs[1].subject_id(), "beth");

  // A subject search without a resource id is the reader's refusal, with no results.
  authzen::SubjectSearchRequest bad = sreq;
  // The request still has the subject id "ignored", but the search drops it. With the resource id
  // cleared as well, the reader sees both ids empty and refuses.
  bad.mutable_resource()->clear_id();
  authzen::SubjectSearchResponse bresp;
  EXPECT_THAT(access.SubjectSearch(Context(), bad, &bresp), HasMessage(::testing::HasSubstr("must be specified")));
  EXPECT_EQ(bresp.results_size(), 0);
}

TEST_F(AccessTest, ActionSearchListsGrantedPermissionsOnly) {
  // viewer@d1 is granted on purpose: viewer is a relation, so it must stay out of the answer.
  // can_edit is checked but not granted, which leaves can_view and can_share.
  reader->granted = {"can_view@d1", "can_share@d1", "viewer@d1"};
  authzen::ActionSearchRequest req;
  req.mutable_subject()->set_type("user");
  req.mutable_subject()->set_id("beth");
  req.mutable_resource()->set_type("doc");
  req.mutable_resource()->set_id("d1");
  req.mutable_action()->set_name("ignored");
  authzen::ActionSearchResponse resp;
  ASSERT_THAT(access.ActionSearch(Context(), req, &resp), IsOk());
  std::vector<std::string> names;
  // Collected for a comparison without order, as the order in which the model lists its
  // permissions is not part of what is tested.
  for (const auto& a : resp.results()) names.push_back(a.name());
  // Relations are never offered, only the permissions whose checks succeed.
  EXPECT_THAT(names, UnorderedElementsAre("can_view", "can_share"));
  EXPECT_TRUE(resp.has_page());
  const auto& b = reader->batches.at(0);
  EXPECT_EQ(b.default_().object_type(), "doc");
  EXPECT_EQ(b.default_().object_id(), "d1");
  EXPECT_EQ(b.default_().subject_id(), "beth");
  // The relation varies per entry, so it cannot be a default; the object and subject are the same
  // for all three checks and are sent once.
  EXPECT_EQ(b.default_().relation(), "");
  EXPECT_EQ(b.checks_size(), 3);

  // A type absent from the model is the holder's refusal, with no results.
  req.mutable_resource()->set_type("folder");
  authzen::ActionSearchResponse none;
  EXPECT_THAT(access.ActionSearch(Context(), req, &none), HasCode("E20026"));
  EXPECT_EQ(none.results_size(), 0);
}

}  // namespace
}  // namespace ostrel::eds
