// Snapshot copy: a complete database file of what one transaction sees, written while other
// transactions go on. Layout of the copy: meta page 0 (the transaction's meta, fresh checksum), meta
// page 1 (the same meta with txid-1), then pages 2..pgid-1 copied unchanged from the file.

#include <algorithm>

#include "internal/core/format.h"
#include "vornkv/db.h"
#include "vornkv/db_impl.h"
#include "vornkv/errors.h"
#include "vornkv/node.h"
#include "vornkv/tx.h"

namespace vornkv {

using ostrel::Errorf;
using ostrel::OkStatus;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

namespace {

// Writes into a File from its current end, for CopyFile.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(File* f) : f_(f) {}
  Status Write(const char* data, size_t n) override {
    OSTREL_RETURN_IF_ERROR(f_->WriteAt(data, n, off_));
    off_ += n;
    return OkStatus();
  }

 private:
  File* f_;
  uint64_t off_ = 0;
};

}  // namespace

Result<int64_t> Tx::WriteTo(Writer& w, int64_t* written) {
  int64_t n = 0;
  auto fail = [&](ostrel::Error e) -> Result<int64_t> {
    if (written != nullptr) *written = n;
    return Unexpected(std::move(e));
  };
  if (db_ == nullptr) return fail(ErrTxClosed());
  File* src = db_->file_.get();
  std::unique_ptr<File> reopened;
  if (WriteFlag != 0) {
    auto f = db_->openFile_(db_->path_, kOpenReadOnly | WriteFlag, 0);
    if (!f) return fail(f.error());
    auto a = db_->file_->Identity();
    auto b = (*f)->Identity();
    if (a && b && *a == *b) {
      reopened = std::move(*f);
      src = reopened.get();
    } else {
      if (auto st = (*f)->Close(); !st) {
        db_->Logf(vornkv::Logger::Level::kError,
                  ostrel::Format("failed to close the file (%s): %v", db_->path_, st.error()));
      }
      db_->Logf(vornkv::Logger::Level::kWarning,
                ostrel::Format("The underlying file has changed, so reuse the already opened file (%s): %v", db_->path_,
                               !a ? a.error().message() : (!b ? b.error().message() : "")));
    }
  }

  const size_t P = static_cast<size_t>(pageSize_);
  // A copy of a meta whose pages do not fit the file would look like a backup and hold nothing.
  auto fsize = src->Size();
  if (!fsize) return fail(fsize.error());
  if (std::string why = meta_.Inconsistency(*fsize / P); !why.empty()) {
    return fail(ostrel::Errorf("%w: %s", ErrInvalid(), why));
  }
  detail::PageBuf buf(P);
  auto* page = buf.page();
  page->hdr.flags = detail::kMetaPageFlag;
  detail::Meta m = meta_;
  page->hdr.id = 0;
  m.checksum = m.Sum64();
  std::memcpy(buf.page()->mutable_data() + detail::kPageHeaderSize, &m, sizeof m);
  if (auto st = w.Write(page->data(), P); !st) return fail(Errorf("meta 0 copy: %s", st.error()));
  n += static_cast<int64_t>(P);

  page->hdr.id = 1;
  m.txid -= 1;
  m.checksum = m.Sum64();
  std::memcpy(buf.page()->mutable_data() + detail::kPageHeaderSize, &m, sizeof m);
  if (auto st = w.Write(page->data(), P); !st) return fail(Errorf("meta 1 copy: %s", st.error()));
  n += static_cast<int64_t>(P);

  // Stream the data pages with positioned reads; the handle's own position is not used.
  const uint64_t end = meta_.pgid * P;
  std::vector<char> chunk(std::max<size_t>(P, 1 << 20));
  for (uint64_t off = 2 * P; off < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - off));
    auto got = src->ReadAt(chunk.data(), want, off);
    if (!got) return fail(got.error());
    if (*got < want) {
      if (*got > 0) {
        if (auto st = w.Write(chunk.data(), *got); !st) return fail(st.error());
        n += static_cast<int64_t>(*got);
      }
      return fail(ostrel::Error("unexpected EOF"));
    }
    if (auto st = w.Write(chunk.data(), want); !st) return fail(st.error());
    n += static_cast<int64_t>(want);
    off += want;
  }
  if (reopened != nullptr) {
    if (auto st = reopened->Close(); !st) return fail(st.error());
  }
  if (written != nullptr) *written = n;
  return n;
}

Status Tx::Copy(Writer& w) {
  auto r = WriteTo(w);
  if (!r) return Unexpected(r.error());
  return OkStatus();
}

Status Tx::CopyFile(const std::string& path, uint32_t mode) {
  if (db_ == nullptr) return Unexpected(ErrTxClosed());
  OSTREL_ASSIGN_OR_RETURN(auto f, db_->openFile_(path, kOpenReadWrite | kOpenCreate | kOpenTruncate, mode));
  FileWriter w(f.get());
  auto r = WriteTo(w);
  if (!r) {
    std::ignore = f->Close();  // the copy error is the one to report
    return Unexpected(r.error());
  }
  return f->Close();
}

}  // namespace vornkv
