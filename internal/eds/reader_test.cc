#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/azm/check.h"
#include "internal/azm/search_testutil.h"
#include "internal/azm/worlds.h"
#include "internal/core/membudget.h"
#include "internal/eds/access.h"
#include "internal/eds/ds.h"
#include "internal/eds/testutil.h"
#include "internal/grpc/status.h"

namespace ostrel::eds::v3 {
namespace {

using namespace ostrel::directory;  // NOLINT
using eds::testing::DirectoryFixture;

std::string CodeOf(const Status& st) {
  if (st) return "ok";
  auto c = errors::UnwrapBrevaneError(st.error());
  return c ? (*c)->Code() : st.error().message();
}

std::string Reason(const CheckResponse& r) {
  auto it = r.context().fields().find("reason");
  return it == r.context().fields().end() ? "" : it->second.string_value();
}

class EdsReader : public ::testing::Test {
 protected:
  CheckResponse Check(const std::string& ot, const std::string& oid, const std::string& rel, const std::string& st,
                      const std::string& sid) {
    CheckResponse resp;
    EXPECT_TRUE(fx_.reader().Check(Context(), azm::graph::CheckOf(ot, oid, rel, st, sid), &resp));
    return resp;
  }
  Status GetRelation(GetRelationRequest req, GetRelationResponse* resp) {
    return fx_.reader().GetRelation(Context(), req, resp);
  }
  static GetRelationRequest RelReq(std::string ot, std::string oid, std::string rel, std::string st, std::string sid,
                                   std::string srel = "") {
    GetRelationRequest r;
    r.set_object_type(ot);
    r.set_object_id(oid);
    r.set_relation(rel);
    r.set_subject_type(st);
    r.set_subject_id(sid);
    r.set_subject_relation(srel);
    return r;
  }
  DirectoryFixture fx_;
};

TEST_F(EdsReader, GetObjectConditionalReadsRelationsAndDisplayNames) {
  fx_.Object("user", "bob", "Bob");
  fx_.Object("user", "bobby");
  fx_.Rel("doc", "d1", "viewer", "user", "bob");
  fx_.Rel("doc", "d2", "viewer", "user", "bobby");
  fx_.Rel("group", "g1", "member", "user", "bob");
  GetObjectRequest req;
  req.set_object_type("user");
  req.set_object_id("bob");
  req.set_with_relations(true);
  GetObjectResponse resp;
  ASSERT_TRUE(fx_.reader().GetObject(Context(), req, &resp));
  EXPECT_EQ(resp.result().display_name(), "Bob");
  ASSERT_EQ(resp.relations_size(), 2);                  // bobby's relation is not bob's
  EXPECT_EQ(resp.relations(0).object_type(), "group");  // key order: "member" before "viewer"
  EXPECT_EQ(resp.relations(1).object_id(), "d1");

  // The stored etag in If-None-Match answers 304 with nothing; another value returns the object.
  const std::string etag = resp.result().etag();
  eds::testing::RecordingCall call;
  GetObjectResponse cached;
  ASSERT_TRUE(fx_.reader().GetObject(eds::testing::WithMetadata(&call, {{"if-none-match", etag}}), req, &cached));
  EXPECT_FALSE(cached.has_result());
  EXPECT_EQ(call.headers["x-http-code"], "304");
  eds::testing::RecordingCall quoted;
  GetObjectResponse fresh;
  ASSERT_TRUE(fx_.reader().GetObject(eds::testing::WithMetadata(&quoted, {{"if-none-match", "\"" + etag + "\""}}), req,
                                     &fresh));
  EXPECT_TRUE(fresh.has_result());
  EXPECT_EQ(quoted.headers.count("x-http-code"), 0u);

  req.set_object_id("nobody");
  GetObjectResponse missing;
  EXPECT_EQ(CodeOf(fx_.reader().GetObject(Context(), req, &missing)), "E20051");
  req.set_object_type("robot");
  EXPECT_EQ(CodeOf(fx_.reader().GetObject(Context(), req, &missing)), "E20026");
}

TEST_F(EdsReader, GetObjectsPagesAndGetObjectManyFailsAsAWhole) {
  for (int i = 0; i < 5; ++i) fx_.Object("user", "u" + std::to_string(i));
  fx_.Object("group", "g1");
  GetObjectsRequest req;
  req.set_object_type("user");
  req.mutable_page()->set_size(2);
  std::vector<std::string> seen;
  for (int guard = 0; guard < 10; ++guard) {
    GetObjectsResponse resp;
    ASSERT_TRUE(fx_.reader().GetObjects(Context(), req, &resp));
    for (const auto& o : resp.results()) seen.push_back(o.id());
    if (resp.page().next_token().empty()) break;
    req.mutable_page()->set_token(resp.page().next_token());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4"}));
  req.mutable_page()->clear_token();
  for (int bad : {0, 101}) {
    req.mutable_page()->set_size(bad);
    GetObjectsResponse resp;
    auto st = fx_.reader().GetObjects(Context(), req, &resp);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("pagination size must be >= 1 and <= 100"), std::string::npos);
  }
  GetObjectsRequest all;
  GetObjectsResponse every;
  ASSERT_TRUE(fx_.reader().GetObjects(Context(), all, &every));
  EXPECT_EQ(every.results_size(), 6);

  GetObjectManyRequest many;
  for (const char* id : {"u1", "u3"}) {
    auto* p = many.add_param();
    p->set_object_type("user");
    p->set_object_id(id);
  }
  GetObjectManyResponse got;
  ASSERT_TRUE(fx_.reader().GetObjectMany(Context(), many, &got));
  ASSERT_EQ(got.results_size(), 2);
  EXPECT_EQ(got.results(1).id(), "u3");
  many.mutable_param(0)->set_object_id("u9");
  GetObjectManyResponse partial;
  EXPECT_EQ(CodeOf(fx_.reader().GetObjectMany(Context(), many, &partial)), "E20051");
}

TEST_F(EdsReader, GetRelationAnswersOnlyTheRelationAskedFor) {
  fx_.Rel("doc", "d1", "viewer", "user", "bobby");
  fx_.Rel("doc", "d1", "viewer", "group", "g1", "member");
  fx_.Rel("doc", "d2", "viewer", "user", "ann");
  fx_.Rel("doc", "d2", "owner", "user", "ann");
  struct Case {
    GetRelationRequest req;
    std::string want;  // code, or the subject id found
  };
  const std::vector<Case> cases = {
      {RelReq("doc", "d1", "viewer", "user", "bob"), "E20051"},  // only bobby is stored
      {RelReq("doc", "d1", "viewer", "user", "bobby"), "bobby"},
      {RelReq("doc", "d1", "viewer", "group", "g1"), "E20051"},  // only the one with subject relation
      {RelReq("doc", "d1", "viewer", "group", "g1", "member"), "g1"},
      {RelReq("doc", "d2", "", "", ""), "E20053"},
      {RelReq("doc", "", "viewer", "user", ""), "E20050"},
  };
  for (const auto& c : cases) {
    GetRelationResponse resp;
    auto st = GetRelation(c.req, &resp);
    EXPECT_EQ(st ? resp.result().subject_id() : CodeOf(st), c.want) << c.req.ShortDebugString();
  }
  // The objects of both sides; a side that is not stored is a bare type and id.
  fx_.Object("doc", "d2", "Doc two");
  auto req = RelReq("doc", "d2", "owner", "user", "ann");
  req.set_with_objects(true);
  GetRelationResponse resp;
  ASSERT_TRUE(GetRelation(req, &resp));
  ASSERT_EQ(resp.objects().count("user:ann"), 1u);
  EXPECT_EQ(resp.objects().at("user:ann").type(), "user");
  EXPECT_TRUE(resp.objects().at("user:ann").etag().empty());
  EXPECT_FALSE(resp.objects().at("doc:d2").etag().empty());
}

// A page token is the server's own: handed back without a size it continues with the default size;
// a text the listing did not hand out (garbage, a bare key, a token of another listing, one cut short
// or changed) is refused with E20041 instead of being read as the key to start at.
TEST_F(EdsReader, PageTokensAreTheServersOwn) {
  for (int i = 0; i < 150; ++i) fx_.Object("user", "u" + std::to_string(1000 + i));
  fx_.Object("group", "g1");
  fx_.Rel("doc", "d1", "viewer", "user", "a");
  fx_.Rel("doc", "d1", "viewer", "user", "b");
  GetObjectsRequest req;
  req.set_object_type("user");
  req.mutable_page()->set_size(50);
  GetObjectsResponse first;
  ASSERT_TRUE(fx_.reader().GetObjects(Context(), req, &first));
  const std::string token = first.page().next_token();
  ASSERT_FALSE(token.empty());
  // Handed back alone: the next 100 (the default size).
  GetObjectsRequest again;
  again.set_object_type("user");
  again.mutable_page()->set_token(token);
  GetObjectsResponse rest;
  ASSERT_TRUE(fx_.reader().GetObjects(Context(), again, &rest));
  ASSERT_EQ(rest.results_size(), 100);
  EXPECT_EQ(rest.results(0).id(), "u1050");
  EXPECT_TRUE(rest.page().next_token().empty());

  GetRelationsRequest rels;
  rels.set_object_type("doc");
  rels.set_object_id("d1");
  rels.mutable_page()->set_size(1);
  GetRelationsResponse rel_page;
  ASSERT_TRUE(fx_.reader().GetRelations(Context(), rels, &rel_page));
  const std::string rel_token = rel_page.page().next_token();
  ASSERT_FALSE(rel_token.empty());

  std::string changed = token;
  changed[2] = changed[2] == 'A' ? 'B' : 'A';
  const std::string other_type = [&] {
    GetObjectsRequest all;
    all.mutable_page()->set_size(1);
    GetObjectsResponse one;
    EXPECT_TRUE(fx_.reader().GetObjects(Context(), all, &one));
    return one.page().next_token();  // a token of the listing of every object
  }();
  for (const std::string& bad : {std::string("garbage"), std::string("user:u1100"), std::string("!!"), rel_token,
                                 other_type, token.substr(0, token.size() - 2), changed}) {
    SCOPED_TRACE(bad);
    again.mutable_page()->set_token(bad);
    GetObjectsResponse resp;
    EXPECT_EQ(CodeOf(fx_.reader().GetObjects(Context(), again, &resp)), "E20041");
  }
  for (const std::string& bad : {std::string("doc:d1|viewer|user:b"), token}) {
    SCOPED_TRACE(bad);
    rels.mutable_page()->set_token(bad);
    GetRelationsResponse resp;
    EXPECT_EQ(CodeOf(fx_.reader().GetRelations(Context(), rels, &resp)), "E20041");
  }
}

TEST_F(EdsReader, GetRelationsPagesWithTheExactFilter) {
  fx_.Rel("doc", "d1", "viewer", "user", "a");
  fx_.Rel("doc", "d1", "viewer", "user", "b");
  fx_.Rel("doc", "d1", "viewer", "user", "c");
  fx_.Rel("doc", "d1", "viewer", "group", "g1", "member");
  GetRelationsRequest req;
  req.set_object_type("doc");
  req.set_object_id("d1");
  req.set_relation("viewer");
  req.set_subject_type("user");
  req.mutable_page()->set_size(2);
  GetRelationsResponse first;
  ASSERT_TRUE(fx_.reader().GetRelations(Context(), req, &first));
  ASSERT_EQ(first.results_size(), 2);
  ASSERT_FALSE(first.page().next_token().empty());
  req.mutable_page()->set_token(first.page().next_token());
  GetRelationsResponse second;
  ASSERT_TRUE(fx_.reader().GetRelations(Context(), req, &second));
  ASSERT_EQ(second.results_size(), 1);
  EXPECT_EQ(second.results(0).subject_id(), "c");
  EXPECT_TRUE(second.page().next_token().empty());

  GetRelationsRequest all;
  all.set_object_type("doc");
  all.set_object_id("d1");
  GetRelationsResponse with;
  ASSERT_TRUE(fx_.reader().GetRelations(Context(), all, &with));
  EXPECT_EQ(with.results_size(), 4);
  all.set_with_empty_subject_relation(true);
  GetRelationsResponse without;
  ASSERT_TRUE(fx_.reader().GetRelations(Context(), all, &without));
  EXPECT_EQ(without.results_size(), 3);
  // Neither side: all relations, filtered by relation name.
  GetRelationsRequest byName;
  byName.set_object_type("doc");
  byName.set_relation("viewer");
  GetRelationsResponse named;
  ASSERT_TRUE(fx_.reader().GetRelations(Context(), byName, &named));
  EXPECT_EQ(named.results_size(), 4);
}

TEST_F(EdsReader, ChecksOverTheStore) {
  fx_.Rel("doc", "101", "viewer", "user", "ann");
  fx_.Rel("group", "g1", "member", "user", "bob");
  fx_.Rel("doc", "d1", "viewer", "group", "g1", "member");
  fx_.Rel("doc", "d2", "viewer", "user", "*");
  fx_.Rel("doc", "d3", "parent", "doc", "101");
  struct Case {
    std::string ot, oid, rel, st, sid;
    bool want;
    std::string reason;  // prefix of the reason, when one is expected
  };
  const std::vector<Case> cases = {
      {"doc", "101", "viewer", "user", "ann", true, ""},
      {"doc", "101", "can_view", "user", "ann", true, ""},
      {"doc", "d3", "can_view", "user", "ann", true, ""},
      {"doc", "d1", "can_view", "user", "bob", true, ""},
      {"doc", "d1", "can_edit", "user", "bob", false, ""},
      // Whole identifiers: doc:10 is not stored although doc:101 is.
      {"doc", "10", "viewer", "user", "ann", false, "E20025 object not found: object doc:10"},
      {"doc", "101", "viewer", "user", "an", false, ""},
      // Granted through the wildcard; a subject without relations of its own is still checked.
      {"doc", "d2", "viewer", "user", "zed", true, ""},
      {"doc", "d2", "viewer", "group", "nobody", false, "E20025 object not found: subject group:nobody"},
      // Neither stored: the subject is named (a user without relations is one through the wildcard).
      {"doc", "10", "can_view", "group", "nobody", false, "E20025 object not found: subject group:nobody"},
      {"doc", "10", "can_view", "user", "nobody", false, "E20025 object not found: object doc:10"},
      {"doc", "d1", "nosuch", "user", "bob", false, "E20"},
      {"do c", "d1", "viewer", "user", "bob", false, "E20101"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.ot, c.oid, c.rel, c.st, c.sid);
    EXPECT_EQ(r.check(), c.want) << c.ot << ":" << c.oid << "#" << c.rel << "@" << c.st << ":" << c.sid << " "
                                 << Reason(r);
    if (!c.reason.empty()) {
      EXPECT_EQ(Reason(r).rfind(c.reason, 0), 0u) << Reason(r);
    }
  }

  ChecksRequest batch;
  batch.mutable_default_()->set_object_type("doc");
  batch.mutable_default_()->set_relation("viewer");
  batch.mutable_default_()->set_subject_type("user");
  for (const char* oid : {"101", "d2", "10", "d1"}) {
    auto* c = batch.add_checks();
    c->set_object_id(oid);
    c->set_subject_id("ann");
    c->set_trace(true);
  }
  batch.mutable_checks(3)->set_relation("can_edit");
  ChecksResponse out;
  ASSERT_TRUE(fx_.reader().Checks(Context(), batch, &out));
  ASSERT_EQ(out.checks_size(), 4);
  EXPECT_TRUE(out.checks(0).check());
  EXPECT_TRUE(out.checks(1).check());
  EXPECT_FALSE(out.checks(2).check());
  EXPECT_FALSE(out.checks(3).check());
  EXPECT_EQ(out.checks(0).trace_size(), 0);
  ChecksRequest none;
  ChecksResponse empty;
  ASSERT_TRUE(fx_.reader().Checks(Context(), none, &empty));
  EXPECT_EQ(empty.checks_size(), 0);
}

TEST_F(EdsReader, GraphAndObsoleteChecks) {
  fx_.Rel("doc", "d1", "viewer", "user", "ann");
  fx_.Rel("doc", "d2", "viewer", "user", "ann");
  GetGraphRequest g;
  g.set_object_type("doc");
  g.set_relation("viewer");
  g.set_subject_type("user");
  g.set_subject_id("ann");
  GetGraphResponse resp;
  ASSERT_TRUE(fx_.reader().GetGraph(Context(), g, &resp));
  EXPECT_EQ(resp.results_size(), 2);
  g.clear_subject_id();
  GetGraphResponse none;
  auto st = fx_.reader().GetGraph(Context(), g, &none);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st), "E20015");
  EXPECT_NE(st.error().message().find("object_id or subject_id must be specified"), std::string::npos);

