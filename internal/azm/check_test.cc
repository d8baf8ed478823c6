#include "internal/azm/check.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "internal/azm/cache.h"
#include "internal/azm/manifest.h"
#include "internal/azm/search_testutil.h"
#include "internal/core/membudget.h"

namespace ostrel::azm::graph {
namespace {

constexpr const char* kManifest = R"(
types:
  user: {}
  group:
    relations:
      member: user | group#member
  folder:
    relations:
      owner: user
      viewer: user | group#member
    permissions:
      can_read: owner | viewer
  fgroup:
    relations:
      member: folder
  doc:
    relations:
      parent: doc
      pfolder: folder
      viewer: user | group#member | user:*
      owner: user
      banned: user
      editor: user
      folders: folder | fgroup#member
    permissions:
      can_view: viewer | parent->can_view
      can_edit: owner & editor
      can_x: viewer - banned
      cyc_and: viewer & parent->cyc_and
      cyc_not: parent->cyc_and - banned
      folder_read: pfolder->can_read
      via_group: folders->can_read
)";

Model LoadModel() {
  auto r = Load(kManifest);
  EXPECT_FALSE(r.error) << r.error->message();
  return std::move(*r.model);
}

CheckRequest Req(std::string ot, std::string oid, std::string rel, std::string st, std::string sid,
                 bool trace = false) {
  CheckRequest req = CheckOf(ot, oid, rel, st, sid);
  req.set_trace(trace);
  return req;
}

struct Fixture {
  Model m = LoadModel();
  MemoryRelations rels;
  mempool::RelationsPool pool;
  int reads = 0;

