#pragma once
// The console's HTTP handlers: its configuration documents ("/api/v2/config", "/api/v1/authorizers"),
// the console files ("/ui/", "/assets/"), the AuthZEN discovery document and the OpenAPI documents.
// Every handler builds its answer in its own records; the prepared configuration is read-only.

#include <map>
#include <memory>
#include <string>

#include "ostreld/service/builder/http.h"
#include "pkg/config/config.h"

namespace ostrel::handlers {

// The console configuration, built once at start-up.
struct OstrelCfg {
  std::string AuthorizerServiceURL;
  std::string AuthorizerAPIKey;
  std::string DirectoryServiceURL;
  std::string DirectoryAPIKey;
  std::string DirectoryReaderServiceURL;
  std::string DirectoryWriterServiceURL;
  std::string DirectoryImporterServiceURL;
  std::string DirectoryExporterServiceURL;
  std::string DirectoryModelServiceURL;
  std::string ConsoleURL;  // never written
};

// The gateway address of a configured service: its fqdn as is, else "http(s)://" and the listen
// address with "0.0.0.0" as "localhost". Sets the gateway's `HTTP` flag to match the scheme.
std::string GatewayAddress(config::GatewayConfig& gw);

// Builds the console configuration from the configuration record (writing the `HTTP` flags back).
OstrelCfg PrepareConfig(config::Config& cfg);

// Both answer API keys only to callers who presented a configured key (see authentication).
builder::HttpHandler ConfigHandlerV2(OstrelCfg cfg);
builder::HttpHandler AuthorizersHandler(OstrelCfg cfg);

// GET "/.well-known/authzen-configuration".
builder::HttpHandler WellKnownConfigHandler();

// The request's scheme: "X-Forwarded-Proto" when set, else "https" over TLS, else "http".
std::string Scheme(const builder::HttpRequest& req);

// The embedded console files, by path below "console/" ("index.html", "assets/app.js").
using ConsoleFiles = std::map<std::string, std::string, std::less<>>;
// The console's files as built into this program: generated from console/ by the build, or none when
// the program was built without Node.js.
const ConsoleFiles& EmbeddedConsole();
// Static files: any path below "/ui/" answers the index page, "/assets/<name>" the asset, anything
// else (and "/ui/" itself) 404.
builder::HttpHandler ConsoleFileHandler(const ConsoleFiles& files);

// An OpenAPI document whose server URL is the template text "{{.Scheme}}://{{.Host}}", filled from the
// request (JSON-escaped). An empty document answers 404.
builder::HttpHandler OpenAPIHandler(std::shared_ptr<const std::string> document);

// Encodes text as a JSON string with "<", ">" and "&" as Unicode escapes.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace ostrel::handlers
