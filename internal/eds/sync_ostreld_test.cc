// Synchronisation from a second ostreld process on loopback: its manifest and data arrive through
// its Model and Exporter services, and DIFF follows a deletion there.

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <netinet/in.h>

#include "brevane/directory/importer/v3/importer.grpc.pb.h"
#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "internal/core/testing.h"
#include "internal/core/testing_os.h"
#include "internal/eds/sync.h"
#include "internal/eds/testutil.h"

namespace ostrel::eds::datasync {
namespace {

using ::testing::ElementsAre;
namespace im = brevane::directory::importer::v3;
namespace mo = brevane::directory::model::v3;

// One ostreld serving model, exporter and importer on a loopback port, stopped by its process id.
class RemoteServer {
 public:
  // Writes a config into the folder, starts the server on it and waits up to 30 seconds for a
  // connection. gtest's fatal assertions cannot be used in a constructor, so a failed start is
  // only recorded and the test body still runs.
  explicit RemoteServer(const std::string& folder) {
    port_ = testutil::ReservePort();
    // Reader, model, importer and exporter share this address, so the single channel_ reaches them
    // all; the gateway gets a port of its own.
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    const std::string gw = "127.0.0.1:" + std::to_string(testutil::ReservePort());
    const std::string cfg = folder + "/ostrel.yaml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server is started on it.
    std::ofstream(cfg) << "version: 2\nlogging:\n  prod: true\n  log_level: error\ndirectory:\n  db_path: " << folder
                       << "/remote.db\nremote_directory:\n  address: \"" << addr
                       << "\"\n  no_tls: true\napi:\n  services:\n"
                       << "    reader:\n      grpc:\n        listen_address: \"" << addr << "\"\n"
                       << "      gateway:\n        listen_address: \"" << gw << "\"\n        http: true\n"
                       << "    model:\n      grpc:\n        listen_address: \"" << addr << "\"\n"
                       << "    importer:\n      grpc:\n        listen_address: \"" << addr << "\"\n"
                       << "    exporter:\n      grpc:\n        listen_address: \"" << addr << "\"\n";
    pid_ = testutil::SpawnWithOutput({OSTRELD_BINARY, "run", "-c", cfg}, "/dev/null");
    EXPECT_GT(pid_, 0);
    channel_ = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
    // The new process needs time to open its port, and by default a gRPC call fails rather than
    // waits when the connection is refused.
    EXPECT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  }
  ~RemoteServer() {
    // kill() with -1, the value pid_ has before a start, would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testutil::WaitChild(pid_, std::chrono::seconds(120));
    }
  }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  // Sends the whole text as one message of a client stream; the server's verdict comes only with
  // Finish(). A failed ASSERT leaves this helper, not the test that called it.
  void SetManifest(const std::string& text) {
    grpc::ClientContext ctx;
    mo::SetManifestResponse resp;
    auto w = mo::Model::NewStub(channel_)->SetManifest(&ctx, &resp);
    mo::SetManifestRequest req;
    req.mutable_body()->set_data(text);
    ASSERT_TRUE(w->Write(req));
    ASSERT_TRUE(w->WritesDone());
    ASSERT_TRUE(w->Finish().ok());
  }
  // Writes the whole batch before reading any response, which suits the few records used here. The
  // responses are read to the end before Finish(), and one that carries a status fails the helper.
  void Import(const std::vector<im::ImportRequest>& reqs) {
    grpc::ClientContext ctx;
    auto s = im::Importer::NewStub(channel_)->Import(&ctx);
    for (const auto& r : reqs) ASSERT_TRUE(s->Write(r));
    ASSERT_TRUE(s->WritesDone());
    im::ImportResponse resp;
    while (s->Read(&resp)) ASSERT_FALSE(resp.has_status()) << resp.ShortDebugString();
    ASSERT_TRUE(s->Finish().ok());
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
};

// The test passes op 1 to add a record and 3 to remove one.
im::ImportRequest Obj(int op, const std::string& t, const std::string& id) {
  im::ImportRequest r;
  r.set_op_code(static_cast<im::Opcode>(op));
  r.mutable_object()->set_type(t);
  r.mutable_object()->set_id(id);
  return r;
}
im::ImportRequest Rel(int op, const std::string& ot, const std::string& oid, const std::string& rel,
                      const std::string& st, const std::string& sid) {
  im::ImportRequest r;
  r.set_op_code(static_cast<im::Opcode>(op));
  auto* x = r.mutable_relation();
  x->set_object_type(ot);
  x->set_object_id(oid);
  x->set_relation(rel);
  x->set_subject_type(st);
  x->set_subject_id(sid);
  return r;
}

// Lists the keys under a path in scan order. It serves the relation paths too, although the
// iterator is typed for objects, because only the key of each entry is used.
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

TEST(SyncFromOstreld, ManifestFullAndDiff) {
  eds::testing::TempDir tmp;
  // Declared after tmp, so the server is stopped before its database folder is removed.
  RemoteServer remote(tmp.path().string());
  // Goes before the import because it declares the types and relations that the records use.
  remote.SetManifest(eds::testing::kManifest);
  remote.Import({Obj(1, "user", "ann"), Obj(1, "user", "bob"), Obj(1, "doc", "d1"),
                 Rel(1, "doc", "d1", "viewer", "user", "ann"), Rel(1, "doc", "d1", "owner", "user", "bob")});

  // Starts without a manifest, so the model the assertions below rely on can only come from the
  // remote.
  eds::testing::DirectoryFixture local(nullptr);
  Client client(logger::Logger(), local.dir().Store());
  ASSERT_THAT(client.Sync(Context(), remote.channel(), {WithMode(kManifest), WithMode(kFull)}), IsOk());
  auto& store = *local.dir().Store();
  EXPECT_TRUE(store.MC()->ObjectExists("doc"));
  EXPECT_THAT(Keys(store, bdb::ObjectsPath()), ElementsAre("doc:d1", "user:ann", "user:bob"));
  // Keys come back sorted, not in import order: owner precedes viewer although ann's viewer
  // relation was sent first.
  EXPECT_THAT(Keys(store, bdb::RelationsObjPath()), ElementsAre("doc:d1|owner|user:bob", "doc:d1|viewer|user:ann"));
  // Checks run on the copy.
  ::ostrel::directory::CheckRequest check;
  check.set_object_type("doc");
  check.set_object_id("d1");
  // The manifest defines can_edit as owner, which bob is, so a true answer needs both the copied
  // model and the copied relation.
  check.set_relation("can_edit");
  check.set_subject_type("user");
  check.set_subject_id("bob");
  ::ostrel::directory::CheckResponse resp;
  ASSERT_THAT(local.reader().Check(Context(), check, &resp), IsOk());
  EXPECT_TRUE(resp.check());

  // The remote drops a user and a relation; DIFF follows.
  remote.Import({Obj(3, "user", "bob")});
  // The import named only the user bob, yet his owner relation must vanish as well: DIFF deletes
  // the local records that the remote did not send.
  ASSERT_THAT(client.Sync(Context(), remote.channel(), {WithMode(kManifest), WithMode(kDiff)}), IsOk());
  EXPECT_THAT(Keys(store, bdb::ObjectsPath()), ElementsAre("doc:d1", "user:ann"));
  EXPECT_THAT(Keys(store, bdb::RelationsObjPath()), ElementsAre("doc:d1|viewer|user:ann"));
  // Each relation is also stored under a key that starts with its subject, and the deletion has to
  // reach both.
  EXPECT_THAT(Keys(store, bdb::RelationsSubPath()), ElementsAre("user:ann|viewer|doc:d1"));
  // Two objects and one relation remain. The full copy had 3 + 2 = 5 records, so 3 shows that the
  // DIFF run stored a new count.
  EXPECT_EQ(GetWatermark(SyncFilename(local.db_path())).count, 3u);
}

}  // namespace
}  // namespace ostrel::eds::datasync
