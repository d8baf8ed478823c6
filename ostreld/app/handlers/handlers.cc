/*
 * Turns the service configuration into the console's view of it and answers the console's
 * configuration, the authorizer list, the discovery document and the OpenAPI documents.
 * PrepareConfig works out the addresses and keys, and the resulting record is moved into handlers
 * that keep it unchanged between requests. Each request builds its JSON text in local objects, and
 * API keys are filled in only for an authenticated caller. The discovery and OpenAPI answers
 * instead derive their addresses from the request's own scheme and host.
 */
#include "ostreld/app/handlers/handlers.h"

#include "internal/core/format.h"
#include "internal/core/text.h"
#include "logger/logger.h"
#include "ostreld/authentication/apikey.h"

namespace ostrel::handlers {

// The qualified call reaches the outer function that takes options; an unqualified one would find
// this two-argument overload first and not compile.
void AppendJSONString(std::string& out, std::string_view s) { ostrel::AppendJSONString(out, s, {.html_safe = true}); }

namespace {

// Writes a JSON object as text, with members in the order of the calls. Keys are not checked for
// duplicates, and Raw expects a value that is already valid JSON, such as another object's Done()
// inside brackets.
class JSONObject {
 public:
  JSONObject& Str(std::string_view key, std::string_view v, bool omit_empty = false) {
    // The test comes before Key, so an omitted member leaves neither a key nor a comma behind.
    if (omit_empty && v.empty()) return *this;
    Key(key);
    AppendJSONString(out_, v);
    return *this;
  }
  JSONObject& Bool(std::string_view key, bool v) {
    Key(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  JSONObject& Raw(std::string_view key, std::string_view json) {
    Key(key);
    out_ += json;
    return *this;
  }
  // The closing brace goes on the returned copy only; out_ itself stays open.
  std::string Done() { return out_ + "}"; }

 private:
  void Key(std::string_view k) {
    // A size of 1 means only the opening brace is there, so the first member gets no comma and
    // each later one does.
    out_ += out_.size() > 1 ? "," : "";
    AppendJSONString(out_, k);
    out_ += ':';
  }
  std::string out_ = "{";
};

void WriteJSON(const std::string& body, builder::HttpResponse& resp) {
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  resp.headers.Set("Content-Length", std::to_string(body.size()));
  resp.body = body;
}

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The first four members appear even when empty, so a withheld key shows as an empty string; the
// five per-service addresses are left out when empty.
void AppendCfgMembers(JSONObject& o, const OstrelCfg& c) {
  o.Str("authorizerServiceUrl", c.AuthorizerServiceURL)
      .Str("authorizerApiKey", c.AuthorizerAPIKey)
      .Str("directoryServiceUrl", c.DirectoryServiceURL)
      .Str("directoryApiKey", c.DirectoryAPIKey)
      .Str("directoryReaderServiceUrl", c.DirectoryReaderServiceURL, true)
      .Str("directoryWriterServiceUrl", c.DirectoryWriterServiceURL, true)
      .Str("directoryImporterServiceUrl", c.DirectoryImporterServiceURL, true)
      .Str("directoryExporterServiceUrl", c.DirectoryExporterServiceURL, true)
      .Str("directoryModelServiceUrl", c.DirectoryModelServiceURL, true);
}

}  // namespace

std::string GatewayAddress(config::GatewayConfig& gw) {
  if (!gw.FQDN.empty()) return gw.FQDN;
  const std::string prefix = gw.Certs.HasCert() ? "https://" : "http://";
  gw.HTTP = prefix == "http://";
  return prefix + ReplaceFirst(gw.ListenAddress, "0.0.0.0", "localhost");
}

OstrelCfg PrepareConfig(config::Config& cfg) {
  auto& services = cfg.APIConfig.Services;
  // A service that is not configured gives an empty address. Using find rather than operator[]
  // avoids adding an entry for it to the configuration.
  auto address_of = [&](const char* name) -> std::string {
    auto it = services.find(name);
    return it == services.end() ? std::string() : GatewayAddress(it->second.Gateway);
  };
  OstrelCfg c;
  const std::string& remote = cfg.DirectoryResolver.Address;
  std::string dir = "https://" + ReplaceFirst(remote.substr(0, remote.find(':')), "0.0.0.0", "localhost");
  c.AuthorizerServiceURL = address_of("authorizer");
  if (auto it = services.find("reader"); it != services.end()) {
    c.DirectoryReaderServiceURL = GatewayAddress(it->second.Gateway);
    if (remote == it->second.GRPC.ListenAddress) dir = c.DirectoryReaderServiceURL;
  }
  c.DirectoryWriterServiceURL = address_of("writer");
  c.DirectoryModelServiceURL = address_of("model");
  c.ConsoleURL = address_of("console");
  if (services.count("authorizer") > 0 && !cfg.Auth.APIKeys.empty())
    c.AuthorizerAPIKey = cfg.Auth.APIKeys.begin()->first;
  // Falls back to the authorizer's key, so it must come after that key is set above.
  c.DirectoryAPIKey = !cfg.DirectoryResolver.APIKey.empty() ? cfg.DirectoryResolver.APIKey : c.AuthorizerAPIKey;
  c.DirectoryServiceURL = dir;
  return c;
}

builder::HttpHandler ConfigHandlerV2(OstrelCfg cfg) {
  return [cfg = std::move(cfg)](builder::HttpRequest& req, builder::HttpResponse& resp) {
    // The captured record serves every request, so keys are blanked in a copy; blanking the
    // original would take them from later authenticated callers too.
    OstrelCfg copy = cfg;
    if (!authentication::AuthenticatedUser(req.ctx)) {
      copy.AuthorizerAPIKey.clear();
      copy.DirectoryAPIKey.clear();
    }
    JSONObject entry;
    AppendCfgMembers(entry, copy);
    entry.Str("configType", "auto").Str("name", "Ostrel Config").Str("address", cfg.ConsoleURL + "/api/v2/config");
    JSONObject body;
    // authenticationType tells whether authentication is on, not whether this caller passed it: a
    // caller without a key can see "apiKey" next to empty keys.
    body.Bool("readOnly", true)
        .Str("authenticationType", authentication::AuthEnabled(req.ctx) ? "apiKey" : "anonymous")
        .Raw("configs", "[" + entry.Done() + "]");
    WriteJSON(body.Done(), resp);
  };
}

builder::HttpHandler AuthorizersHandler(OstrelCfg cfg) {
  return [cfg = std::move(cfg)](builder::HttpRequest& req, builder::HttpResponse& resp) {
    JSONObject inst;
    inst.Str("name", "authorizer")
        .Str("url", cfg.AuthorizerServiceURL)
        .Str("apiKey", authentication::AuthenticatedUser(req.ctx) ? cfg.AuthorizerAPIKey : "");
    JSONObject body;
    body.Raw("results", "[" + inst.Done() + "]");
    WriteJSON(body.Done(), resp);
  };
}

// The forwarded header comes first because behind a proxy that ends TLS the connection arriving
// here is plain, although the client used https.
std::string Scheme(const builder::HttpRequest& req) {
  if (auto p = req.headers.Get("X-Forwarded-Proto"); !p.empty()) return std::string(p);
  return req.tls ? "https" : "http";
}

builder::HttpHandler WellKnownConfigHandler() {
  return [](builder::HttpRequest& req, builder::HttpResponse& resp) {
    const std::string base = Scheme(req) + "://" + req.host;
    JSONObject o;
    o.Str("policy_decision_point", base)
        .Str("access_evaluation_endpoint", base + "/access/v1/evaluation")
        .Str("access_evaluations_endpoint", base + "/access/v1/evaluations")
        .Str("search_subject_endpoint", base + "/access/v1/search/subject")
        .Str("search_resource_endpoint", base + "/access/v1/search/resource")
        .Str("search_action_endpoint", base + "/access/v1/search/action");
    resp.headers.Set("Content-Type", "application/json");
    resp.body = o.Done() + "\n";
  };
}

// The handler shares ownership of the document, which therefore lives as long as the handler does.
// A null pointer is answered like an empty document.
builder::HttpHandler OpenAPIHandler(std::shared_ptr<const std::string> document) {
  return [document = std::move(document)](builder::HttpRequest& req, builder::HttpResponse& resp) {
    if (document == nullptr || document->empty()) return builder::WriteTextError(resp, 404, "404 page not found");
    // The values are written as JSON string content, so a crafted Host header cannot change the
    // document's structure.
    auto escaped = [](std::string_view s) {
      std::string q;
      AppendJSONString(q, s);
      // Drops the quotes the encoder puts around the text, since the template actions already
      // stand inside a JSON string.
      return q.substr(1, q.size() - 2);
    };
    // The document's only template actions are {{.Scheme}} and {{.Host}}; any other one is a
    // document this handler cannot fill.
    const std::string scheme = escaped(Scheme(req)), host = escaped(req.host);
    std::string out;
    out.reserve(document->size() + 64);
    // One pass from left to right: text up to the next "{{" is copied, then the action is replaced
    // and i moves past it (11 characters for the scheme, 9 for the host). Inserted values are not
    // scanned again, so a host containing "{{" stays plain text.
    for (size_t i = 0; i < document->size();) {
      const size_t open = document->find("{{", i);
      if (open == std::string::npos) {
        out.append(*document, i, std::string::npos);
        break;
      }
      out.append(*document, i, open - i);
      std::string_view rest = std::string_view(*document).substr(open);
      if (rest.substr(0, 11) == "{{.Scheme}}") {
        out += scheme;
        i = open + 11;
      } else if (rest.substr(0, 9) == "{{.Host}}") {
        out += host;
        i = open + 9;
      } else {
        // The response body is assigned only after the loop, so the partly filled text is dropped
        // here and not sent.
        return builder::WriteTextError(resp, 500, "Internal Server Error");
      }
    }
    resp.headers.Set("Content-Type", "application/json");
    resp.body = std::move(out);
  };
}

}  // namespace ostrel::handlers
