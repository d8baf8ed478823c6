#include "internal/eds/sync.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "brevane/directory/exporter/v3/exporter_server.h"
#include "brevane/directory/model/v3/model_server.h"
#include "internal/core/file.h"
#include "internal/core/mutex.h"
#include "internal/core/testing.h"
#include "internal/core/thread_annotations.h"
#include "internal/eds/ds.h"
#include "internal/eds/testutil.h"
#include "internal/eds/watermark.h"
#include "internal/grpc/middlewares.h"
#include "internal/grpc/server.h"

namespace ostrel::eds::datasync {
namespace {

using eds::testing::DirectoryFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace api = ::ostrel::directory;

// An exporter that sends what it is given and can break after a number of messages. The test sets
// the script between calls and the handler reads it on the server's threads; their order passes
// through the gRPC library, where the thread sanitizer cannot see it, so the script is under a lock.
class ScriptedExporter final : public api::ExporterServer {
 public:
  Status Export(const Context&, const api::ExportRequest& req,
                api::wire::Stream<api::ExportRequest, api::ExportResponse>& stream) override {
    MutexLock l(mu_);
    last_start_from_ = req.start_from().seconds();
    for (size_t i = 0; i < msgs_.size(); ++i) {
      if (static_cast<int>(i) == break_after_) return Unexpected(Error("remote broke"));
      if (static_cast<int>(i) == hold_after_ && hold_) {
        // Mid-stream: the test looks at the local directory, then lets the export go on.
        const std::function<void()> hold = hold_;
        l.unlock();
        hold();
        l.lock();
      }
      OSTREL_RETURN_IF_ERROR(stream.Send(msgs_[i]));
    }
    return OkStatus();
  }
  // Runs `hold` (without the lock) before sending message `at` of the next exports.
  void HoldAt(int at, std::function<void()> hold) {
    MutexLock l(mu_);
    hold_after_ = at;
    hold_ = std::move(hold);
  }
  void Add(api::ExportResponse m) {
    MutexLock l(mu_);
    msgs_.push_back(std::move(m));
  }
  // Changes the messages and where the export breaks (-1: it does not).
  void Change(const std::function<void(std::vector<api::ExportResponse>& msgs, int& break_after)>& fn) {
    MutexLock l(mu_);
    fn(msgs_, break_after_);
  }
  int64_t LastStartFrom() {
    MutexLock l(mu_);
    return last_start_from_;
  }

 private:
  Mutex mu_;
  std::vector<api::ExportResponse> msgs_ GUARDED_BY(mu_);
  int break_after_ GUARDED_BY(mu_) = -1;
  int hold_after_ GUARDED_BY(mu_) = -1;
  std::function<void()> hold_ GUARDED_BY(mu_);
  int64_t last_start_from_ GUARDED_BY(mu_) = -1;
};

// A remote directory on a loopback port: the Model service of its own directory and either its
// Exporter or a scripted one.
class Remote {
 public:
  explicit Remote(std::shared_ptr<api::ExporterServer> exporter = nullptr) {
    rpc::Middlewares mws = {std::make_shared<rpc::ErrorMiddleware>()};
    rpc::ServerConfig cfg;
    cfg.listen_address = "127.0.0.1:0";
    cfg.options = rpc::AsGRPCOptions(mws);
    cfg.services.push_back(api::RegisterModelServer(dir.dir().Model3()));
    cfg.services.push_back(api::RegisterExporterServer(exporter ? exporter : dir.dir().Exporter3()));
    auto s = rpc::Server::New(std::move(cfg));
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    server->Start();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials());
  }
  ~Remote() { server->Shutdown(std::chrono::milliseconds(100)); }

  DirectoryFixture dir;
  std::unique_ptr<rpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

std::vector<std::string> Keys(bdb::VornDB& store, const bdb::Path& path) {
  std::vector<std::string> keys;
  EXPECT_THAT(store.View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto it, bdb::ScanIterator<bdb::Object>::New(Context(), tx, path));
    while (it->Next()) keys.push_back(it->Key());
    return OkStatus();
  }),
              IsOk());
  return keys;
}

