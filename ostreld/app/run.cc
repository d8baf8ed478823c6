#include "ostreld/app/run.h"

#include <cctype>

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "ostreld/app/app.h"
#include "ostreld/cc/cc.h"
#include "ostreld/debug/debug.h"

namespace ostrel::app {

namespace {
// Runs its function when it goes out of scope: the deferred shutdown steps, in reverse order.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};
}  // namespace

void ConfigOverrides(const RunOptions& opts, config::Config& cfg) {
  cfg.Command.Mode = config::CommandMode::kRun;
  auto& lb = cfg.PEXO.LocalBundles;
  lb.Paths.insert(lb.Paths.end(), opts.Bundles.begin(), opts.Bundles.end());
  lb.Ignore.insert(lb.Ignore.end(), opts.Ignore.begin(), opts.Ignore.end());
  if (opts.Watch) lb.Watch = true;
  cfg.DebugService.Enabled = opts.Debug;
}

std::string ExplainStartFailure(const std::string& message, const std::string& config_file) {
  const size_t in_use = ASCIILower(message).find("address already in use");
  if (in_use == std::string::npos) return message;
  // The port is the last ":digits" before the words: "127.0.0.1:9494: ...", "listen tcp [::1]:9494: bind: ...".
  std::string port;
  for (size_t i = 0; i + 1 < in_use; ++i) {
    if (message[i] != ':' || !std::isdigit(static_cast<unsigned char>(message[i + 1]))) continue;
    size_t end = i + 1;
    while (end < in_use && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
    port = message.substr(i + 1, end - i - 1);
  }
  if (port.empty()) return message;
  return Format("%s; port %s is held by another process: stop it, or give the server another port in %s", message, port,
                config_file);
}

Status Run(const RunOptions& opts) {
  // BuildApp.
  auto built = cc::NewCC(logger::Stdout(), logger::Stderr(), opts.ConfigFile,
                         [opts](config::Config& cfg) { ConfigOverrides(opts, cfg); });
  if (!built) return Unexpected(built.error());
  auto [proc, cc_cleanup] = *built;
  Ostrel app;
  app.Context_ = proc->Context_;
  app.Logger = proc->Log;
  app.Configuration = &proc->Config;
  app.Manager = std::make_unique<builder::ServiceManager>(proc->Log);

  // The runtime's stop when it outlasts the stop deadline: joined once the servers have stopped.
  std::thread runtime_stopping;
  Defer d0([&] {
    if (runtime_stopping.joinable()) runtime_stopping.join();
  });
  Defer d1([&] { app.Manager->StopServers(); });
  Defer d2([&cleanup = cc_cleanup] { cleanup(); });

  OSTREL_RETURN_IF_ERROR(app.ConfigServices());

  std::unique_ptr<debug::Server> debug_server;
  if (proc->Config.DebugService.Enabled) {
    debug_server = debug::Server::NewServer(proc->Config.DebugService, app.Logger);
    if (debug_server) debug_server->Start();
  }
  Defer d3([&] { debug::Server::Stop(debug_server.get()); });

  std::unique_ptr<Resolver> resolver;
  if (app.Services.count("authorizer") > 0) {
    OSTREL_ASSIGN_OR_RETURN(resolver, Resolver::New(app.Logger, proc->Config.DirectoryResolver));
  }
  Defer d4([&] {
    if (resolver) resolver->Close();
  });
  RuntimeHost* runtime = nullptr;
  if (auto it = app.Services.find("authorizer"); it != app.Services.end()) {
    if (auto* host = dynamic_cast<RuntimeHost*>(it->second.get())) {
      OSTREL_RETURN_IF_ERROR(host->StartRuntime(app.Context_, app.Logger, proc->Config, resolver->GetConn()));
      runtime = host;
    }
  }
  // The runtime stops first, while the servers still answer, within the one stop deadline of the
  // servers' stop that follows.
  Defer d5([&] {
    if (runtime != nullptr) runtime_stopping = StopRuntimeBy(*runtime, app.Manager->StopDeadline());
  });

  OSTREL_RETURN_IF_ERROR(app.Start());

  // Wait for the first termination signal, or for a server that stopped serving on its own.
  const Context& manager = app.Manager->context();
  while (!app.Context_.Done()) {
    if (manager.Done()) {
      auto cause = manager.Cause();
      return Unexpected(cause ? *cause : Error("a server stopped serving"));
    }
    app.Context_.WaitFor(std::chrono::milliseconds(200));
  }
  app.Logger.Info().Msg("shutting down");
  return OkStatus();
}

}  // namespace ostrel::app