  CheckPermissionResponse p;
  auto obsolete = fx_.reader().CheckPermission(Context(), CheckPermissionRequest(), &p);
  ASSERT_FALSE(obsolete);
  EXPECT_EQ(errors::UnwrapBrevaneError(obsolete.error()).value()->GRPCCode(), 12u);
  EXPECT_NE(obsolete.error().message().find("check permission is obsolete, use check instead"), std::string::npos);
}

// Over the store: a chain of parents longer than any fixed bound on nesting is checked, searched from
// the object and searched from the subject, and all three agree at every level.
TEST(EdsReaderChains, RecursiveArrowSearchesAgreeWithCheck) {
  DirectoryFixture fx(R"(model:
  version: 3
types:
  user: {}
  node:
    relations:
      parent: node
      owner: user
    permissions:
      can: owner | parent->can
)");
  const int n = 300;
  for (int i = 0; i + 1 < n; ++i)
    fx.Rel("node", "s" + std::to_string(i), "parent", "node", "s" + std::to_string(i + 1));
  fx.Rel("node", "s" + std::to_string(n - 1), "owner", "user", "u");
  for (int i : {0, 1, n / 2, n - 1}) {
    const CheckRequest req = azm::graph::CheckOf("node", "s" + std::to_string(i), "can", "user", "u");
    CheckResponse resp;
    ASSERT_TRUE(fx.reader().Check(Context(), req, &resp));
    EXPECT_TRUE(resp.check()) << i << " " << Reason(resp);

    GetGraphRequest subjects;
    subjects.set_object_type("node");
    subjects.set_object_id("s" + std::to_string(i));
    subjects.set_relation("can");
    subjects.set_subject_type("user");
    GetGraphResponse found;
    ASSERT_TRUE(fx.reader().GetGraph(Context(), subjects, &found));
    ASSERT_EQ(found.results_size(), 1) << i;
    EXPECT_EQ(found.results(0).object_id(), "u");
  }
  GetGraphRequest objects;
  objects.set_object_type("node");
  objects.set_relation("can");
  objects.set_subject_type("user");
  objects.set_subject_id("u");
  GetGraphResponse found;
  ASSERT_TRUE(fx.reader().GetGraph(Context(), objects, &found));
  std::set<std::string> ids;
  for (const auto& id : found.results()) ids.insert(id.object_id());
  EXPECT_EQ(ids.size(), static_cast<size_t>(n));
  EXPECT_EQ(ids.count("s0"), 1u);
}

