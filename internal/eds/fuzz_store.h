#pragma once
// The directory store of the fuzz targets: a database in a folder of its own with the directory's
// buckets and a model that uses every kind of definition.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <string>

#include "internal/azm/manifest.h"
#include "internal/eds/bdb.h"

namespace ostrel::eds::fuzzing {

inline constexpr const char* kManifest = R"(
model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | group#member | user:*
  folder:
    relations:
      parent: folder
      owner: user | group#member
    permissions:
      can_read: owner | parent->can_read
  doc:
    relations:
      parent: folder
      owner: user
      viewer: user | group#member | user:*
      banned: user
    permissions:
      can_view: viewer | owner | parent->can_read
      can_edit: owner & viewer
      can_see: can_view - banned
)";

// The store's folder, removed when the fuzz run ends.
struct Folder {
  std::filesystem::path path;
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Aborts when anything fails: a fuzz target without its store tests nothing. Commits are not synced:
// durability is not what the targets test, and waiting for the disk took most of each input's time.
inline std::shared_ptr<bdb::VornDB> OpenStore(const std::string& name) {
  static Folder folder{std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))};
  const auto& dir = folder.path;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  bdb::RegisterErrors();
  auto store = bdb::VornDB::New(bdb::Config{(dir / "eds.db").string(), {}}, logger::Logger());
  if (!store || !(*store)->Open()) std::abort();
  (*store)->DB()->NoSync = true;
  (*store)->DB()->NoGrowSync = true;
  auto made = (*store)->Update([](vornkv::Tx& tx) -> Status {
    for (const auto* p : {&bdb::SystemPath(), &bdb::ManifestPath(), &bdb::ObjectsPath(), &bdb::RelationsObjPath(),
                          &bdb::RelationsSubPath()}) {
      OSTREL_RETURN_IF_ERROR(bdb::CreateBucket(tx, *p));
    }
    return OkStatus();
  });
  auto m = azm::Load(kManifest);
  if (!made || m.error || !(*store)->MC()->UpdateModel(std::make_shared<const azm::Model>(std::move(*m.model)))) {
    std::abort();
  }
  return *store;
}

}  // namespace ostrel::eds::fuzzing