class SyncTest : public ::testing::Test {
 protected:
  Status Sync(Remote& remote, std::vector<Mode> modes) {
    std::vector<Option> opts;
    for (Mode m : modes) opts.push_back(WithMode(m));
    Client c(logger::Logger(), local.dir().Store());
    return c.Sync(Context(), remote.channel, opts);
  }
  std::string WatermarkFile() { return SyncFilename(local.db_path()); }
  bdb::VornDB& store() { return *local.dir().Store(); }

  DirectoryFixture local{nullptr};
};

TEST_F(SyncTest, ModeNames) {
  EXPECT_EQ(String(0), "");
  EXPECT_EQ(String(kManifest | kFull), "MANIFEST|FULL");
  EXPECT_EQ(RunMode(kManifest | kFull), "FULL");
  EXPECT_EQ(String(1 | 32), "");
  Options o;
  WithMode(kManifest)(o);
  WithMode(kDiff)(o);
  EXPECT_EQ(o.mode, kManifest | kDiff);
}

TEST_F(SyncTest, NothingToDoAndManifestOnly) {
  Remote remote;
  // No mode bits: nothing happens.
  ASSERT_THAT(Sync(remote, {}), IsOk());
  EXPECT_FALSE(std::filesystem::exists(WatermarkFile()));

  // The manifest is copied when its etag differs; the held model follows.
  ASSERT_THAT(Sync(remote, {kManifest}), IsOk());
  EXPECT_TRUE(local.dir().Store()->MC()->ObjectExists("doc"));
  EXPECT_FALSE(std::filesystem::exists(WatermarkFile()));
  std::string etag;
  ASSERT_THAT(store().View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto m, ds::Manifest::Get(Context(), tx));
    etag = m.metadata.etag();
    return OkStatus();
  }),
              IsOk());
  EXPECT_EQ(etag, v3::ManifestEtag(eds::testing::kManifest));

  // Identical etags: nothing stored again, the holder keeps its very model.
  auto held = local.dir().Store()->MC()->Current();
  ASSERT_THAT(Sync(remote, {kManifest}), IsOk());
  EXPECT_EQ(local.dir().Store()->MC()->Current().get(), held.get());
}

TEST_F(SyncTest, FullCopyThenDiffDeletesOnlyWhatTheRemoteLacks) {
  Remote remote;
  remote.dir.Object("user", "ann");
  remote.dir.Object("user", "bob");
  remote.dir.Object("doc", "d1");
  remote.dir.Rel("doc", "d1", "viewer", "user", "ann");
  remote.dir.Rel("doc", "d1", "viewer", "group", "g1", "member");
  ASSERT_THAT(Sync(remote, {kManifest, kFull}), IsOk());
  EXPECT_THAT(Keys(store(), bdb::ObjectsPath()), ElementsAre("doc:d1", "user:ann", "user:bob"));
  EXPECT_THAT(Keys(store(), bdb::RelationsObjPath()),
              ElementsAre("doc:d1|viewer|group:g1|member", "doc:d1|viewer|user:ann"));
  EXPECT_EQ(Keys(store(), bdb::RelationsSubPath()).size(), 2u);
  Watermark w = GetWatermark(WatermarkFile());
  EXPECT_EQ(w.obj_count, 3u);
  EXPECT_EQ(w.rel_count, 2u);
  EXPECT_EQ(w.count, 5u);

  // Local records the remote lacks; FULL never deletes them.
  local.Object("user", "zed");
  local.Rel("doc", "d1", "owner", "user", "zed");
  ASSERT_THAT(Sync(remote, {kFull}), IsOk());
  EXPECT_EQ(Keys(store(), bdb::ObjectsPath()).size(), 4u);

  // DIFF deletes them, and nothing it has just received.
  ASSERT_THAT(Sync(remote, {kDiff}), IsOk());
  EXPECT_THAT(Keys(store(), bdb::ObjectsPath()), ElementsAre("doc:d1", "user:ann", "user:bob"));
  EXPECT_THAT(Keys(store(), bdb::RelationsObjPath()),
              ElementsAre("doc:d1|viewer|group:g1|member", "doc:d1|viewer|user:ann"));
  EXPECT_THAT(Keys(store(), bdb::RelationsSubPath()),
              ElementsAre("group:g1|viewer|doc:d1|member", "user:ann|viewer|doc:d1"));
}