// The directory at the checker's bounds (worlds::BoundsRelations), one doc past the wildcard's fan-out.
class EdsReaderBounds : public ::testing::Test {
 protected:
  void SetUp() override { fx_.Rels(azm::worlds::BoundsRelations(azm::graph::kMaxWildcardObjects + 1)); }
  azm::Cache& Holder() { return *fx_.reader().store()->MC(); }
  static authzen::EvaluationRequest EvaluationOf(const CheckRequest& c) {
    authzen::EvaluationRequest e;
    e.mutable_subject()->set_type(c.subject_type());
    e.mutable_subject()->set_id(c.subject_id());
    e.mutable_action()->set_name(c.relation());
    e.mutable_resource()->set_type(c.object_type());
    e.mutable_resource()->set_id(c.object_id());
    return e;
  }
  // A call of a caller that asks for bounds as errors.
  static Context AsksForBounds() { return eds::testing::WithMetadata(nullptr, {{"brevane-check-bounds", "fail"}}); }

  DirectoryFixture fx_{azm::worlds::kBoundsManifest};
  std::shared_ptr<Access> access_ = NewAccessService(logger::Logger(), fx_.dir().Reader3());
};

// A check that ends at one of its bounds (its nested steps, its trace's size, the objects a wildcard
// below an arrow stands for) answers false with the bound's error as its reason, as the API has it; a
// caller that asks for bounds as errors gets that error as the call's instead, from Check and Checks
// and from the AuthZEN evaluations and action search, which run them. Plain negatives (a subject or
// object with no stored relation, a request the model refuses, a false) stay the same answer for
// every caller, and so does a bound hit by a check whose subject has no stored relation: no way could
// have granted it.
TEST_F(EdsReaderBounds, ABoundIsAnErrorForCallersWhoAskAndAReasonForOthers) {
  struct Case {
    const char* name;
    CheckRequest req;
    int depth;           // the bound on nested steps, 0 for the real one
    const char* reason;  // the beginning of the reason; a bound's error begins with it too
    bool bound;
  };
  CheckRequest traced = azm::graph::CheckOf("group", "g0", "member", "user", "ann");
  traced.set_trace(true);
  const std::string g0 = "check of group:g0#member@user:ann";
  const Case cases[] = {
      {"depth", azm::graph::CheckOf("group", "g0", "member", "user", "ann"), 100,
       "E20024 graph depth exceeded: check of group:g0#member@user:ann exceeds the depth limit of 100 steps", true},
      {"trace", traced, 0, "E20024 graph depth exceeded: the trace of check group:g0#member@user:ann exceeds", true},
      {"fan-out", azm::graph::CheckOf("team", "t1", "blocked", "user", "ann"), 0,
       "E20024 graph depth exceeded: check of team:t1#blocked@user:ann: the wildcard doc:* below an arrow stands "
       "for more than 65536 objects",
       true},
      {"fan-out for a subject without relations", azm::graph::CheckOf("team", "t1", "blocked", "user", "zed"), 0,
       "E20025 object not found: subject user:zed", false},
      {"object without relations", azm::graph::CheckOf("group", "g9999", "member", "user", "ann"), 100,
       "E20025 object not found: object group:g9999", false},
      {"unknown relation", azm::graph::CheckOf("group", "g0", "nosuch", "user", "ann"), 100, "E20", false},
      {"invalid type", azm::graph::CheckOf("gr oup", "g0", "member", "user", "ann"), 100, "E20101", false},
      {"false", azm::graph::CheckOf("doc", "d1", "view", "user", "ann"), 100, "", false},
      {"true", azm::graph::CheckOf("group", "g2990", "member", "user", "ann"), 100, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holder().SetMaxCheckDepthForTesting(c.depth == 0 ? azm::graph::kMaxCheckDepth : c.depth);
    CheckResponse answer, asked;
    ASSERT_TRUE(fx_.reader().Check(Context(), c.req, &answer));
    EXPECT_EQ(answer.check(), std::string(c.name) == "true");
    EXPECT_EQ(Reason(answer).rfind(c.reason, 0), 0u) << Reason(answer);
    auto st = fx_.reader().Check(AsksForBounds(), c.req, &asked);
    if (c.bound) {
      ASSERT_FALSE(st);
      EXPECT_EQ(CodeOf(st), "E20024");
      EXPECT_EQ(st.error().message(), Reason(answer));
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(asked.SerializeAsString(), answer.SerializeAsString());
    }
    if (c.req.trace()) {
      EXPECT_GT(answer.trace_size(), 0);  // the trace up to the bound, as before
      continue;                           // evaluations never trace
    }
    authzen::EvaluationResponse decision, asked_decision;
    ASSERT_TRUE(access_->Evaluation(Context(), EvaluationOf(c.req), &decision));
    EXPECT_EQ(decision.decision(), answer.check());
    EXPECT_EQ(decision.context().SerializeAsString(), answer.context().SerializeAsString());
    auto eval_st = access_->Evaluation(AsksForBounds(), EvaluationOf(c.req), &asked_decision);
    if (c.bound) {
      ASSERT_FALSE(eval_st);
      EXPECT_EQ(eval_st.error().message(), Reason(answer));
    } else {
      ASSERT_TRUE(eval_st) << eval_st.error().message();
      EXPECT_EQ(asked_decision.SerializeAsString(), decision.SerializeAsString());
    }
  }

  // In a batch every failing entry answers false with its reason; a caller that asks for bounds gets
  // the error of the first entry that ended at one, and the batch's answer when none did.
  Holder().SetMaxCheckDepthForTesting(100);
  ChecksRequest batch, plain;
  authzen::EvaluationsRequest evals;
  for (const Case& c : cases) {
    if (c.req.trace()) continue;  // batches never trace
    *batch.add_checks() = c.req;
    if (!c.bound) *plain.add_checks() = c.req;
    *evals.add_evaluations() = EvaluationOf(c.req);
  }
  ChecksResponse answers, asked;
  ASSERT_TRUE(fx_.reader().Checks(Context(), batch, &answers));
  ASSERT_EQ(answers.checks_size(), batch.checks_size());
  EXPECT_EQ(Reason(answers.checks(0)).rfind(cases[0].reason, 0), 0u) << Reason(answers.checks(0));
  EXPECT_EQ(Reason(answers.checks(1)).rfind(cases[2].reason, 0), 0u) << Reason(answers.checks(1));
  auto st = fx_.reader().Checks(AsksForBounds(), batch, &asked);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st), "E20024");
  EXPECT_EQ(st.error().message(), Reason(answers.checks(0)));  // the first entry's bound
  authzen::EvaluationsResponse decisions;
  ASSERT_TRUE(access_->Evaluations(Context(), evals, &decisions));
  ASSERT_EQ(decisions.evaluations_size(), batch.checks_size());
  EXPECT_FALSE(decisions.evaluations(1).decision());
  EXPECT_EQ(decisions.evaluations(1).context().SerializeAsString(), answers.checks(1).context().SerializeAsString());
  auto evals_st = access_->Evaluations(AsksForBounds(), evals, &decisions);
  ASSERT_FALSE(evals_st);
  EXPECT_EQ(CodeOf(evals_st), "E20024");
  ChecksResponse plain_answers, plain_asked;
  ASSERT_TRUE(fx_.reader().Checks(Context(), plain, &plain_answers));
  ASSERT_TRUE(fx_.reader().Checks(AsksForBounds(), plain, &plain_asked));
  EXPECT_EQ(plain_asked.SerializeAsString(), plain_answers.SerializeAsString());

  // The action search asks about every permission: "blocked" ends at the fan-out bound.
  authzen::ActionSearchRequest actions;
  actions.mutable_subject()->set_type("user");
  actions.mutable_subject()->set_id("ann");
  actions.mutable_resource()->set_type("team");
  actions.mutable_resource()->set_id("t1");
  authzen::ActionSearchResponse found;
  ASSERT_TRUE(access_->ActionSearch(Context(), actions, &found));
  EXPECT_EQ(found.results_size(), 0);
  auto search_st = access_->ActionSearch(AsksForBounds(), actions, &found);
  ASSERT_FALSE(search_st);
  EXPECT_EQ(search_st.error().message(), std::string(cases[2].reason));
}

