/*
 * Exercises the store through a real database file in a temporary directory. The fixture opens a
 * fresh store for each test, and the tests then write in one transaction and read back in another,
 * so what they check has been committed. They cover the bucket and key operations, loading the
 * model, opening and closing the file, paging, prefix scans and the decoder for relation
 * identifiers. Buckets have to be created before a key is set, as SetKey reports a missing path
 * instead of creating it.
 */
#include "internal/eds/bdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/eds/testutil.h"

namespace ostrel::eds::bdb {
namespace {

using eds::testing::TempDir;

class EdsStore : public ::testing::Test {
 protected:
  // The directory "d" is not there yet, so Open has to create it as well as the file. The timeout
  // of zero makes Open wait for the file lock without limit.
  void SetUp() override {
    auto s = VornDB::New(Config{tmp_.File("d/dir.db"), {}}, logger::Logger());
    ASSERT_TRUE(s);
    store_ = *s;
    ASSERT_TRUE(store_->Open());
  }
  Status Write(const vornkv::DB::TxFunc& fn) { return store_->Update(fn); }
  Status Read(const vornkv::DB::TxFunc& fn) { return store_->View(fn); }
  // n objects "t:000" ... in "objects" plus one of another type.
  void Fill(int n) {
    ASSERT_TRUE(Write([&](vornkv::Tx& tx) -> Status {
      OSTREL_RETURN_IF_ERROR(CreateBucket(tx, ObjectsPath()));
      for (int i = 0; i < n; ++i) {
        Object o;
        o.set_type("t");
        // Zero padding makes key order equal to number order: "t:099" sorts before "t:100", while
        // an unpadded "t:99" would sort after it. This holds for n up to 1000.
        o.set_id(Format("%03d", i));
        OSTREL_RETURN_IF_ERROR(Set(Context(), tx, ObjectsPath(), "t:" + o.id(), o));
      }
      Object other;
      // "u:x" sorts behind every "t:" key, so a scan filtered by "t:" has to stop at an entry that
      // exists, not just at the end of the bucket.
      other.set_type("u");
      other.set_id("x");
      return Set(Context(), tx, ObjectsPath(), "u:x", other);
    }));
  }
  struct Page {
    std::vector<std::string> ids;
    std::string next;
  };
  // Reads one page in its own transaction and copies the keys and the token out. Next fills the
  // page and returns false even on success, hence the EXPECT_FALSE; a second call would replace
  // the page with the following entries.
  Page ReadPage(std::vector<ScanOption> opts) {
    Page p;
    EXPECT_TRUE(Read([&](vornkv::Tx& tx) -> Status {
      OSTREL_ASSIGN_OR_RETURN(auto it, PageIterator<Object>::New(Context(), tx, ObjectsPath(), opts));
      EXPECT_FALSE(it->Next());
      for (const auto& o : it->Value()) p.ids.push_back(o.type() + ":" + o.id());
      p.next = it->NextToken();
      return OkStatus();
    }));
    return p;
  }

