#pragma once
// The directory's reader, writer and model services over the store.

#include <memory>

#include "brevane/directory/model/v3/model_server.h"
#include "brevane/directory/reader/v3/reader_server.h"
#include "brevane/directory/writer/v3/writer_server.h"
#include "internal/eds/bdb.h"
#include "logger/logger.h"

namespace ostrel::eds::v3 {

class Reader final : public directory::ReaderServer {
 public:
  Reader(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store) : logger_(log), store_(std::move(store)) {}
  Status GetObject(const Context& ctx, const directory::GetObjectRequest& req,
                   directory::GetObjectResponse* resp) override;
  Status GetObjectMany(const Context& ctx, const directory::GetObjectManyRequest& req,
                       directory::GetObjectManyResponse* resp) override;
  Status GetObjects(const Context& ctx, const directory::GetObjectsRequest& req,
                    directory::GetObjectsResponse* resp) override;
  Status GetRelation(const Context& ctx, const directory::GetRelationRequest& req,
                     directory::GetRelationResponse* resp) override;
  Status GetRelations(const Context& ctx, const directory::GetRelationsRequest& req,
                      directory::GetRelationsResponse* resp) override;
  // Never fails: a check that cannot be answered is false with a "reason".
  Status Check(const Context& ctx, const directory::CheckRequest& req, directory::CheckResponse* resp) override;
  Status Checks(const Context& ctx, const directory::ChecksRequest& req, directory::ChecksResponse* resp) override;
  Status CheckPermission(const Context& ctx, const directory::CheckPermissionRequest& req,
                         directory::CheckPermissionResponse* resp) override;
  Status CheckRelation(const Context& ctx, const directory::CheckRelationRequest& req,
                       directory::CheckRelationResponse* resp) override;
  Status GetGraph(const Context& ctx, const directory::GetGraphRequest& req,
                  directory::GetGraphResponse* resp) override;

  const std::shared_ptr<bdb::VornDB>& store() const { return store_; }

 private:
  logger::Logger logger_;
  std::shared_ptr<bdb::VornDB> store_;
};

class Writer final : public directory::WriterServer {
 public:
  Writer(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store) : logger_(log), store_(std::move(store)) {}
  Status SetObject(const Context& ctx, const directory::SetObjectRequest& req,
                   directory::SetObjectResponse* resp) override;
  Status DeleteObject(const Context& ctx, const directory::DeleteObjectRequest& req,
                      directory::DeleteObjectResponse* resp) override;
  Status SetRelation(const Context& ctx, const directory::SetRelationRequest& req,
                     directory::SetRelationResponse* resp) override;
  Status DeleteRelation(const Context& ctx, const directory::DeleteRelationRequest& req,
                        directory::DeleteRelationResponse* resp) override;

 private:
  logger::Logger logger_;
  std::shared_ptr<bdb::VornDB> store_;
};

// Manifest bodies travel in pieces of at most this many bytes, both ways.
inline constexpr size_t kMaxChunkSize = 65536;

class Model final : public directory::ModelServer {
 public:
  Model(const logger::Logger& log, std::shared_ptr<bdb::VornDB> store) : logger_(log), store_(std::move(store)) {}
  Status GetManifest(
      const Context& ctx, const directory::GetManifestRequest& req,
      directory::wire::Stream<directory::GetManifestRequest, directory::GetManifestResponse>& stream) override;
  Status SetManifest(
      const Context& ctx,
      directory::wire::Stream<directory::SetManifestRequest, directory::SetManifestResponse>& stream) override;
  Status DeleteManifest(const Context& ctx, const directory::DeleteManifestRequest& req,
                        directory::DeleteManifestResponse* resp) override;

  // The steps of SetManifest after the body is received: load, test against the stored instances,
  // store, and replace the held model.
  [[nodiscard]] Status ApplyManifest(const Context& ctx, const std::string& body);

 private:
  logger::Logger logger_;
  std::shared_ptr<bdb::VornDB> store_;
};

// The etag of a manifest body: FNV-1a 64 over every byte, unsigned decimal.
std::string ManifestEtag(std::string_view body);

// A manifest body loaded for storing: its metadata (etag of the body, update time now) and its model,
// which carries the same metadata. ApplyManifest runs the steps below in one transaction of its own;
// a caller that stores a manifest together with other changes runs them inside its own.
struct LoadedManifest {
  std::string body;
  bdb::Metadata metadata;
  std::shared_ptr<const azm::Model> model;
};
// E20015 when the body does not load or holds no model.
[[nodiscard]] Result<LoadedManifest> LoadManifest(std::string body);
// The update test: the held model may become the loaded one given the instances stored in `tx`
// (E20000 when the statistics cannot be read, else the holder's refusal).
[[nodiscard]] Status TestManifest(const Context& ctx, vornkv::Tx& tx, const azm::Cache& holder,
                                  const LoadedManifest& m);
// Stores the body, its metadata and the model in `tx`.
[[nodiscard]] Status StoreManifest(const Context& ctx, vornkv::Tx& tx, const LoadedManifest& m);

}  // namespace ostrel::eds::v3