// A check refused for the memory budget has no answer to give: Check, Checks and the AuthZEN
// evaluation fail with E20057 server busy (RESOURCE_EXHAUSTED) for every caller, and answer once
// the budget has room.
TEST_F(EdsReaderBounds, ACheckRefusedForMemoryFailsTheCallForEveryCaller) {
  constexpr int kGroups = 30000;
  std::vector<std::array<std::string, 6>> rels;
  for (int i = 0; i < kGroups; ++i)
    rels.push_back({"team", "big", "viewer", "team", "s" + std::to_string(i), "member"});
  fx_.Rels(rels);
  const CheckRequest req = azm::graph::CheckOf("group", "g2990", "member", "user", "ann");
  const CheckRequest big = azm::graph::CheckOf("team", "big", "blocked", "user", "bob");
  MemoryBudget& budget = ProcessMemoryBudget();
  const int64_t limit = budget.limit();
  budget.SetLimit(budget.charged() + azm::graph::kUnchargedCheckBytes);
  ChecksRequest batch;
  *batch.add_checks() = req;
  *batch.add_checks() = big;
  const authzen::EvaluationRequest eval = EvaluationOf(big);
  std::vector<Status> refused;
  for (const Context& ctx : {Context(), AsksForBounds()}) {
    CheckResponse one;
    ChecksResponse many;
    authzen::EvaluationResponse decision;
    refused.push_back(fx_.reader().Check(ctx, big, &one));
    refused.push_back(fx_.reader().Checks(ctx, batch, &many));
    refused.push_back(access_->Evaluation(ctx, eval, &decision));
  }
  budget.SetLimit(limit);
  for (const Status& st : refused) {
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st), "E20057");
    EXPECT_TRUE(Is(st.error(), ErrMemoryBudget())) << st.error().message();
  }
  CheckResponse answer;
  ASSERT_TRUE(fx_.reader().Check(Context(), big, &answer));
  EXPECT_FALSE(answer.check());
  EXPECT_EQ(Reason(answer), "");
}