  // Declared before store_, so it is destroyed after it: the fixture lets go of the store before
  // the directory object goes.
  TempDir tmp_;
  std::shared_ptr<VornDB> store_;
};

TEST_F(EdsStore, PathOperationsOnMissingAndEmptyPaths) {
  ASSERT_TRUE(Write([&](vornkv::Tx& tx) -> Status {
    // An empty path is an error for SetBucket but not for CreateBucket, which answers a null
    // bucket. Callers of CreateBucket must therefore check the pointer before using it.
    auto b = SetBucket(tx, {});
    EXPECT_TRUE(!b && b.error().SameAs(ErrPathNotFound()));
    auto created = CreateBucket(tx, {});
    EXPECT_TRUE(created && *created == nullptr);
    auto put = SetKey(tx, {}, "k", "v");
    EXPECT_TRUE(!put && put.error().SameAs(ErrPathNotFound()));
    // Deleting succeeds whether the last bucket or one of its parents is missing, so callers need
    // no check beforehand.
    EXPECT_TRUE(DeleteBucket(tx, {"nope"}));
    EXPECT_TRUE(DeleteBucket(tx, {"nope", "deeper"}));
    auto exists = BucketExists(tx, ManifestPath());
    EXPECT_TRUE(exists && !*exists);
    // Creating the three-level path creates "_manifest" and "default" on the way, which is why the
    // shorter ManifestPath exists afterwards.
    OSTREL_RETURN_IF_ERROR(CreateBucket(tx, ManifestPathV1()));
    exists = BucketExists(tx, ManifestPath());
    EXPECT_TRUE(exists && *exists);
    // "0.0.1" names a bucket inside "default": no value.
    auto v = GetKey(tx, ManifestPath(), "0.0.1");
    EXPECT_TRUE(!v && v.error().SameAs(ErrKeyNotFound()));
    // "objects" was not created in this transaction, so the error names the path and not the key.
    // IsNotFound holds for it too, as it goes by the status code.
    auto missing = GetKey(tx, ObjectsPath(), "k");
    EXPECT_TRUE(!missing && missing.error().SameAs(ErrPathNotFound()));
    EXPECT_TRUE(IsNotFound(missing.error()));
    OSTREL_RETURN_IF_ERROR(SetKey(tx, ManifestPath(), "k", "v"));
    EXPECT_EQ(*GetKey(tx, ManifestPath(), "k"), "v");
    OSTREL_RETURN_IF_ERROR(DeleteBucket(tx, ManifestPathV1()));
    EXPECT_FALSE(*BucketExists(tx, ManifestPathV1()));
    return OkStatus();
  }));
}

TEST_F(EdsStore, LoadModel) {
  // A new store keeps the empty model.
  ASSERT_TRUE(store_->LoadModel());
  EXPECT_TRUE(store_->MC()->Current()->objects.empty());
  // A damaged stored model fails the load.
  ASSERT_TRUE(Write([&](vornkv::Tx& tx) -> Status {
    // Without the bucket SetKey would fail with a path error, and the test would never reach the
    // damaged model.
    OSTREL_RETURN_IF_ERROR(CreateBucket(tx, ManifestPath()));
    return SetKey(tx, ManifestPath(), kModelKey, "{not json");
  }));
  EXPECT_FALSE(store_->LoadModel());
}

TEST_F(EdsStore, OpenCreatesPrivateDirectoryAndFileAndCloseIsIdempotent) {
  // SetUp has already opened the store, so both modes are the ones Open left. The mask 0777
  // removes the file type bits that st_mode also carries.
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.File("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp_.File("d/dir.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  store_->Close();
  store_->Close();
  EXPECT_EQ(store_->DB(), nullptr);
  // With no database open, View returns an error without running the function.
  EXPECT_FALSE(store_->View([](vornkv::Tx&) { return OkStatus(); }));

  // New accepts an empty configuration; the missing path is reported by Open only.
  auto empty = VornDB::New(Config{}, logger::Logger());
  auto opened = (*empty)->Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "store path not set");
  EXPECT_TRUE(fs::DirExists(tmp_.path().string()));
  // The two checks tell files from directories: an existing path of the other kind counts as
  // absent.
  EXPECT_FALSE(fs::FileExists(tmp_.path().string()));
  EXPECT_TRUE(fs::FileExists(tmp_.File("d/dir.db")));
  EXPECT_FALSE(fs::DirExists(tmp_.File("d/dir.db")));
}

TEST_F(EdsStore, OpenFailsWhileAnotherHandleHoldsTheFile) {
  // store_ holds the file for the whole test, so this handle needs a limit: with a timeout of zero
  // Open would never return.
  auto other = VornDB::New(Config{tmp_.File("d/dir.db"), std::chrono::milliseconds(200)}, logger::Logger());
  auto st = (*other)->Open();
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so this is a prefix test; the cause after the
  // colon is checked by identity below.
  EXPECT_EQ(st.error().message().rfind("failed to open directory '" + tmp_.File("d/dir.db") + "': ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(Is(st.error(), vornkv::ErrTimeout()));
}

TEST_F(EdsStore, PagesFollowKeyOrderAndTokens) {
  // Gives "t:000" to "t:100" and "u:x", 102 entries: one "t:" entry more than the default page
  // size of 100.
  Fill(101);
  struct Case {
    const char* name;
    std::vector<ScanOption> opts;
    size_t count;
    std::string first, next;
  };
  // The token is the key of the entry after the page, and is empty when none follows inside the
  // filter. In "exactly the rest" the page runs from "t:001" to "t:100"; the next key, "u:x", lies
  // outside "t:", so no token is given although the page is full. A token outside the filter
  // yields an empty page, not an error.
  const std::vector<Case> cases = {
      {"defaults", {}, 100, "t:000", "t:100"},
      {"type filter", {WithKeyFilter("t:")}, 100, "t:000", "t:100"},
      {"second page", {WithKeyFilter("t:"), WithPageToken("t:100")}, 1, "t:100", ""},
      {"exactly the rest", {WithKeyFilter("t:"), WithPageToken("t:001")}, 100, "t:001", ""},
      {"no limit", {WithKeyFilter("t:"), WithPageSize(0)}, 101, "t:000", ""},
      {"negative size", {WithKeyFilter("t:"), WithPageSize(-1)}, 101, "t:000", ""},
      {"other type", {WithKeyFilter("u:")}, 1, "u:x", ""},
      {"token outside the filter", {WithKeyFilter("t:"), WithPageToken("u:x")}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = ReadPage(c.opts);
    EXPECT_EQ(p.ids.size(), c.count);
    if (!p.ids.empty()) {
      EXPECT_EQ(p.ids.front(), c.first);
    }
    EXPECT_EQ(p.next, c.next);
  }
  // A token whose key was deleted since: the page starts at the next key.
  ASSERT_TRUE(Write([&](vornkv::Tx& tx) { return DeleteKey(tx, ObjectsPath(), "t:050"); }));
  // The token is a position to seek to and need not exist: from "t:050" the scan lands on "t:051",
  // takes two entries and reports "t:053" as next.
  Page p = ReadPage({WithKeyFilter("t:"), WithPageToken("t:050"), WithPageSize(2)});
  EXPECT_EQ(p.ids, (std::vector<std::string>{"t:051", "t:052"}));
  EXPECT_EQ(p.next, "t:053");
}

TEST_F(EdsStore, ScansReportMissingBucketsAndUndecodableValues) {
  ASSERT_TRUE(Read([&](vornkv::Tx& tx) -> Status {
    auto it = RawScanIterator::New(Context(), tx, RelationsObjPath(), {});
    EXPECT_FALSE(it);
    // PathString supplies one pair of brackets and the wrapping text the other. Because the coded
    // error is wrapped, it has to be unwrapped before it is compared.
    EXPECT_EQ(it.error().message(), "path [[relations_obj]]: E20050 path not found");
    auto coded = errors::UnwrapBrevaneError(it.error());
    EXPECT_TRUE(coded && coded->SameAs(ErrPathNotFound()));
    // This tests the Result itself: a missing bucket is an error, not the answer "no such prefix".
    EXPECT_FALSE(KeyPrefixExists(Context(), tx, RelationsObjPath(), "a"));
    return OkStatus();
  }));
  ASSERT_TRUE(Write([&](vornkv::Tx& tx) -> Status {
    OSTREL_RETURN_IF_ERROR(CreateBucket(tx, ObjectsPath()));
    OSTREL_RETURN_IF_ERROR(SetKey(tx, ObjectsPath(), "t:1", "\xff\xff\xff"));
    // Deleting before the first step does nothing.
    OSTREL_ASSIGN_OR_RETURN(auto it, ScanIterator<Object>::New(Context(), tx, ObjectsPath()));
    // The next transaction depends on this: its decoding error can only come if "t:1" is still
    // stored.
    EXPECT_TRUE(it->Delete());
    return OkStatus();
  }));
  // A page with a value that does not decode fails instead of answering a blank object.
  ASSERT_TRUE(Read([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto it, PageIterator<Object>::New(Context(), tx, ObjectsPath()));
    // The return value says nothing about failure, so Err has to be read to tell a broken page
    // from an empty one.
    it->Next();
    EXPECT_TRUE(it->Err().has_value());
    EXPECT_TRUE(it->Value().empty());
    return OkStatus();
  }));
}

TEST_F(EdsStore, PrefixTestsAndFilteredRelationScans) {
  auto rel = [](const std::string& sid) {
    Relation r;
    r.set_object_type("doc");
    r.set_object_id("d1");
    r.set_relation("viewer");
    r.set_subject_type("user");
    r.set_subject_id(sid);
    return r;
  };
  ASSERT_TRUE(Write([&](vornkv::Tx& tx) -> Status {
    OSTREL_RETURN_IF_ERROR(CreateBucket(tx, RelationsObjPath()));
    // "bob" is a prefix of "bobby", and the subject id ends the key, so a filter ending in "bob"
    // matches both.
    for (const char* sid : {"ann", "bob", "bobby"}) {
      OSTREL_RETURN_IF_ERROR(
          Set(Context(), tx, RelationsObjPath(), std::string("doc:d1|viewer|user:") + sid, rel(sid)));
    }
    return OkStatus();
  }));
  // Declared ahead of the list that takes its messages from it, so that it outlives them.
  azm::mempool::RelationsPool pool;
  ASSERT_TRUE(Read([&](vornkv::Tx& tx) -> Status {
    EXPECT_TRUE(*KeyPrefixExists(Context(), tx, RelationsObjPath(), "doc:d1|viewer|user:bo"));
    EXPECT_FALSE(*KeyPrefixExists(Context(), tx, RelationsObjPath(), "doc:d1|viewer|user:bobbyx"));
    EXPECT_FALSE(*KeyPrefixExists(Context(), tx, RelationsObjPath(), "zzz"));
    auto all = Scan(Context(), tx, RelationsObjPath(), "doc:d1|viewer|user:bob");
    EXPECT_EQ(all->size(), 2u);

    azm::mempool::SliceGuard list(pool);
    // A null value filter accepts every relation under the key filter.
    OSTREL_RETURN_IF_ERROR(ScanWithFilter(Context(), tx, RelationsObjPath(), "doc:d1|", nullptr, pool, list.get()));
    EXPECT_EQ((*list).size(), 3u);
    EXPECT_EQ((*list)[1]->subject_id(), "bob");
    EXPECT_EQ((*list)[1]->object_type(), "doc");
    // Scans append to the list and do not clear it, so the sizes add up: 3, then 3 + 0, then 3 + 1
    // = 4.
    OSTREL_RETURN_IF_ERROR(ScanWithFilter(
        Context(), tx, RelationsObjPath(), "doc:d1|", [](const RelationIdentifier&) { return false; }, pool,
        list.get()));
    EXPECT_EQ((*list).size(), 3u);
    OSTREL_RETURN_IF_ERROR(ScanWithFilter(
        Context(), tx, RelationsObjPath(), "doc:d1|",
        [](const RelationIdentifier& r) { return r.subject_id() == "bobby"; }, pool, list.get()));
    EXPECT_EQ((*list).size(), 4u);
    return OkStatus();
  }));
}

TEST(EdsDecodeRelationIdentifier, ReadsTheSixFieldsAndRefusesDamage) {
  Relation r;
  r.set_object_type("doc");
  r.set_object_id("d1");
  r.set_relation("viewer");
  r.set_subject_type("group");
  r.set_subject_id("g1");
  r.set_subject_relation("member");
  // The time and the etag do not belong to the identifier; the decoder has to step over them.
  r.mutable_created_at()->set_seconds(12345);
  r.set_etag("99");
  const std::string bytes = r.SerializeAsString();
  RelationIdentifier id;
  ASSERT_TRUE(DecodeRelationIdentifier(bytes, &id));
  EXPECT_EQ(id.object_type(), "doc");
  EXPECT_EQ(id.subject_relation(), "member");
  EXPECT_EQ(id.subject_id(), "g1");
  // Each cut ends inside a field, and decoding must fail instead of returning the fields read so
  // far. One byte, for example, leaves a field's tag without its value.
  for (size_t cut : {size_t{1}, size_t{3}, bytes.size() - 1}) {
    RelationIdentifier part;
    EXPECT_FALSE(DecodeRelationIdentifier(bytes.substr(0, cut), &part)) << cut;
  }
  RelationIdentifier wrong;
  EXPECT_FALSE(DecodeRelationIdentifier(std::string("\x08\x01", 2), &wrong));  // field 1 as a number
}

}  // namespace
}  // namespace ostrel::eds::bdb
