#pragma once
// The console's HTTP handlers: its configuration documents ("/api/v2/config", "/api/v1/authorizers"),
// the console files ("/ui/", "/assets/"), the AuthZEN discovery document and the OpenAPI documents.
// Every handler builds its answer in its own records; the prepared configuration is read-only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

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

// One file of the compiled console, with the compressed forms the build made of it (each empty when
// compressing did not make the file smaller).
struct ConsoleFile {
  std::string_view data;
  std::string_view gzip;
  std::string_view brotli;
  // The name holds a hash of the content, so a changed file gets a new name and browsers may keep
  // this one for good.
  bool immutable = false;
};

// The console's files by path below "console/" ("index.html", "assets/index-CV2ikc3h.js"). The bytes
// are the program's own (static storage).
struct ConsoleFiles {
  std::map<std::string, ConsoleFile, std::less<>> files;
  // When the files were compiled, in seconds since the epoch; 0 when unknown (then no Last-Modified).
  int64_t modified = 0;
  bool empty() const { return files.empty(); }
};
// The console's files as built into this program: generated from console/ by the build, or none when
// the program was built without Node.js.
const ConsoleFiles& EmbeddedConsole();
// Static files: any path below "/ui/" answers the index page, "/assets/<name>" the asset, anything
// else (and "/ui/" itself) 404. A file is sent compressed when the request accepts the encoding
// ("Accept-Encoding": br, then gzip), with its validators (ETag, Last-Modified) and caching rules (hashed
// names for a year, the index page revalidated each time); conditional requests answer 304 or 412,
// and a "Range" of bytes answers 206 (several ranges as multipart/byteranges) or 416. `files` must
// outlive the handler.
builder::HttpHandler ConsoleFileHandler(const ConsoleFiles& files);

// An OpenAPI document whose server URL is the template text "{{.Scheme}}://{{.Host}}", filled from the
// request (JSON-escaped). An empty document answers 404.
builder::HttpHandler OpenAPIHandler(std::shared_ptr<const std::string> document);

// Encodes text as a JSON string with "<", ">" and "&" as Unicode escapes.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace ostrel::handlers
