#include "ostreld/cc/cc.h"

#include <optional>

#include "internal/certs/certs.h"
#include "internal/core/mutex.h"
#include "internal/runtime/engine_log.h"
#include "ostreld/signals/signals.h"

namespace ostrel::cc {

namespace {
ostrel::Mutex g_mu;
bool g_built = false;        // guarded by g_mu
std::unique_ptr<CC> g_cc;    // guarded by g_mu
std::optional<Error> g_err;  // guarded by g_mu

Result<std::unique_ptr<CC>> BuildCC(std::shared_ptr<logger::Writer> out, std::shared_ptr<logger::Writer> err,
                                    const config::Path& path, const config::Overrides& overrides) {
  auto cc = std::make_unique<CC>();
  cc->ErrGroup = std::make_shared<TaskGroup>(signals::SetupSignalHandler());
  cc->Context_ = cc->ErrGroup->context();
  OSTREL_ASSIGN_OR_RETURN(logger::Config log_cfg, config::NewLoggerConfig(path, overrides));
  // The policy engine's own text log goes into the server log.
  cc->Log = runtime::NewLogger(std::move(out), std::move(err), log_cfg);
  certs::Generator gen = certs::NewGenerator(logger::WithContext(cc->Context_, cc->Log));
  OSTREL_ASSIGN_OR_RETURN(cc->Config, config::NewConfig(path, cc->Log, overrides, &gen));
  return cc;
}
}  // namespace

Result<std::pair<CC*, std::function<void()>>> NewCC(std::shared_ptr<logger::Writer> out,
                                                    std::shared_ptr<logger::Writer> err, const config::Path& path,
                                                    config::Overrides overrides) {
  ostrel::MutexLock lock(g_mu);
  if (!g_built) {
    g_built = true;
    auto built = BuildCC(std::move(out), std::move(err), path, overrides);
    if (built) {
      g_cc = std::move(*built);
    } else {
      g_err = built.error();
    }
  }
  std::function<void()> cleanup = [] {
    ostrel::MutexLock inner(g_mu);
    g_built = false;
    g_err.reset();
    // The record stays alive: components built from it may still refer to it while the process ends.
  };
  if (g_err) return Unexpected(*g_err);
  return std::make_pair(g_cc.get(), cleanup);
}

}  // namespace ostrel::cc
