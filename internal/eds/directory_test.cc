#include "internal/eds/directory.h"

#include <gtest/gtest.h>

#include "internal/eds/testutil.h"

namespace ostrel::eds::directory {
namespace {

using eds::testing::TempDir;

TEST(EdsDirectory, BuiltOncePerProcess) {
  auto before = Get();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "rpc error: code = Internal desc = directory not initialized");

  TempDir tmp;
  Config first;
  first.DBPath = tmp.File("a/directory.db");
  first.Seed = true;
  first.EnableV2 = true;
  auto d = eds::New(Context(), first, logger::Logger());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(fs::FileExists(first.DBPath));
  EXPECT_TRUE((*d)->Reader3() && (*d)->Writer3() && (*d)->Model3());
  EXPECT_TRUE((*d)->GetConfig().Seed);
  EXPECT_TRUE((*d)->Store()->MC()->Current()->objects.empty());

  Config second;
  second.DBPath = tmp.File("b/directory.db");
  auto again = eds::New(Context(), second, logger::Logger());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), d->get());
  EXPECT_FALSE(fs::FileExists(second.DBPath));
  EXPECT_EQ(Get()->get(), d->get());
  (*d)->Close();
  (*d)->Close();
  EXPECT_EQ((*d)->Store(), nullptr);
}

TEST(EdsDirectory, BuildLoadsTheStoredModelAndRefusesNewerFiles) {
  TempDir tmp;
  Config cfg;
  cfg.DBPath = tmp.File("directory.db");
  {
    auto d = Directory::Build(cfg, logger::Logger());
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Model3()->ApplyManifest(Context(), eds::testing::kManifest));
    (*d)->Close();
  }
  {
    auto d = Directory::Build(cfg, logger::Logger());
    ASSERT_TRUE(d);
    EXPECT_TRUE((*d)->Store()->MC()->ObjectExists("doc"));
    // The loaded model evaluates like the one it was stored from: groups, arrows, searches.
    auto rel = [&](const char* ot, const char* oid, const char* r, const char* st, const char* sid, const char* srel) {
      ostrel::directory::SetRelationRequest req;
      auto* m = req.mutable_relation();
      m->set_object_type(ot);
      m->set_object_id(oid);
      m->set_relation(r);
      m->set_subject_type(st);
      m->set_subject_id(sid);
      m->set_subject_relation(srel);
      ostrel::directory::SetRelationResponse resp;
      auto st2 = (*d)->Writer3()->SetRelation(Context(), req, &resp);
      EXPECT_TRUE(st2) << st2.error().message();
    };
    rel("group", "g1", "member", "user", "bob", "");
    rel("doc", "d1", "viewer", "group", "g1", "member");
    rel("doc", "d2", "parent", "doc", "d1", "");
    ostrel::directory::CheckRequest check;
    check.set_object_type("doc");
    check.set_object_id("d2");
    check.set_relation("can_view");
    check.set_subject_type("user");
    check.set_subject_id("bob");
    ostrel::directory::CheckResponse resp;
    ASSERT_TRUE((*d)->Reader3()->Check(Context(), check, &resp));
    EXPECT_TRUE(resp.check()) << resp.ShortDebugString();
    ostrel::directory::GetGraphRequest graph;
    graph.set_object_type("doc");
    graph.set_relation("can_view");
    graph.set_subject_type("user");
    graph.set_subject_id("bob");
    ostrel::directory::GetGraphResponse found;
    auto gst = (*d)->Reader3()->GetGraph(Context(), graph, &found);
    ASSERT_TRUE(gst) << gst.error().message();
    EXPECT_EQ(found.results_size(), 2);
    ASSERT_TRUE(
        (*d)->Store()->Update([](vornkv::Tx& tx) { return bdb::SetKey(tx, bdb::SystemPath(), "version", "0.1.0"); }));
    (*d)->Close();
  }
  auto d = Directory::Build(cfg, logger::Logger());
  ASSERT_FALSE(d);
  EXPECT_EQ(errors::UnwrapBrevaneError(d.error()).value()->Code(), "E20054");
  // A store path that cannot be created ends the build.
  Config bad;
  bad.DBPath = "/proc/no/such/directory.db";
  EXPECT_FALSE(Directory::Build(bad, logger::Logger()));
}

}  // namespace
}  // namespace ostrel::eds::directory