TEST_F(SyncTest, AFirstDiffOfMoreRecordsThanTheDefaultFilterHoldsStillDeletes) {
  auto exporter = std::make_shared<ScriptedExporter>();
  Remote remote(exporter);
  ASSERT_THAT(Sync(remote, {kManifest}), IsOk());
  local.Object("user", "gone");
  // No stored count sizes the first filter at 100000 keys; far more arrive (records of a type the
  // model lacks, so that the copy itself stays cheap). The filter grows, so the deletion pass can tell
  // the record the remote lacks from those it sent.
  for (int i = 0; i < 150000; ++i) {
    api::ExportResponse m;
    m.mutable_object()->set_type("folder");
    m.mutable_object()->set_id("f" + std::to_string(i));
    exporter->Add(m);
  }
  api::ExportResponse keep;
  keep.mutable_object()->set_type("user");
  keep.mutable_object()->set_id("keep");
  exporter->Add(keep);
  ASSERT_THAT(Sync(remote, {kDiff}), IsOk());
  EXPECT_THAT(Keys(store(), bdb::ObjectsPath()), ElementsAre("user:keep"));
}

TEST_F(SyncTest, AFailedRunKeepsNothingOfItselfAndReadersSeeThePreviousCopyMeanwhile) {
  auto exporter = std::make_shared<ScriptedExporter>();
  Remote remote(exporter);
  ASSERT_THAT(Sync(remote, {kManifest}), IsOk());
  for (const char* id : {"a", "b", "c"}) {
    api::ExportResponse m;
    m.mutable_object()->set_type("user");
    m.mutable_object()->set_id(id);
    m.mutable_object()->mutable_updated_at()->set_seconds(1000 + id[0]);
    exporter->Add(m);
  }
  // Statistics and empty messages are dropped; an object of a type the model lacks is counted as an
  // error and the run still succeeds.
  api::ExportResponse stats;
  stats.mutable_stats();
  exporter->Add(stats);
  exporter->Add(api::ExportResponse());
  api::ExportResponse alien;
  alien.mutable_object()->set_type("folder");
  alien.mutable_object()->set_id("f");
  exporter->Add(alien);
  // Half-way through the first copy the local directory is still empty to readers.
  std::vector<std::string> mid_run;
  exporter->HoldAt(2, [&] { mid_run = Keys(store(), bdb::ObjectsPath()); });
  ASSERT_THAT(Sync(remote, {kWatermark}), IsOk());
  EXPECT_THAT(mid_run, ElementsAre());
  EXPECT_EQ(exporter->LastStartFrom(), 0);
  EXPECT_THAT(Keys(store(), bdb::ObjectsPath()), ElementsAre("user:a", "user:b", "user:c"));
  // The watermark is the remote's latest change as received, not the local time of the copy.
  Watermark w = GetWatermark(WatermarkFile());
  EXPECT_EQ(w.ts.seconds, 1000 + 'c');
  exporter->HoldAt(-1, nullptr);
  ASSERT_THAT(Sync(remote, {kWatermark}), IsOk());
  EXPECT_EQ(exporter->LastStartFrom(), 1000 + 'c');

  // A stream that breaks after a new record: neither it nor the deletions of a DIFF run stay, and the
  // watermark keeps its value.
  exporter->Change([](std::vector<api::ExportResponse>& msgs, int& break_after) {
    msgs[0].mutable_object()->set_id("x");
    msgs[0].mutable_object()->mutable_updated_at()->set_seconds(5000);
    break_after = 1;
  });
  for (Mode m : {kFull, kDiff}) {
    EXPECT_THAT(Sync(remote, {m}), HasMessage(HasSubstr("code = Internal")));
    EXPECT_THAT(Keys(store(), bdb::ObjectsPath()), ElementsAre("user:a", "user:b", "user:c"));
    EXPECT_EQ(GetWatermark(WatermarkFile()).ts.seconds, 1000 + 'c');
  }

  // A run cancelled half-way (the server stops) keeps nothing either.
  exporter->Change([](std::vector<api::ExportResponse>&, int& break_after) { break_after = -1; });
  auto [ctx, cancel] = WithCancel(Context());
  exporter->HoldAt(1, [cancel = cancel] { cancel(); });
  Client c(logger::Logger(), local.dir().Store());
  EXPECT_FALSE(c.Sync(ctx, remote.channel, {WithMode(kDiff)}));
  EXPECT_THAT(Keys(store(), bdb::ObjectsPath()), ElementsAre("user:a", "user:b", "user:c"));
}

