/*
 * Runs the schema migration against real database files in a temporary directory. A test writes a
 * file of an older, newer or broken version in one transaction, closes it, lets the start-up
 * sequence or the driver itself work on it, then reopens it to look at its version, its buckets
 * and the backups beside it. Byte comparisons show where a file must stay untouched. The required
 * version is 0.0.9 throughout, so 0.0.10 counts as newer.
 */
#include "internal/eds/migrate.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/azm/manifest.h"
#include "internal/eds/ds.h"
#include "internal/eds/testutil.h"

namespace ostrel::eds::migrate {
namespace {

using eds::testing::TempDir;

std::string Json(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

// A path that cannot be opened gives an empty string without failing the test, so the tests assert
// that a backup exists before they read its bytes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class EdsMigrate : public ::testing::Test {
 protected:
  bdb::Config Cfg() { return bdb::Config{db_, {}}; }
  // Writes a database file with fn run in one writable transaction.
  void Make(const std::function<Status(vornkv::Tx&)>& fn) {
    // A failed assertion returns from this helper alone; the calling test goes on. The handle is
    // closed at the end so that the code under test opens the file itself.
    auto db = vornkv::Open(db_, 0600, nullptr);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update(fn));
    ASSERT_TRUE((*db)->Close());
  }
  Status Put(vornkv::Tx& tx, const bdb::Path& p, std::string_view k, std::string_view v) {
    OSTREL_RETURN_IF_ERROR(bdb::CreateBucket(tx, p));
    return bdb::SetKey(tx, p, k, v);
  }
  std::string StoredVersion() {
    auto db = vornkv::Open(db_, 0600, nullptr);
    EXPECT_TRUE(db);
    auto v = common::GetVersion(**db);
    (void)(*db)->Close();
    // An error's text stands in for the version, so a failed comparison shows why none could be
    // read. A file with no version stored reads as 0.0.4.
    return v ? v->String() : v.error().message();
  }
  // The start-up sequence of the local directory.
  Status Start() {
    auto ok = CheckSchemaVersion(Cfg(), logger::Logger(), "0.0.9");
    if (ok) return OkStatus();
    // A newer file or an unreadable version ends the start here, before a migration is tried.
    if (!ok.error().SameAs(ErrUpdateRequired())) return Unexpected(ok.error());
    OSTREL_RETURN_IF_ERROR(Migrate(Cfg(), logger::Logger(), "0.0.9"));
    // The second check proves that the migration brought the file to the required version and did
    // not merely return without error.
    auto again = CheckSchemaVersion(Cfg(), logger::Logger(), "0.0.9");
    if (!again) return Unexpected(again.error());
    return OkStatus();
  }
  bdb::Body Body() {
    bdb::Body b;
    b.set_data(eds::testing::kManifest);
    return b;
  }
  bdb::Metadata Meta() {
    bdb::Metadata m;
    // A fixed etag that is not computed from the body: finding it again after a migration shows
    // that the stored metadata was carried over, not made anew.
    m.set_etag("42");
    m.mutable_updated_at()->set_seconds(1000);
    return m;
  }

