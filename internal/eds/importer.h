#pragma once
// The directory's bulk-load service: a bidirectional stream of set and delete requests for objects
// and relations, applied inside one writable transaction of the stream's own. A failed request is
// answered at once with a status naming it; once the client has closed its side of the stream the
// transaction is committed first and the per-kind counters are sent afterwards, so counters a client
// receives always describe committed data. Only a stream its client closes is applied: one the client
// breaks off (a cancelled call, a deadline passed, a connection lost or a client gone) keeps nothing,
// nor does one that the server's stop ends (its client is told that the server stopped), nor one ended
// by its bounds (ImportLimits): a client silent for too long, or other writes held back too long.
//
// The record handlers are shared with the directory synchronisation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "brevane/directory/importer/v3/importer_server.h"
#include "internal/core/mutex.h"
#include "internal/eds/bdb.h"
#include "internal/eds/services.h"
#include "logger/logger.h"

namespace ostrel::eds {

class Importer final : public directory::ImporterServer {
 public:
  Importer(logger::Logger logger, std::shared_ptr<bdb::VornDB> store, ImportLimits limits = {});
  Status Import(const Context& ctx,
                directory::wire::Stream<directory::ImportRequest, directory::ImportResponse>& stream) override;

 private:
  // Streams of at least this many requests, or that kept this much in memory, hand the memory they
  // freed back to the system.
  static constexpr uint64_t kTrimAfterRequests = 100000;
  static constexpr size_t kTrimAfterBytes = size_t{32} << 20;
  // Nothing is committed closer to the call's deadline than this, nor than twice the longest recent
  // commit: a commit answered after the deadline would leave its client told that an import failed
  // which was applied.
  static constexpr std::chrono::milliseconds kCommitMargin{20};
  // What one stream took in: its requests read, and the most memory its kept requests held.
  struct Held {
    uint64_t requests = 0;
    size_t staged_bytes = 0;
  };
  Status Run(const Context& ctx, directory::wire::Stream<directory::ImportRequest, directory::ImportResponse>& stream,
             Held* held);
  // How much time a commit needs before the call's deadline; a commit's time, for that estimate.
  Clock::duration CommitMargin() const;
  void CommitTook(Clock::duration d);

  // Imports store one after another, in the order they came to store: a stream takes its turn before
  // it begins its transaction and gives it back once the transaction has ended. A stream waiting
  // for its turn is no writer waiting for the transaction, so the imports before it are not refused
  // for holding it back; it waits within its call's deadline, while its client's requests wait in
  // the transport.
  class Turn;
  ostrel::Mutex turns_mu_;
  ostrel::CondVar turns_cv_;
  std::deque<uint64_t> turns_ GUARDED_BY(turns_mu_);  // the streams waiting or storing, the one storing first
  uint64_t next_turn_ GUARDED_BY(turns_mu_) = 0;

  logger::Logger logger_;
  std::shared_ptr<bdb::VornDB> store_;
  const ImportLimits limits_;
  std::atomic<int64_t> commit_nanos_{0};  // the longest recent commit, decaying
};

namespace importer {

// How a format or model validation failure is reported: the importer puts the detail into the
// message (ModelValidateError); the synchronisation returns it unchanged.
enum class ModelErrors { kEnrich, kUnchanged };

// The record handlers, each inside the caller's writable transaction. A record whose content is
// already stored is not rewritten (only validated and stamped).
[[nodiscard]] Status ObjectSet(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                               bdb::Object* obj, ModelErrors me);
[[nodiscard]] Status ObjectDelete(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                                  bdb::Object* obj, ModelErrors me);
// Also removes every relation naming the object as object or as subject, from both relation buckets.
[[nodiscard]] Status ObjectDeleteWithRelations(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log,
                                               const azm::Cache* mc, bdb::Object* obj, ModelErrors me);
// Writes both keys of the relation, or neither.
[[nodiscard]] Status RelationSet(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                                 bdb::Relation* rel, ModelErrors me);
[[nodiscard]] Status RelationDelete(const Context& ctx, vornkv::Tx& tx, const logger::Logger& log, const azm::Cache* mc,
                                    bdb::Relation* rel, ModelErrors me);

// Lets the pages this transaction writes into the object and relation buckets fill up completely
// before they split, instead of half: a bulk load writes most of the file's pages and then leaves them
// full rather than half empty (a later single write into a full page splits it, as any write does
// into a page it overfills). The file's layout is unchanged.
void FillPagesForBulkLoad(vornkv::Tx& tx);

// The error with its coded error's message enriched by its detail: "%q: %s" with the detail and the
// message, or the detail alone when the message is empty. Other errors are returned unchanged.
Error ModelValidateError(const Error& err);

// The gRPC status a failed request is reported with: a coded error's code and base message; for an
// error wrapping a coded error (or a received status), that code and the whole text; none otherwise.
struct RequestStatus {
  uint32_t code = 0;
  std::string msg;
};
std::optional<RequestStatus> StatusOf(const Error& err);

}  // namespace importer

}  // namespace ostrel::eds
