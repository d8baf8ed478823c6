/*
 * Makes the "edge" service type available to the host: a registered factory copies the Edge
 * settings into a directory configuration, opens the directory and wraps it in an adapter. The
 * adapter passes the directory's servers to a DirectoryServices and lets it build the base
 * registrations, then adds the access service and the OpenAPI documents where "reader" is
 * configured. Both registration calls decide from the service names at once, but register only
 * when the function they return is run. Closing goes straight to the directory, because
 * DirectoryServices closes nothing.
 */
#include "ostreld/app/directory.h"

#include <algorithm>
#include <chrono>

#include "internal/eds/directory.h"
#include "ostreld/app/app.h"
#include "ostreld/app/directory_services.h"
#include "ostreld/app/handlers/handlers.h"
#include "ostreld/app/handlers/openapi_doc.h"

namespace ostrel::app {

namespace {

bool Has(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The directory's five services through the directory API's service type, and the access service on
// every address that serves "reader". Closing the type closes the store. The reader, writer, model
// and importer are served through the directory's replica guards, which refuse while it follows a
// remote directory (replica.h).
class EdgeServices final : public builder::ServiceTypes {
 public:
  // The access and reader_routes members stay empty, so api_ serves neither; the methods below add
  // both from dir_. The exporter is the one server passed on without a replica guard.
  explicit EdgeServices(std::shared_ptr<eds::directory::Directory> dir)
      : dir_(std::move(dir)),
        api_(DirectoryImplementations{eds::replica::GuardReader(dir_->Reader3(), dir_->Replica()),
                                      eds::replica::GuardWriter(dir_->Writer3(), dir_->Replica()),
                                      eds::replica::GuardModel(dir_->Model3(), dir_->Replica()),
                                      eds::replica::GuardImporter(dir_->Importer3(), dir_->Replica()),
                                      dir_->Exporter3()}) {}

  std::vector<std::string> AvailableServices() const override { return api_.AvailableServices(); }
  void Close() override { dir_->Close(); }

  builder::GRPCRegistrations GetGRPCRegistrations(const std::vector<std::string>& services) override {
    auto base = api_.GetGRPCRegistrations(services);
    // Null when "reader" is not configured or the directory offers no access service; the returned
    // function then registers the base services alone.
    auto access = Has(services, "reader") ? dir_->Access1() : nullptr;
    return [base, access](std::vector<rpc::ServiceDef>& server) {
      base(server);
      if (access != nullptr) server.push_back(access->ServiceDef());
    };
  }

  builder::HandlerRegistrations GetGatewayRegistration(const std::string& port,
                                                       const std::vector<std::string>& services) override {
    auto base = api_.GetGatewayRegistration(port, services);
    std::string access;
    if (Has(services, "reader") && dir_->Access1() != nullptr) access = dir_->Access1()->ServiceDef().full_name;
    // Kept apart from the access name, because a reader without an access service still serves its
    // own OpenAPI document.
    const bool reader = Has(services, "reader");
    return [base, access, reader](const Context& ctx, builder::GatewayRouter& router, const std::string& p) -> Status {
      OSTREL_RETURN_IF_ERROR(base(ctx, router, p));
      if (reader) {
        OSTREL_RETURN_IF_ERROR(
            router.Handle("GET", "/directory/openapi.json",
                          handlers::OpenAPIHandler(std::make_shared<const std::string>(handlers::DirectoryOpenAPI()))));
      }
      if (!access.empty()) {
        OSTREL_RETURN_IF_ERROR(router.RegisterService(access));
        OSTREL_RETURN_IF_ERROR(
            router.Handle("GET", "/.well-known/authzen-configuration", handlers::WellKnownConfigHandler()));
        OSTREL_RETURN_IF_ERROR(
            router.Handle("GET", "/access/openapi.json",
                          handlers::OpenAPIHandler(std::make_shared<const std::string>(handlers::AccessOpenAPI()))));
      }
      return OkStatus();
    };
  }

 private:
  // Must stay declared before api_: members are initialised in declaration order, and api_'s
  // initialiser calls through dir_.
  std::shared_ptr<eds::directory::Directory> dir_;
  DirectoryServices api_;
};

}  // namespace

void RegisterDirectoryServices() {
  RegisterServiceType(
      "edge",
      [](const Context& ctx, config::Config& cfg,
         const logger::Logger& log) -> Result<std::shared_ptr<builder::ServiceTypes>> {
        eds::directory::Config dc;
        dc.DBPath = cfg.Edge.DBPath;
        dc.RequestTimeout = cfg.Edge.RequestTimeout;
        dc.Seed = cfg.Edge.Seed;
        dc.EnableV2 = cfg.Edge.EnableV2;
        // Rounding up keeps a positive setting below one millisecond from becoming zero: 200
        // microseconds gives 1 ms, where a plain cast would give 0.
        dc.Import.idle_timeout = std::chrono::ceil<std::chrono::milliseconds>(cfg.Edge.ImportIdleTimeout);
        dc.Import.max_write_delay = std::chrono::ceil<std::chrono::milliseconds>(cfg.Edge.ImportMaxWriteDelay);
        dc.Import.stage_bytes = static_cast<size_t>(cfg.Edge.ImportStageBytes);
        dc.ExportIdleTimeout = std::chrono::ceil<std::chrono::milliseconds>(cfg.Edge.ExportIdleTimeout);
        // A directory that fails to open ends the factory with that error, before any adapter
        // exists.
        OSTREL_ASSIGN_OR_RETURN(auto dir, eds::New(ctx, dc, log));
        return std::shared_ptr<builder::ServiceTypes>(std::make_shared<EdgeServices>(std::move(dir)));
      });
}

}  // namespace ostrel::app