// A check, a batch of checks, an AuthZEN evaluation and a search whose call has ended (its caller
// gone, its deadline passed) stop part way with the call's end as their error, which the transports
// answer as CANCELLED or DEADLINE_EXCEEDED: no answer, not even false.
TEST_F(EdsReaderBounds, WorkWhoseCallEndedStopsWithTheCallsEnd) {
  constexpr int kTeams = 30000;
  std::vector<std::array<std::string, 6>> rels;
  for (int i = 0; i < kTeams; ++i) rels.push_back({"team", "big", "viewer", "team", "s" + std::to_string(i), "member"});
  fx_.Rels(rels);
  const CheckRequest big = azm::graph::CheckOf("team", "big", "blocked", "user", "bob");
  ChecksRequest batch;
  for (int i = 0; i < 8; ++i) *batch.add_checks() = big;
  const authzen::EvaluationRequest eval = EvaluationOf(big);
  GetGraphRequest search;
  search.set_object_type("team");
  search.set_object_id("big");
  search.set_relation("blocked");
  search.set_subject_type("user");
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  const Context late = WithDeadline(Context(), Clock::now() - std::chrono::seconds(1)).first;
  for (const auto& [ctx, want] :
       {std::pair{cancelled, rpc::Code::kCanceled}, std::pair{late, rpc::Code::kDeadlineExceeded}}) {
    SCOPED_TRACE(static_cast<int>(want));
    CheckResponse one;
    ChecksResponse many;
    authzen::EvaluationResponse decision;
    GetGraphResponse found;
    for (const Status& st : {fx_.reader().Check(ctx, big, &one), fx_.reader().Checks(ctx, batch, &many),
                             access_->Evaluation(ctx, eval, &decision), fx_.reader().GetGraph(ctx, search, &found)}) {
      ASSERT_FALSE(st);
      EXPECT_EQ(rpc::StatusCodeOf(st.error()), static_cast<int>(want)) << st.error().message();
    }
  }
  CheckResponse answer;
  ASSERT_TRUE(fx_.reader().Check(Context(), big, &answer));
  EXPECT_FALSE(answer.check());
}

