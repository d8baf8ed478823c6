/*
 * Gives a test its own directory database in a fresh temporary folder, and ways to fill it. The
 * fixture builds the directory, applies a manifest if given one, and closes it on destruction.
 * Records go in one at a time through the writer service, or as a batch of relations written
 * straight to the store. Failures are reported to gtest from inside the helpers, so the calling
 * test runs on after them.
 */
#include "internal/eds/testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "internal/azm/safe.h"
#include "internal/eds/bdb.h"
#include "internal/eds/ds.h"

namespace ostrel::eds::testing {

// The etag is computed from this text, so even a change of spacing alters it. can_view recurses
// through parent: a viewer of d0 can view d1 when d0 is d1's parent.
const char* const kManifest = R"(
model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | group#member
  doc:
    relations:
      viewer: user | user:* | group#member
      owner: user
      parent: doc
    permissions:
      can_view: viewer | owner | parent->can_view
      can_edit: owner
)";

TempDir::TempDir() {
  // The counter separates folders within a process and the pid separates processes running at
  // once, as in eds-test-4242-0 and eds-test-4242-1.
  static std::atomic<int> n{0};
  path_ = std::filesystem::temp_directory_path() /
          ("eds-test-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1)));
  // A finished process with the same pid may have left a folder of this name.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal; an exception leaving a
  // destructor would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

DirectoryFixture::DirectoryFixture(const char* manifest) : db_path_(tmp_.File("db/directory.db")) {
  eds::directory::Config cfg;
  cfg.DBPath = db_path_;
  auto d = eds::directory::Directory::Build(cfg, logger::Logger());
  if (!d) {
    // dir_ stays null after this, which the destructor checks for.
    ADD_FAILURE() << d.error().message();
    return;
  }
  dir_ = std::move(*d);
  if (manifest != nullptr) {
    auto st = dir_->Model3()->ApplyManifest(Context(), manifest);
    if (!st) ADD_FAILURE() << st.error().message();
  }
}

DirectoryFixture::~DirectoryFixture() {
  // Runs before the members are destroyed, so the database is closed before tmp_ removes its
  // folder.
  if (dir_) dir_->Close();
}

void DirectoryFixture::Object(const std::string& type, const std::string& id, const std::string& display) {
  ostrel::directory::SetObjectRequest req;
  req.mutable_object()->set_type(type);
  req.mutable_object()->set_id(id);
  if (!display.empty()) {
    (*req.mutable_object()->mutable_properties()->mutable_fields())["display_name"].set_string_value(display);
  }
  ostrel::directory::SetObjectResponse resp;
  auto st = writer().SetObject(Context(), req, &resp);
  ASSERT_TRUE(st) << st.error().message();
}

void DirectoryFixture::Rel(const std::string& ot, const std::string& oid, const std::string& rel, const std::string& st,
                           const std::string& sid, const std::string& srel) {
  ostrel::directory::SetRelationRequest req;
  auto* r = req.mutable_relation();
  r->set_object_type(ot);
  r->set_object_id(oid);
  r->set_relation(rel);
  r->set_subject_type(st);
  r->set_subject_id(sid);
  r->set_subject_relation(srel);
  ostrel::directory::SetRelationResponse resp;
  auto s = writer().SetRelation(Context(), req, &resp);
  ASSERT_TRUE(s) << s.error().message();
}

// Each row holds object type, id and relation, then subject type, id and relation, the last empty
// for a direct subject. All rows share one transaction, and the first error ends it.
void DirectoryFixture::Rels(const std::vector<std::array<std::string, 6>>& rels) {
  auto st = dir_->Store()->Update([&](vornkv::Tx& tx) -> Status {
    for (const auto& f : rels) {
      ds::Relation rel;
      rel.set_object_type(f[0]);
      rel.set_object_id(f[1]);
      rel.set_relation(f[2]);
      rel.set_subject_type(f[3]);
      rel.set_subject_id(f[4]);
      rel.set_subject_relation(f[5]);
      const auto key = ds::RelationKey::FromRelation(&rel);
      // Set before both writes, so the two stored copies carry the same etag.
      rel.set_etag(azm::safe::RelationHash(key.id()));
      OSTREL_RETURN_IF_ERROR(bdb::Set(Context(), tx, bdb::RelationsObjPath(), key.ObjKey(), rel));
      OSTREL_RETURN_IF_ERROR(bdb::Set(Context(), tx, bdb::RelationsSubPath(), key.SubKey(), rel));
    }
    return OkStatus();
  });
  ASSERT_TRUE(st) << st.error().message();
}

Context WithMetadata(RecordingCall* call, std::vector<std::pair<std::string, std::string>> md) {
  auto info = std::make_shared<rpc::CallInfo>();
  for (auto& [k, v] : md) info->metadata.emplace(k, v);
  info->call = call;
  // The recording call and the returned context share one CallInfo; call may be null.
  if (call != nullptr) call->info_ = info;
  return rpc::WithCallInfo(Context(), info);
}

}  // namespace ostrel::eds::testing
