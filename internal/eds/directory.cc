/*
 * Builds the directory of the process: it brings the stored schema up to date, opens the store,
 * creates the services on top of it and loads the model. All services share one store handle, so
 * closing the directory closes the database for all of them. New builds at most once per process
 * and Get hands out the result; Build can also be called directly for a separate instance.
 */
#include "internal/eds/directory.h"

#include <atomic>
#include <mutex>

#include "internal/core/mutex.h"
#include "internal/eds/migrate.h"
#include "internal/grpc/status.h"

namespace ostrel::eds {

AccessServer::~AccessServer() = default;

namespace directory {

namespace {

bdb::Config StoreConfig(const Config& cfg) { return bdb::Config{cfg.DBPath, cfg.RequestTimeout}; }

struct Process {
  std::once_flag once;
  // Null until a build has succeeded; set once and not reset, so Get still returns the directory
  // after its Close.
  std::atomic<std::shared_ptr<Directory>> dir;
};

// Never deleted, so it stays usable while static objects are destroyed at exit.
Process& TheProcess() {
  static auto* p = new Process();
  return *p;
}

}  // namespace

// Null after Close. The returned pointer keeps the handle alive, but not the database open.
std::shared_ptr<bdb::VornDB> Directory::Store() const {
  ostrel::MutexLock l(mu_);
  return store_;
}

void Directory::Close() {
  std::shared_ptr<bdb::VornDB> store;
  {
    // The handle is moved out under the lock and closed outside it, so Store never waits for the
    // closing. A second Close finds null and does nothing.
    ostrel::MutexLock l(mu_);
    store = std::move(store_);
  }
  if (store != nullptr) store->Close();
}

Result<std::shared_ptr<Directory>> Directory::Build(const Config& cfg, const logger::Logger& log) {
  bdb::RegisterErrors();
  (void)replica::ErrReadOnlyCopy();
  (void)replica::ErrCopyIncomplete();
  const logger::Logger dlog = log.With().Str("component", "directory").Logger();
  auto ok = migrate::CheckSchemaVersion(StoreConfig(cfg), log, kSchemaVersion);
  if (!ok) {
    // Only an outdated schema leads on to the migration; any other error ends the build. The check
    // is repeated afterwards, so the store is opened only at the current version.
    if (!ok.error().SameAs(migrate::ErrUpdateRequired())) return Unexpected(ok.error());
    OSTREL_RETURN_IF_ERROR(migrate::Migrate(StoreConfig(cfg), log, kSchemaVersion));
    OSTREL_RETURN_IF_ERROR(migrate::CheckSchemaVersion(StoreConfig(cfg), log, kSchemaVersion));
  }
  OSTREL_ASSIGN_OR_RETURN(auto store, bdb::VornDB::New(StoreConfig(cfg), dlog));
  OSTREL_RETURN_IF_ERROR(store->Open());
  auto d = std::shared_ptr<Directory>(new Directory());
  d->config_ = cfg;
  d->logger_ = dlog;
  {
    // No other thread can see d yet; the lock keeps the rule that store_ is touched only with mu_
    // held.
    ostrel::MutexLock l(d->mu_);
    d->store_ = store;
    d->reader3_ = std::make_shared<v3::Reader>(log, store);
    d->writer3_ = std::make_shared<v3::Writer>(log, store);
    d->exporter3_ = NewExporter(log, store, cfg.ExportIdleTimeout);
    d->importer3_ = NewImporter(log, store, cfg.Import);
    d->model3_ = std::make_shared<v3::Model>(log, store);
    // Access requests are reads of the reader as it is served.
    d->access1_ = NewAccess(log, replica::GuardReader(d->reader3_, d->replica_), store->MC());
  }
  // A damaged model fails the build instead of leaving the empty model in use, while a store
  // without a model passes.
  if (auto st = store->LoadModel(); !st) {
    store->Close();
    return Unexpected(st.error());
  }
  return d;
}

Result<std::shared_ptr<Directory>> New(const Context&, const Config& cfg, const logger::Logger& log) {
  Process& p = TheProcess();
  std::optional<Error> err;
  // Concurrent callers wait here until the first has finished. Only the first caller's
  // configuration counts, and only it receives the build error; after a failed build later callers
  // get the error of Get.
  std::call_once(p.once, [&] {
    auto d = Directory::Build(cfg, log);
    if (d) {
      p.dir.store(std::move(*d));
    } else {
      err = d.error();
    }
  });
  if (err) return Unexpected(*err);
  return Get();
}

Result<std::shared_ptr<Directory>> Get() {
  Process& p = TheProcess();
  auto d = p.dir.load();
  if (d == nullptr) return Unexpected(rpc::NewStatusError(rpc::Code::kInternal, "directory not initialized"));
  return d;
}

}  // namespace directory

Result<std::shared_ptr<directory::Directory>> New(const Context& ctx, const directory::Config& cfg,
                                                  const logger::Logger& log) {
  return directory::New(ctx, cfg, log.With().Str("component", "edge-ds").Logger());
}

}  // namespace ostrel::eds