// Checks read relations in place from the store's keys (with one cursor per bucket that resumes from
// where it stands), while searches and older callers decode them through the relation reader. Over
// random data with ids that need escapes in keys, ids that begin with other ids, wildcards, subject
// sets, arrows and cycles, both readings give every check the same answer, the same reason and, with
// a trace, the same trace.
TEST(EdsReaderScanner, InPlaceReadsAgreeWithTheDecodingReader) {
  DirectoryFixture fx(R"(model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | user:* | group#member
  doc:
    relations:
      parent: doc
      owner: user
      viewer: user | group#member
      banned: user
    permissions:
      can_view: viewer | owner | parent->can_view
      can_edit: owner & viewer
      can_read: can_view - banned
)");
  std::mt19937 rng(5);
  const std::vector<std::string> users = {"u1", "u12", "u:1", "u|1", "u\\1", "u1|member", "x"};
  const std::vector<std::string> groups = {"g1", "g12", "g:2", "g|3", "g\\4", "g5"};
  const std::vector<std::string> docs = {"d1", "d12", "d:3", "d|4", "d\\5", "d6", "d7"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int i = 0; i < 160; ++i) {
    switch (rng() % 7) {
      case 0:
        fx.Rel("group", pick(groups), "member", "user", pick(users));
        break;
      case 1:
        fx.Rel("group", pick(groups), "member", "group", pick(groups), "member");  // cycles too
        break;
      case 2:
        fx.Rel("doc", pick(docs), "parent", "doc", pick(docs));
        break;
      case 3:
        fx.Rel("doc", pick(docs), "viewer", "group", pick(groups), "member");
        break;
      case 4:
        fx.Rel("doc", pick(docs), rng() % 2 ? "owner" : "banned", "user", pick(users));
        break;
      case 5:
        fx.Rel("doc", pick(docs), "viewer", "user", pick(users));
        break;
      default:
        if (rng() % 4 == 0) fx.Rel("group", pick(groups), "member", "user", "*");
    }
  }
  // And a cycle of groups that a document's viewers lead into.
  fx.Rel("group", "c\\1", "member", "group", "c|2", "member");
  fx.Rel("group", "c|2", "member", "group", "c\\1", "member");
  fx.Rel("doc", "d1", "viewer", "group", "c\\1", "member");
  auto model = fx.dir().Store()->MC()->Current();
  const azm::graph::CheckPlan plan(*model);
  azm::mempool::RelationsPool pool;
  azm::graph::RelationCache shared;
  int granted = 0, cyclic = 0;
  ASSERT_TRUE(fx.dir().Store()->View([&](vornkv::Tx& tx) -> Status {
    const ds::RelationBuckets b = ds::RelationBuckets::Of(tx);
    EXPECT_TRUE(b.shared);
    for (const auto& d : docs) {
      for (const char* perm : {"can_view", "can_edit", "can_read", "viewer"}) {
        for (const auto& u : users) {
          for (bool trace : {false, true}) {
            CheckRequest req = azm::graph::CheckOf("doc", d, perm, "user", u);
            req.set_trace(trace);
            ds::StoreScanner scan(b);
            azm::graph::Checker in_place(*model, &req, nullptr, pool, &scan, &plan);
            azm::graph::Checker decoding(*model, &req, ds::GetRelations(b), pool);
            // And through the relations that the checks of this snapshot share, filled as they go.
            ds::StoreScanner under(b);
            azm::graph::CachedScanner cached_scan(shared, b.store, b.sequence, under);
            azm::graph::Checker cached(*model, &req, nullptr, pool, &cached_scan, &plan);
            const auto got = in_place.Check();
            const auto want = decoding.Check();
            const auto from_cache = cached.Check();
            const std::string what = d + " " + perm + " " + u;
            EXPECT_EQ(got.has_value(), want.has_value()) << what;
            EXPECT_EQ(got.value_or(false), want.value_or(false)) << what;
            EXPECT_EQ(in_place.Reason(), decoding.Reason()) << what;
            EXPECT_EQ(in_place.Trace(), decoding.Trace()) << what;
            EXPECT_EQ(from_cache.has_value(), want.has_value()) << what;
            EXPECT_EQ(from_cache.value_or(false), want.value_or(false)) << what;
            EXPECT_EQ(cached.Reason(), decoding.Reason()) << what;
            EXPECT_EQ(cached.Trace(), decoding.Trace()) << what;
            granted += got.value_or(false);
            cyclic += !decoding.Reason().empty();
          }
        }
      }
    }
    return OkStatus();
  }));
  // The data gives both answers and cycles.
  EXPECT_GT(granted, 0);
  EXPECT_GT(cyclic, 0);
  EXPECT_GT(shared.size(), 0u);
}

