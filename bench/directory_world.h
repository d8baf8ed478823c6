// Set-up shared by the directory benchmarks: a local directory in a fresh folder with a manifest
// applied, and relations stored through its writer. Both abort on failure, as a benchmark's set-up may.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/eds/directory.h"
#include "logger/logger.h"

namespace ostrel::bench {

// A directory whose database lies in `dir`, which is emptied first, with `manifest` applied.
inline std::shared_ptr<eds::directory::Directory> NewDirectory(const std::filesystem::path& dir, const char* manifest) {
  std::filesystem::remove_all(dir);
  eds::directory::Config cfg;
  cfg.DBPath = (dir / "directory.db").string();
  auto built = eds::directory::Directory::Build(cfg, logger::Logger());
  if (!built || !(*built)->Model3()->ApplyManifest(Context(), manifest)) std::abort();
  return *built;
}

inline void SetRelation(eds::directory::Directory& d, const std::string& ot, const std::string& oid,
                        const std::string& rel, const std::string& st, const std::string& sid,
                        const std::string& srel) {
  directory::SetRelationRequest req;
  auto* r = req.mutable_relation();
  r->set_object_type(ot);
  r->set_object_id(oid);
  r->set_relation(rel);
  r->set_subject_type(st);
  r->set_subject_id(sid);
  r->set_subject_relation(srel);
  directory::SetRelationResponse resp;
  if (!d.Writer3()->SetRelation(Context(), req, &resp)) std::abort();
}

}  // namespace ostrel::bench
