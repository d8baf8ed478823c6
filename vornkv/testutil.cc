#include "vornkv/testutil.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/core/format.h"

namespace vornkv::testutil {

using ostrel::OkStatus;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vornkv-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  path_ = p != nullptr ? std::string(p) : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

class FaultyFile final : public File {
 public:
  FaultyFile(std::unique_ptr<File> inner, Faults* faults) : inner_(std::move(inner)), faults_(faults) {
    std::lock_guard<std::mutex> l(faults_->mu);
    faults_->files.push_back(inner_.get());
  }
  ~FaultyFile() override {
    std::lock_guard<std::mutex> l(faults_->mu);
    std::erase(faults_->files, inner_.get());
  }

  const std::string& Name() const override { return inner_->Name(); }
  Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override { return inner_->ReadAt(buf, n, off); }

  Status WriteAt(const void* buf, size_t n, uint64_t off) override {
    faults_->writes++;
    // Remember what the bytes were, so that a simulated power loss can put them back.
    {
      std::string pre(n, '\0');
      auto got = inner_->ReadAt(pre.data(), n, off);
      if (got) pre.resize(*got);
      std::lock_guard<std::mutex> l(faults_->mu);
      faults_->unsynced.push_back({inner_.get(), off, std::move(pre)});
    }
    int left = faults_->fail_write_in.load();
    if (left > 0) {
      if (--faults_->fail_write_in == 0) {
        size_t part = std::min(n, faults_->short_write_bytes.load());
        if (part > 0) std::ignore = inner_->WriteAt(buf, part, off);
        return Unexpected(ostrel::Errorf("write %s: injected failure", Name()));
      }
    }
    return inner_->WriteAt(buf, n, off);
  }

  Result<uint64_t> Size() override { return inner_->Size(); }
  Status Truncate(uint64_t size) override { return inner_->Truncate(size); }

  Status Sync() override {
    int left = faults_->fail_sync_in.load();
    if (left > 0 && --faults_->fail_sync_in == 0) {
      return Unexpected(ostrel::Errorf("fdatasync %s: injected failure", Name()));
    }
    OSTREL_RETURN_IF_ERROR(inner_->Sync());
    std::lock_guard<std::mutex> l(faults_->mu);
    std::erase_if(faults_->unsynced, [&](const Faults::PreImage& p) { return p.file == inner_.get(); });
    return OkStatus();
  }

  Status TryLock(bool exclusive) override { return inner_->TryLock(exclusive); }
  Status Unlock() override { return inner_->Unlock(); }
  Result<const char*> Map(size_t size) override { return inner_->Map(size); }
  Status Unmap(const char* data, size_t size) override { return inner_->Unmap(data, size); }
  Result<FileId> Identity() override { return inner_->Identity(); }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<File> inner_;
  Faults* faults_;
};

}  // namespace

void Faults::DropUnsynced() {
  std::lock_guard<std::mutex> l(mu);
  // Newest first, so that the oldest image of a byte wins.
  for (auto it = unsynced.rbegin(); it != unsynced.rend(); ++it) {
    std::ignore = it->file->WriteAt(it->bytes.data(), it->bytes.size(), it->off);
  }
  unsynced.clear();
}

OpenFileFunc FaultyOpen(Faults* faults) {
  return [faults](const std::string& path, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    OSTREL_ASSIGN_OR_RETURN(auto f, OpenOSFile(path, flags, mode));
    return std::unique_ptr<File>(new FaultyFile(std::move(f), faults));
  };
}

std::unique_ptr<DB> MustOpen(const std::string& path, Options o) {
  if (o.PageSize == 0) o.PageSize = 4096;
  auto db = Open(path, 0600, &o);
  EXPECT_TRUE(db.has_value()) << path << ": " << (db ? std::string() : db.error().message());
  return db ? std::move(*db) : nullptr;
}

std::map<std::string, std::string> Dump(DB& db, const std::string& bucket) {
  std::map<std::string, std::string> out;
  Status st = db.View([&](Tx& tx) -> Status {
    if (bucket.empty()) {
      return tx.ForEach([&](std::string_view name, Bucket*) -> Status {
        out[std::string(name)] = "";
        return OkStatus();
      });
    }
    Bucket* b = tx.Bucket(bucket);
    if (b == nullptr) return OkStatus();
    return b->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Status {
      out[std::string(k)] = v ? std::string(*v) : std::string("<bucket>");
      return OkStatus();
    });
  });
  if (!st) out["<error>"] = st.error().message();
  return out;
}

std::vector<std::string> CheckMessages(DB& db) {
  std::vector<std::string> out;
  Status st = db.View([&](Tx& tx) -> Status {
    for (const auto& e : tx.Check()) out.push_back(e.message());
    return OkStatus();
  });
  if (!st) out.push_back("view: " + st.error().message());
  return out;
}

std::string TestData(const std::string& name) {
  const char* dir = getenv("OSTREL_TEST_SRCDIR");
  return std::string(dir != nullptr ? dir : ".") + "/testdata/" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace vornkv::testutil