// Keys hold ids with their separators escaped, and the in-place reading tests ids and keys for them a
// word at a time: ids of every length up to past two words, plain or with one separator or escape at
// any place, read as objects, as subjects and through subject sets, give the answers of the decoding
// reader.
TEST(EdsReaderScanner, IdsWithSeparatorsAtAnyPlaceReadInPlace) {
  DirectoryFixture fx(R"(model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | group#member
)");
  std::vector<std::string> ids;
  for (size_t len = 1; len <= 20; ++len) {
    ids.push_back(std::string(len, 'a'));
    for (char special : {':', '|', '\\'}) {
      for (size_t at = 0; at < len; ++at) {
        std::string id(len, 'b');
        id[at] = special;
        ids.push_back(id);
      }
    }
  }
  const size_t n = ids.size();
  for (size_t i = 0; i < n; ++i) {
    fx.Rel("group", ids[i], "member", "user", ids[(i + 1) % n]);
    if (i % 4 == 0) fx.Rel("group", ids[i], "member", "group", ids[(i + 2) % n], "member");
  }
  auto model = fx.dir().Store()->MC()->Current();
  const azm::graph::CheckPlan plan(*model);
  azm::mempool::RelationsPool pool;
  int granted = 0, denied = 0;
  ASSERT_TRUE(fx.dir().Store()->View([&](vornkv::Tx& tx) -> Status {
    const ds::RelationBuckets b = ds::RelationBuckets::Of(tx);
    for (size_t i = 0; i < n; ++i) {
      // A direct member, one through a subject set (for every fourth i), and one that is none.
      for (size_t j : {i + 1, i + 3, i + 5}) {
        CheckRequest req;
        req.set_object_type("group");
        req.set_object_id(ids[i]);
        req.set_relation("member");
        req.set_subject_type("user");
        req.set_subject_id(ids[j % n]);
        ds::StoreScanner scan(b);
        azm::graph::Checker in_place(*model, &req, nullptr, pool, &scan, &plan);
        azm::graph::Checker decoding(*model, &req, ds::GetRelations(b), pool);
        const auto got = in_place.Check();
        const auto want = decoding.Check();
        EXPECT_TRUE(got.has_value() && want.has_value()) << ids[i] << " " << ids[j % n];
        EXPECT_EQ(got.value_or(false), want.value_or(false)) << ids[i] << " " << ids[j % n];
        (want.value_or(false) ? granted : denied)++;
      }
      // The existence test seeks the prefixes of both.
      CheckRequest req;
      req.set_object_type("group");
      req.set_object_id(ids[i]);
      req.set_relation("member");
      req.set_subject_type("user");
      req.set_subject_id(ids[(i + 1) % n]);
      EXPECT_TRUE(ds::RelationIdentifiersExist(b, req)) << ids[i];
    }
    return OkStatus();
  }));
  // Every stored pair is granted; through the subject sets, more are.
  EXPECT_GT(granted, static_cast<int>(n));
  EXPECT_GT(denied, 0);
}

// Whether user may view doc:d1.
CheckRequest CanViewD1(const std::string& user) {
  CheckRequest req;
  req.set_object_type("doc");
  req.set_object_id("d1");
  req.set_relation("can_view");
  req.set_subject_type("user");
  req.set_subject_id(user);
  return req;
}

