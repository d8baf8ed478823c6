#pragma once
// Shared pieces of the directory's tests: a temporary directory built over a fresh database file
// with a manifest, call contexts carrying request metadata, and an in-memory stream.

#include <array>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/eds/directory.h"
#include "internal/grpc/call.h"

namespace ostrel::eds::testing {

// doc, group and user types with relations, a permission and a wildcard assignment.
extern const char* const kManifest;

// A unique empty directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A directory over "<tmp>/db/directory.db" holding kManifest (or the given manifest).
class DirectoryFixture {
 public:
  explicit DirectoryFixture(const char* manifest = kManifest);
  ~DirectoryFixture();
  eds::directory::Directory& dir() { return *dir_; }
  v3::Reader& reader() { return *dir_->Reader3(); }
  v3::Writer& writer() { return *dir_->Writer3(); }
  v3::Model& model() { return *dir_->Model3(); }
  const std::string& db_path() const { return db_path_; }

  // Writers that fail the test on error.
  void Object(const std::string& type, const std::string& id, const std::string& display = "");
  void Rel(const std::string& ot, const std::string& oid, const std::string& rel, const std::string& st,
           const std::string& sid, const std::string& srel = "");
  // Stores many relations ({ot, oid, rel, st, sid, srel}) in one transaction, keyed as the writer keys
  // them (without the writer's checks).
  void Rels(const std::vector<std::array<std::string, 6>>& rels);

 private:
  TempDir tmp_;
  std::string db_path_;
  std::shared_ptr<eds::directory::Directory> dir_;
};

// The response headers a handler set.
class RecordingCall final : public rpc::ServerCall {
 public:
  const rpc::CallInfo& Info() const override { return *info_; }
  Status SetHeader(std::string_view key, std::string_view value) override {
    headers[std::string(key)] = std::string(value);
    return OkStatus();
  }
  void SetTrailer(std::string_view, std::string_view) override {}
  std::shared_ptr<rpc::CallInfo> info_;
  std::map<std::string, std::string> headers;
};

// A call context with incoming metadata (lower-case keys); headers land in `call`.
Context WithMetadata(RecordingCall* call, std::vector<std::pair<std::string, std::string>> md);

// Requests to read and the messages written.
class MemoryStream final : public rpc::ServerStream {
 public:
  bool Read(std::string* message) override {
    if (in.empty()) return false;
    *message = std::move(in.front());
    in.pop_front();
    return true;
  }
  Status Write(std::string_view message) override {
    out.emplace_back(message);
    return OkStatus();
  }
  std::deque<std::string> in;
  std::vector<std::string> out;
};

}  // namespace ostrel::eds::testing