  // Has to be declared before db_, whose initializer calls it: members are initialized in
  // declaration order.
  TempDir tmp_;
  std::string db_ = tmp_.File("directory.db");
};

TEST(EdsMigrateNames, VersionsAndBackupNames) {
  // Compared as text, 0.0.10 would sort before 0.0.9, since 1 is less than 9.
  EXPECT_LT(*Version::Parse("0.0.9"), *Version::Parse("0.0.10"));
  EXPECT_EQ(Version::Parse("v1.2.3")->String(), "1.2.3");
  for (const char* bad : {"", "1.2", "1.2.x", "1.2.3.4", "a.b.c"}) EXPECT_FALSE(Version::Parse(bad)) << bad;
  const Version v{0, 0, 7};
  EXPECT_EQ(common::BackupFilename("/var/db/directory.db", v), "/var/db/directory-0.0.7.db");
  EXPECT_EQ(common::BackupFilename("/var/db/dir", v), "/var/db/dir-0.0.7");
  // The dot in the directory name d.b starts no extension; one is looked for in the last path
  // element.
  EXPECT_EQ(common::BackupFilename("/var/d.b/dir", v), "/var/d.b/dir-0.0.7");
}

TEST_F(EdsMigrate, MissingFileIsCreatedCurrentAndNewerFileIsRefused) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(StoredVersion(), "0.0.9");
  EXPECT_EQ(Mode(db_), 0600u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no backup
  {
    auto db = vornkv::Open(db_, 0600, nullptr);
    ASSERT_TRUE((*db)->View([&](vornkv::Tx& tx) -> Status {
      for (const bdb::Path* p : {&bdb::SystemPath(), &bdb::ManifestPath(), &bdb::ObjectsPath(),
                                 &bdb::RelationsObjPath(), &bdb::RelationsSubPath()}) {
        EXPECT_TRUE(*bdb::BucketExists(tx, *p)) << bdb::PathString(*p);
      }
      return OkStatus();
    }));
    (void)(*db)->Close();
  }
  const std::string before = ReadFile(db_);
  ASSERT_TRUE(Start());
  EXPECT_EQ(ReadFile(db_), before);

  Make([&](vornkv::Tx& tx) { return Put(tx, bdb::SystemPath(), "version", "0.0.10"); });
  const std::string newer = ReadFile(db_);
  auto st = Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::UnwrapBrevaneError(st.error())->SameAs(ErrVersionHigher()) ||
              errors::UnwrapBrevaneError(st.error()).value()->Code() == "E20054");
  EXPECT_EQ(st.error().message().substr(st.error().message().size() - 8), ": 0.0.10");
  EXPECT_EQ(ReadFile(db_), newer);

  Make([&](vornkv::Tx& tx) { return Put(tx, bdb::SystemPath(), "version", "garbage"); });
  EXPECT_FALSE(Start());
}

TEST_F(EdsMigrate, FromJsonEncodedFilesToTheCurrentLayout) {
  // A schema 0.0.6 file: manifest, objects and relations in the JSON mapping, keyed the old way.
  Make([&](vornkv::Tx& tx) -> Status {
    OSTREL_RETURN_IF_ERROR(Put(tx, bdb::SystemPath(), "version", "0.0.6"));
    OSTREL_RETURN_IF_ERROR(Put(tx, bdb::ManifestPathV1(), "body", Json(Body())));
    OSTREL_RETURN_IF_ERROR(Put(tx, bdb::ManifestPathV1(), "metadata", Json(Meta())));
    bdb::Object o;
    o.set_type("user");
    o.set_id("ann");
    o.set_display_name("Ann");
    OSTREL_RETURN_IF_ERROR(Put(tx, bdb::ObjectsPath(), "user:ann", Json(o)));
    bdb::Relation r;
    r.set_object_type("doc");
    r.set_object_id("d1");
    r.set_relation("viewer");
    r.set_subject_type("group");
    r.set_subject_id("g1");
    r.set_subject_relation("member");
    // Keys that do not follow from the relation's fields: the new keys can come only from the
    // stored value.
    OSTREL_RETURN_IF_ERROR(Put(tx, bdb::RelationsObjPath(), "old-key-1", Json(r)));
    return Put(tx, bdb::RelationsSubPath(), "old-key-2", Json(r));
  });
  ASSERT_TRUE(Start());
  EXPECT_EQ(StoredVersion(), "0.0.9");
  // Going from 0.0.6 to 0.0.9 takes three steps, and each saves the state it starts from, so the
  // final version has no backup.
  for (const char* v : {"0.0.6", "0.0.7", "0.0.8"}) {
    const std::string b = tmp_.File(std::string("directory-") + v + ".db");
    ASSERT_TRUE(fs::FileExists(b)) << b;
    EXPECT_EQ(Mode(b), 0600u) << b;
  }
  EXPECT_FALSE(fs::FileExists(db_ + ".migrating"));

  eds::directory::Config dc;
  dc.DBPath = db_;
  auto d = eds::directory::Directory::Build(dc, logger::Logger());
  ASSERT_TRUE(d) << d.error().message();
  auto store = (*d)->Store();
  // The old file held a body and metadata but no model, so this relation is known through a model
  // derived from the body.
  EXPECT_TRUE(store->MC()->RelationExists("doc", "viewer"));
  ASSERT_TRUE(store->View([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto m, ds::Manifest::Get(Context(), tx));
    EXPECT_EQ(m.body.data(), eds::testing::kManifest);
    EXPECT_EQ(m.metadata.etag(), "42");
    OSTREL_ASSIGN_OR_RETURN(auto o, bdb::Get<bdb::Object>(Context(), tx, bdb::ObjectsPath(), "user:ann"));
    EXPECT_EQ(o.display_name(), "Ann");
    // Keyed anew under both keys, the subject relation last in each.
    EXPECT_TRUE(bdb::GetKey(tx, bdb::RelationsObjPath(), "doc:d1|viewer|group:g1|member"));
    EXPECT_TRUE(bdb::GetKey(tx, bdb::RelationsSubPath(), "group:g1|viewer|doc:d1|member"));
    EXPECT_FALSE(bdb::GetKey(tx, bdb::RelationsObjPath(), "old-key-1"));
    EXPECT_FALSE(*bdb::BucketExists(tx, bdb::ManifestPathV1()));
    return OkStatus();
  }));
  (*d)->Close();
}