  RelationReader Reader() {
    return [this](const RelationIdentifier& f, mempool::MessagePool& p, mempool::RelationList* out) {
      ++reads;
      return rels.Read(f, p, out);
    };
  }
  Result<bool> Run(const CheckRequest& req, std::string* reason = nullptr) {
    Checker c(m, &req, Reader(), pool);
    auto r = c.Check();
    if (reason != nullptr) *reason = c.Reason();
    return r;
  }
};

TEST(Check, Answers) {
  Fixture fx;
  fx.rels.Add("group", "g1", "member", "user", "ann");
  fx.rels.Add("group", "g2", "member", "group", "g1", "member");
  fx.rels.Add("doc", "d1", "viewer", "group", "g2", "member");
  fx.rels.Add("doc", "d1", "owner", "user", "bob");
  fx.rels.Add("doc", "d1", "editor", "user", "bob");
  fx.rels.Add("doc", "d1", "owner", "user", "cid");
  fx.rels.Add("doc", "d2", "parent", "doc", "d1");
  fx.rels.Add("doc", "d3", "viewer", "user", "*");
  fx.rels.Add("doc", "d1", "banned", "user", "ann");
  fx.rels.Add("doc", "d4", "viewer", "user", "dan");
  fx.rels.Add("folder", "f1", "viewer", "group", "g1", "member");
  fx.rels.Add("doc", "d5", "pfolder", "folder", "f1");
  struct Case {
    CheckRequest req;
    bool want;
  } cases[] = {
      {Req("doc", "d1", "viewer", "user", "ann"), true},  // two groups deep
      {Req("doc", "d1", "viewer", "user", "bob"), false},
      {Req("doc", "d2", "can_view", "user", "ann"), true},  // through the parent
      {Req("doc", "d1", "can_edit", "user", "bob"), true},
      {Req("doc", "d1", "can_edit", "user", "cid"), false},  // owner, not editor
      {Req("doc", "d3", "viewer", "user", "zed"), true},     // wildcard
      {Req("doc", "d3", "can_view", "user", "zed"), true},
      {Req("doc", "d1", "can_x", "user", "ann"), false},  // banned
      {Req("doc", "d4", "can_x", "user", "dan"), true},
      {Req("doc", "d5", "folder_read", "user", "ann"), true},
      {Req("doc", "d5", "folder_read", "user", "bob"), false},
  };
  for (const auto& c : cases) {
    auto r = fx.Run(c.req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.req.ShortDebugString();
  }
}

TEST(Check, ArrowThroughSubjectRelation) {
  Fixture fx;
  // doc d6's folders are the members of folder group g1; f9 is one, and ann owns f9.
  fx.rels.Add("doc", "d6", "folders", "fgroup", "g1", "member");
  fx.rels.Add("fgroup", "g1", "member", "folder", "f9");
  fx.rels.Add("folder", "f9", "owner", "user", "ann");
  fx.rels.Add("folder", "f8", "owner", "user", "x1");
  auto r = fx.Run(Req("doc", "d6", "via_group", "user", "ann"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(*fx.Run(Req("doc", "d6", "via_group", "user", "x1")));
}

TEST(Check, TraceOfAPermission) {
  Fixture fx;
  fx.rels.Add("doc", "d1", "viewer", "user", "ann");
  fx.m.objects["doc"].permissions["can_view"].union_->resize(1);  // viewer only, as in the short example
  auto req = Req("doc", "d1", "can_view", "user", "ann", true);
  Checker c(fx.m, &req, fx.Reader(), fx.pool);
  ASSERT_TRUE(*c.Check());
  EXPECT_EQ(c.Trace(),
            (std::vector<std::string>{"doc:d1#can_view@user:ann = ?", "  doc:d1#viewer@user:ann = ?",
                                      "  doc:d1#viewer@user:ann = true", "doc:d1#can_view@user:ann = true"}));
  auto quiet = Req("doc", "d1", "can_view", "user", "ann");
  Checker q(fx.m, &quiet, fx.Reader(), fx.pool);
  ASSERT_TRUE(*q.Check());
  EXPECT_TRUE(q.Trace().empty());
  EXPECT_EQ(q.Reason(), "");
}

TEST(Check, CyclesEndAndAreReported) {
  Fixture fx;
  fx.rels.Add("group", "g1", "member", "group", "g2", "member");
  fx.rels.Add("group", "g2", "member", "group", "g1", "member");
  std::string reason;
  auto r = fx.Run(Req("group", "g1", "member", "user", "ann"), &reason);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(reason, "cycles detected: [group:g1#member@user:ann]");

  fx.rels.Add("doc", "d1", "parent", "doc", "d2");
  fx.rels.Add("doc", "d2", "parent", "doc", "d1");
  r = fx.Run(Req("doc", "d1", "can_view", "user", "ann"), &reason);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(reason, "cycles detected: [doc:d1#can_view@user:ann]");
}

// A cycle is no evidence: an intersection or an exclusion's include side that only a cycle supports
// grants nothing.
TEST(Check, CyclicDataGrantsNothing) {
  Fixture fx;
  fx.rels.Add("doc", "d1", "parent", "doc", "d2");
  fx.rels.Add("doc", "d2", "parent", "doc", "d1");
  fx.rels.Add("doc", "d1", "viewer", "user", "ann");
  fx.rels.Add("doc", "d2", "viewer", "user", "ann");
  EXPECT_FALSE(*fx.Run(Req("doc", "d1", "cyc_and", "user", "ann")));
  EXPECT_FALSE(*fx.Run(Req("doc", "d1", "cyc_not", "user", "ann")));
}

TEST(Check, SubjectTypeOutsideThePermissionReadsNothing) {
  Fixture fx;
  fx.rels.Add("doc", "d1", "viewer", "user", "ann");
  fx.reads = 0;
  EXPECT_FALSE(*fx.Run(Req("doc", "d1", "can_view", "group", "g1")));
  EXPECT_EQ(fx.reads, 0);
}

TEST(Check, Errors) {
  Fixture fx;
  auto r = fx.Run(Req("nope", "d1", "viewer", "user", "ann"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "E20026 object type not found: nope");
  r = fx.Run(Req("doc", "d1", "nope", "user", "ann"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "E20036 relation type not found: nope");

  Checker failing(
      fx.m, nullptr,
      [](const RelationIdentifier&, mempool::MessagePool&, mempool::RelationList*) -> Status {
        return Unexpected(Error("disk on fire"));
      },
      fx.pool);
  r = failing.Check();
  ASSERT_FALSE(r.has_value());  // empty request: unknown type ""
  auto req = Req("doc", "d1", "viewer", "user", "ann");
  Checker failing2(
      fx.m, &req,
      [](const RelationIdentifier&, mempool::MessagePool&, mempool::RelationList*) -> Status {
        return Unexpected(Error("disk on fire"));
      },
      fx.pool);
  r = failing2.Check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "disk on fire");

  Permission bad;
  bad.subject_types = {"user"};
  fx.m.objects["doc"].permissions["bad"] = bad;
  r = fx.Run(Req("doc", "d1", "bad", "user", "ann"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "E20000 an unknown error has occurred: unknown permission operator");
}

// A chain longer than the bound on nested steps ends with a clear error instead of exhausting memory;
// within the bound the chain is followed to the end.
TEST(Check, DepthIsBounded) {
  Fixture fx;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    fx.rels.Add("group", "g" + std::to_string(i), "member", "group", "g" + std::to_string(i + 1), "member");
  }
  auto req = Req("group", "g0", "member", "user", "ann");
  Checker c(fx.m, &req, fx.Reader(), fx.pool);
  c.SetMaxDepth(1000);
  auto r = c.Check();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("E20024"), std::string::npos) << r.error().message();
  // Within the bound the chain is followed to the end.
  Fixture ok;
  for (int i = 0; i < 100; ++i) {
    ok.rels.Add("group", "g" + std::to_string(i), "member", "group", "g" + std::to_string(i + 1), "member");
  }
  ok.rels.Add("group", "g100", "member", "user", "ann");
  EXPECT_TRUE(*ok.Run(Req("group", "g0", "member", "user", "ann")));
}

// Chains far deeper than a thread's stack holds frames are followed to the end, on nested groups and
// on a parent arrow alike, from a thread with a small stack too.
TEST(Check, DeepChainsAnswer) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's frames leave no room for this depth on the stack; the default and "
                  "address-sanitizer builds run it";
#endif
  const int n = 20000;
  Fixture fx;
  for (int i = 0; i < n; ++i) {
    const std::string a = std::to_string(i), b = std::to_string(i + 1);
    fx.rels.Add("group", "g" + a, "member", "group", "g" + b, "member");
    fx.rels.Add("doc", "d" + a, "parent", "doc", "d" + b);
  }
  fx.rels.Add("group", "g" + std::to_string(n), "member", "user", "ann");
  fx.rels.Add("doc", "d" + std::to_string(n), "viewer", "user", "ann");
  std::optional<Result<bool>> member, view, none;
  std::thread t([&] {
    member = fx.Run(Req("group", "g0", "member", "user", "ann"));
    view = fx.Run(Req("doc", "d0", "can_view", "user", "ann"));
    none = fx.Run(Req("doc", "d0", "can_view", "user", "bob"));
  });
  t.join();
  ASSERT_TRUE(member->has_value()) << member->error().message();
  EXPECT_TRUE(**member);
  ASSERT_TRUE(view->has_value()) << view->error().message();
  EXPECT_TRUE(**view);
  ASSERT_TRUE(none->has_value()) << none->error().message();
  EXPECT_FALSE(**none);
  // With a trace, whose lines indent by depth, the chain would make a trace of gigabytes: the check
  // ends with an error once its trace passes its bound, and the trace ends there.
  mempool::RelationsPool pool;
  const CheckRequest traced = Req("doc", "d0", "can_view", "user", "ann", true);
  Checker c(fx.m, &traced, fx.Reader(), pool);
  std::optional<Result<bool>> got;
  std::thread([&] { got = c.Check(); }).join();
  ASSERT_FALSE(got->has_value());
  EXPECT_NE(got->error().message().find("exceeds"), std::string::npos) << got->error().message();
  size_t bytes = 0;
  for (const auto& line : c.Trace()) bytes += line.size() + 1;
  EXPECT_LE(bytes, kMaxTraceBytes + (size_t{64} << 10));
  EXPECT_GT(bytes, kMaxTraceBytes / 2);
}

// A check that holds much (here the subject sets of an object shared with many groups) draws what it
// holds from the process's memory budget: with too little left it ends with E20057 server busy (for
// the budget, also where the directory answers checks), with room it answers, and either way it gives
// everything back.
TEST(Check, LargeChecksDrawOnTheMemoryBudget) {
  Fixture fx;
  constexpr int kGroups = 30000;
  for (int i = 0; i < kGroups; ++i) fx.rels.Add("doc", "d", "viewer", "group", "g" + std::to_string(i), "member");
  fx.rels.Add("group", "g" + std::to_string(kGroups - 1), "member", "user", "ann");
  MemoryBudget& budget = ProcessMemoryBudget();
  const int64_t limit = budget.limit(), before = budget.charged();
  budget.SetLimit(before + kUnchargedCheckBytes);
  auto busy = fx.Run(Req("doc", "d", "can_view", "user", "ann"));
  EXPECT_EQ(budget.charged(), before);
  // Where other errors of a check answer false with a reason, a busy server fails the call.
  Cache holder(std::make_shared<const Model>(fx.m));
  auto served = holder.Check(Req("doc", "d", "can_view", "user", "ann"), fx.Reader());
  budget.SetLimit(0);
  auto answered = fx.Run(Req("doc", "d", "can_view", "user", "ann"));
  EXPECT_EQ(budget.charged(), before);
  budget.SetLimit(limit);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(Is(busy.error(), ErrMemoryBudget())) << busy.error().message();
  EXPECT_NE(busy.error().message().find("E20057"), std::string::npos) << busy.error().message();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_TRUE(*answered);
  ASSERT_FALSE(served.has_value()) << "answered check: " << served->check();
  EXPECT_TRUE(Is(served.error(), ErrMemoryBudget())) << served.error().message();
}

TEST(Check, StatusNames) {
  EXPECT_EQ(CheckStatusName(CheckStatus::kNew), "new");
  EXPECT_EQ(CheckStatusName(CheckStatus::kPending), "?");
  EXPECT_EQ(CheckStatusName(static_cast<CheckStatus>(7)), "invalid: 7");
}

}  // namespace
}  // namespace ostrel::azm::graph
