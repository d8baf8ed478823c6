#pragma once
// A local directory that follows a remote one: while the directory-sync plug-in keeps it in step, the
// remote directory is the source of truth and every synchronisation run makes the local copy equal to
// it. A write accepted here would be undone by the next run, so the writer, the importer and the
// manifest upload refuse while the copy follows (FAILED_PRECONDITION, HTTP 409, naming the directory
// to write to), and until a first complete copy has been committed the reader refuses too
// (UNAVAILABLE, HTTP 503) instead of answering from an empty or missing copy. Reads of a complete copy
// are untouched; the export and the manifest read stay open.
//
//   auto state = std::make_shared<replica::State>();
//   state->Follow("central:9292", /*complete=*/false);  // the plug-in starts
//   auto reader = replica::GuardReader(dir->Reader3(), state);
//   ...; state->CopyCommitted();                         // a run committed a whole copy

#include <atomic>
#include <memory>
#include <string>

#include "brevane/directory/importer/v3/importer_server.h"
#include "brevane/directory/model/v3/model_server.h"
#include "brevane/directory/reader/v3/reader_server.h"
#include "brevane/directory/writer/v3/writer_server.h"
#include "errors/errors.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"

namespace ostrel::eds::replica {

// E20060 FailedPrecondition 409 "directory is a copy of a remote directory".
const errors::CodedError& ErrReadOnlyCopy();
// E20061 Unavailable 503 "directory copy not complete".
const errors::CodedError& ErrCopyIncomplete();

class State {
 public:
  // The copy follows `source` from now on; `complete` tells whether a whole copy is committed already.
  void Follow(std::string source, bool complete);
  // The copy is the server's own again (the plug-in was disabled).
  void Unfollow();
  // A run committed a whole copy of the source.
  void CopyCommitted();

  // OK, or the refusal of a write naming the source.
  [[nodiscard]] Status Writable() const;
  // OK, or UNAVAILABLE while no whole copy has been committed.
  [[nodiscard]] Status Readable() const {
    if (!reads_refused_.load(std::memory_order_acquire)) return OkStatus();
    return Unreadable();
  }
  bool Following() const { return following_.load(std::memory_order_acquire); }

 private:
  [[nodiscard]] Status Unreadable() const;

  mutable ostrel::Mutex mu_;
  std::string source_ GUARDED_BY(mu_);
  bool complete_ GUARDED_BY(mu_) = false;
  std::atomic<bool> following_{false};
  std::atomic<bool> reads_refused_{false};
};

// The services as served: each call asks the state first and then goes to the implementation.
std::shared_ptr<ostrel::directory::ReaderServer> GuardReader(std::shared_ptr<ostrel::directory::ReaderServer> impl,
                                                             std::shared_ptr<const State> state);
std::shared_ptr<ostrel::directory::WriterServer> GuardWriter(std::shared_ptr<ostrel::directory::WriterServer> impl,
                                                             std::shared_ptr<const State> state);
// GetManifest is never refused; SetManifest and DeleteManifest are refused like writes.
std::shared_ptr<ostrel::directory::ModelServer> GuardModel(std::shared_ptr<ostrel::directory::ModelServer> impl,
                                                           std::shared_ptr<const State> state);
std::shared_ptr<ostrel::directory::ImporterServer> GuardImporter(
    std::shared_ptr<ostrel::directory::ImporterServer> impl, std::shared_ptr<const State> state);

}  // namespace ostrel::eds::replica