// Checks share what they read of one snapshot; every commit makes a new one, whose checks answer what
// it holds.
TEST(EdsReaderCache, ChecksAfterAWriteAnswerTheNewTruth) {
  DirectoryFixture fx;
  auto check = [&](const std::string& user) {
    const CheckRequest req = CanViewD1(user);
    CheckResponse resp;
    EXPECT_TRUE(fx.reader().Check(Context(), req, &resp));
    if (resp.check()) return std::string("true");
    const std::string reason = Reason(resp);
    if (reason.rfind("E20025 object not found: subject", 0) == 0) return std::string("no subject");
    if (reason.rfind("E20025 object not found: object", 0) == 0) return std::string("no object");
    return reason.empty() ? std::string("false") : reason;
  };
  auto del = [&](const std::string& ot, const std::string& oid, const std::string& rel, const std::string& st,
                 const std::string& sid, const std::string& srel = "") {
    DeleteRelationRequest req;
    req.set_object_type(ot);
    req.set_object_id(oid);
    req.set_relation(rel);
    req.set_subject_type(st);
    req.set_subject_id(sid);
    req.set_subject_relation(srel);
    DeleteRelationResponse resp;
    ASSERT_TRUE(fx.writer().DeleteRelation(Context(), req, &resp));
  };
  fx.Rel("doc", "d1", "viewer", "group", "g1", "member");
  fx.Rel("group", "g1", "member", "user", "alice");
  fx.Rel("group", "g9", "member", "user", "bob");
  fx.Rel("group", "g2", "member", "user", "carol");
  struct Step {
    const char* what;
    std::function<void()> write;
    std::map<std::string, std::string> want;  // user -> answer
  };
  const std::vector<Step> steps = {
      {"start", [] {}, {{"alice", "true"}, {"bob", "false"}, {"carol", "false"}, {"dave", "no subject"}}},
      {"member added", [&] { fx.Rel("group", "g1", "member", "user", "bob"); }, {{"bob", "true"}, {"alice", "true"}}},
      {"member deleted",
       [&] { del("group", "g1", "member", "user", "alice"); },
       {{"alice", "no subject"}, {"bob", "true"}}},
      {"nested group added", [&] { fx.Rel("group", "g1", "member", "group", "g2", "member"); }, {{"carol", "true"}}},
      {"nested group's member deleted",
       [&] { del("group", "g2", "member", "user", "carol"); },
       {{"carol", "no subject"}}},
      {"subject appears", [&] { fx.Rel("group", "g2", "member", "user", "dave"); }, {{"dave", "true"}}},
      {"nested group removed", [&] { del("group", "g1", "member", "group", "g2", "member"); }, {{"dave", "false"}}},
      {"object's last relation deleted",
       [&] { del("doc", "d1", "viewer", "group", "g1", "member"); },
       {{"bob", "no object"}}},
      {"object's relation added",
       [&] { fx.Rel("doc", "d1", "owner", "user", "alice"); },
       {{"alice", "true"}, {"bob", "false"}}},
  };
  for (const auto& s : steps) {
    s.write();
    // Three times: the first check of a snapshot reads the store, the second keeps what it reads, the
    // third answers from what the second kept.
    for (int i = 0; i < 3; ++i) {
      for (const auto& [user, want] : s.want) EXPECT_EQ(check(user), want) << s.what << ": " << user;
    }
  }
  EXPECT_GT(fx.dir().Store()->MC()->relations().size(), 0u);
}

// Under steady writes every check is the first of its snapshot: such a check keeps nothing in the
// shared memory (neither the objects it reads nor its subject's presence), and the snapshot's next
// check keeps what it reads.
TEST(EdsReaderCache, FirstCheckOfASnapshotKeepsNothing) {
  DirectoryFixture fx;
  fx.Rel("doc", "d1", "viewer", "group", "g1", "member");
  fx.Rel("group", "g1", "member", "user", "alice");
  auto& shared = fx.dir().Store()->MC()->relations();
  for (const char* user : {"alice", "bob"}) {
    fx.Rel("group", "g1", "member", "user", user);  // a commit: a new snapshot
    shared.Clear();
    CheckResponse resp;
    ASSERT_TRUE(fx.reader().Check(Context(), CanViewD1("alice"), &resp));
    EXPECT_TRUE(resp.check());
    EXPECT_EQ(shared.size(), 0u) << user;
    ASSERT_TRUE(fx.reader().Check(Context(), CanViewD1("alice"), &resp));
    EXPECT_TRUE(resp.check());
    EXPECT_GT(shared.size(), 0u) << user;
  }
}

// Threads checking while a writer commits: in every snapshot a check sees, the shared answer is the
// store's own.
TEST(EdsReaderCache, ThreadsCheckingWhileAWriterCommitsAgreeWithTheStore) {
  DirectoryFixture fx;
  fx.Rel("doc", "d1", "viewer", "group", "g0", "member");
  for (int g = 0; g < 8; ++g) {
    fx.Rel("group", "g" + std::to_string(g), "member", "group", "g" + std::to_string(g + 1), "member");
    fx.Rel("group", "g" + std::to_string(g), "member", "user", "u" + std::to_string(g));
  }
  auto* store = fx.dir().Store().get();
  auto& mc = *store->MC();
  std::atomic<bool> done{false};
  std::atomic<int> checks{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      azm::mempool::RelationsPool pool;
      int n = 0;
      // At least a few checks each, then as long as the writer writes.
      while (!done.load() || n < 50) {
        const std::string user = "u" + std::to_string((n++ + t) % 9);
        const CheckRequest req = CanViewD1(user);
        (void)store->View([&](vornkv::Tx& tx) -> Status {
          const ds::RelationBuckets b = ds::RelationBuckets::Of(tx);
          auto got = ds::ExecCheck(b, mc, req);
          azm::graph::Checker truth(*mc.Current(), &req, ds::GetRelations(b), pool);
          auto exists = ds::RelationIdentifiersExist(b, req);
          auto want = exists ? truth.Check() : Result<bool>(Unexpected(exists.error()));
          if (got.has_value() != want.has_value() || (got && got->check() != *want)) wrong.fetch_add(1);
          checks.fetch_add(1);
          return OkStatus();
        });
      }
    });
  }
  // Memberships added and taken away, link by link, while the readers check.
  for (int round = 0; round < 20; ++round) {
    const std::string g = "g" + std::to_string(round % 8);
    fx.Rel("group", g, "member", "user", "x" + std::to_string(round));
    DeleteRelationRequest req;
    req.set_object_type("group");
    req.set_object_id(g);
    req.set_relation("member");
    req.set_subject_type("group");
    req.set_subject_id("g" + std::to_string(round % 8 + 1));
    req.set_subject_relation("member");
    DeleteRelationResponse resp;
    ASSERT_TRUE(fx.writer().DeleteRelation(Context(), req, &resp));
    fx.Rel("group", g, "member", "group", "g" + std::to_string(round % 8 + 1), "member");
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << checks.load();
}

}  // namespace
}  // namespace ostrel::eds::v3