TEST_F(SyncTest, ARemoteManifestThatTheLocalRecordsRefuseComesWithTheirDeletion) {
  Remote remote;
  EXPECT_THAT(Sync(remote, {kDiff, kWatermark}), HasCode("E20015"));
  ASSERT_THAT(Sync(remote, {kManifest}), IsOk());
  remote.dir.Object("user", "ann");
  // Records of a type the remote's next manifest removes: the remote deleted its own, the copy still
  // holds them.
  local.Object("user", "ann");
  local.Object("doc", "d1");
  local.Rel("doc", "d1", "viewer", "user", "ann");
  ASSERT_THAT(remote.dir.model().ApplyManifest(Context(), "model:\n  version: 3\ntypes:\n  user: {}\n"), IsOk());
  // Whatever the run's mode, the manifest comes with the copy and the deletions that make it fit.
  for (std::vector<Mode> modes : {std::vector<Mode>{kManifest}, {kManifest, kWatermark}}) {
    SCOPED_TRACE(String(modes.size() == 1 ? modes[0] : modes[0] | modes[1]));
    ASSERT_THAT(Sync(remote, modes), IsOk());
    EXPECT_FALSE(local.dir().Store()->MC()->ObjectExists("doc"));
    EXPECT_THAT(Keys(store(), bdb::ObjectsPath()), ElementsAre("user:ann"));
    EXPECT_THAT(Keys(store(), bdb::RelationsObjPath()), ElementsAre());
    EXPECT_THAT(Keys(store(), bdb::RelationsSubPath()), ElementsAre());
    EXPECT_TRUE(std::filesystem::exists(WatermarkFile()));
    // Again from a copy that refuses the manifest: the local directory is put back.
    ASSERT_THAT(local.model().ApplyManifest(Context(), eds::testing::kManifest), IsOk());
    local.Object("doc", "d1");
    local.Rel("doc", "d1", "viewer", "user", "ann");
  }

  // An unreachable remote fails the run.
  Client c(logger::Logger(), local.dir().Store());
  auto dead = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(2));
  EXPECT_FALSE(c.Sync(ctx, dead, {WithMode(kFull)}));
  cancel();
}

TEST_F(SyncTest, SubscriberThatCannotStartDoesNotHangTheRun) {
  auto exporter = std::make_shared<ScriptedExporter>();
  Remote remote(exporter);
  ASSERT_THAT(Sync(remote, {kManifest}), IsOk());
  for (int i = 0; i < 20000; ++i) {
    api::ExportResponse m;
    m.mutable_object()->set_type("user");
    m.mutable_object()->set_id("u" + std::to_string(i));
    exporter->Add(m);
  }
  // The key-value database closed under a store that still holds it: the run starts, the subscriber's
  // transaction cannot, and the producer, with more records than the queue holds, must not wait on a
  // full queue forever. (A store closed as a whole is refused before the run starts.)
  ASSERT_THAT(local.dir().Store()->DB()->Close(), IsOk());
  Client c(logger::Logger(), local.dir().Store());
  EXPECT_THAT(c.Sync(Context(), remote.channel, {WithMode(kFull)}), HasMessage(HasSubstr("database not open")));
  local.dir().Store()->Close();
  EXPECT_THAT(c.Sync(Context(), remote.channel, {WithMode(kFull)}), HasMessage(HasSubstr("store closed")));
}

}  // namespace
}  // namespace ostrel::eds::datasync