TEST_F(EdsMigrate, FailedStepLeavesTheFileAndKeepsEarlierBackups) {
  // A schema 0.0.8 file whose old manifest lacks its model: the step to 0.0.9 fails.
  Make([&](vornkv::Tx& tx) -> Status {
    OSTREL_RETURN_IF_ERROR(Put(tx, bdb::SystemPath(), "version", "0.0.8"));
    OSTREL_RETURN_IF_ERROR(Put(tx, bdb::ManifestPathV1(), "body", Body().SerializeAsString()));
    OSTREL_RETURN_IF_ERROR(Put(tx, bdb::ManifestPathV1(), "metadata", Meta().SerializeAsString()));
    OSTREL_RETURN_IF_ERROR(bdb::CreateBucket(tx, bdb::ObjectsPath()));
    OSTREL_RETURN_IF_ERROR(bdb::CreateBucket(tx, bdb::RelationsObjPath()));
    OSTREL_RETURN_IF_ERROR(bdb::CreateBucket(tx, bdb::RelationsSubPath()));
    return OkStatus();
  });
  const std::string original = ReadFile(db_);
  auto st = Migrate(Cfg(), logger::Logger(), "0.0.9");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("model not found"), std::string::npos) << st.error().message();
  EXPECT_EQ(ReadFile(db_), original);
  EXPECT_EQ(StoredVersion(), "0.0.8");
  // The backup is taken before the step runs, so it exists although the step failed.
  const std::string first = tmp_.File("directory-0.0.8.db");
  ASSERT_TRUE(fs::FileExists(first));
  const std::string firstBytes = ReadFile(first);

  // A second attempt keeps the first backup and writes its own beside it.
  ASSERT_FALSE(Migrate(Cfg(), logger::Logger(), "0.0.9"));
  EXPECT_EQ(ReadFile(first), firstBytes);
  EXPECT_TRUE(fs::FileExists(tmp_.File("directory-0.0.8-1.db")));
  EXPECT_EQ(Mode(tmp_.File("directory-0.0.8-1.db")), 0600u);

  // With the model in place the same file migrates; its manifest moves to the current bucket.
  Make([&](vornkv::Tx& tx) {
    // The model is kept as JSON text, while the body and metadata beside it are binary protobuf.
    // Nothing else is added, so the missing model alone caused the failures above.
    return bdb::SetKey(tx, bdb::ManifestPathV1(), "model", azm::Load(eds::testing::kManifest).model->JSON());
  });
  ASSERT_TRUE(Start());
  EXPECT_EQ(StoredVersion(), "0.0.9");
  // Third attempt, third backup: the plain name and the one ending in -1 are taken, so this one
  // gets -2.
  EXPECT_TRUE(fs::FileExists(tmp_.File("directory-0.0.8-2.db")));
}

TEST_F(EdsMigrate, StepWithoutEntryStops) {
  // The step after 0.0.2 would produce 0.0.3, but the step table begins at 0.0.4. The driver stops
  // there instead of skipping ahead, and the stored version stays as it was.
  Make([&](vornkv::Tx& tx) { return Put(tx, bdb::SystemPath(), "version", "0.0.2"); });
  auto st = Migrate(Cfg(), logger::Logger(), "0.0.9");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file does not exist");
  EXPECT_EQ(StoredVersion(), "0.0.2");
}

}  // namespace
}  // namespace ostrel::eds::migrate
