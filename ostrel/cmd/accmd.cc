// The access commands: AuthZEN evaluations and searches through the directory's address, and the
// server's AuthZEN configuration document.
#include <curl/curl.h>

#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

#include "brevane/authzen/access/v1/access.pb.h"
#include "internal/core/format.h"
#include "internal/core/text.h"
#include "ostrel/cmd/cmd.h"
#include "ostrel/cmd/request.h"
#include "ostrel/dsc/dsc.h"

namespace ostrel::cmd {

namespace av1 = authzen::access::v1;

namespace {

// Subject, action and resource with empty properties and an empty context: the common template.
template <class Req>
void Common(Req& r) {
  r.mutable_subject()->mutable_properties();
  r.mutable_action()->mutable_properties();
  r.mutable_resource()->mutable_properties();
  r.mutable_context();
}

template <class Req>
void WithPage(Req& r) {
  Common(r);
  r.mutable_page();
}

// The most the configuration document may hold.
constexpr size_t kMaxWellKnownBody = 1 << 20;

// One exchange: the status line and, for a 200 answer, the body; the body of any other answer is
// read and dropped.
struct Exchange {
  long status = 0;
  std::string reason;  // the status line's text after the code, when the server sent one
  bool headers_done = false;
  std::string body;
  bool too_large = false;

  static size_t OnHeader(char* p, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::string_view line(p, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      // "HTTP/1.1 404 Not Found": a new response begins (also after an informational one).
      x->headers_done = false;
      x->status = 0;
      x->reason.clear();
      const size_t code = line.find(' ');
      if (code != std::string_view::npos) {
        x->status = std::strtol(std::string(line.substr(code + 1, 3)).c_str(), nullptr, 10);
        const size_t text = line.find(' ', code + 1);
        if (text != std::string_view::npos) {
          std::string_view r = line.substr(text + 1);
          while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
          x->reason = std::string(r);
        }
      }
    } else if (line == "\r\n" || line == "\n") {
      x->headers_done = true;
    }
    return size * n;
  }
  static size_t OnBody(char* p, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    if (x->status != 200) return size * n;
    if (x->body.size() + size * n > kMaxWellKnownBody) {
      x->too_large = true;
      return 0;
    }
    x->body.append(p, size * n);
    return size * n;
  }
};

struct CurlURL {
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
};

// The request's address with the plain-text setting applied: the scheme becomes "http".
Status wellKnownURL(CURLU* url, bool plaintext) {
  char* text = nullptr;
  CURLUcode rc = curl_url_get(url, CURLUPART_URL, &text, 0);
  if (rc != CURLUE_OK) return Unexpected(Error(curl_url_strerror(rc)));
  const std::string written = text;
  curl_free(text);
  CurlURL again;
  rc = curl_url_set(again.h, CURLUPART_URL, written.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK && plaintext) rc = curl_url_set(url, CURLUPART_SCHEME, "http", 0);
  if (rc != CURLUE_OK) return Unexpected(Errorf("parse %q: %s", written, curl_url_strerror(rc)));
  return OkStatus();
}

// The status line's text: the server's words, else the usual ones of the code.
std::string StatusLine(long code, const std::string& reason) {
  if (!reason.empty()) return Format("%d %s", code, reason);
  static constexpr std::pair<long, const char*> kTexts[] = {{400, "Bad Request"},
                                                            {401, "Unauthorized"},
                                                            {403, "Forbidden"},
                                                            {404, "Not Found"},
                                                            {405, "Method Not Allowed"},
                                                            {429, "Too Many Requests"},
                                                            {500, "Internal Server Error"},
                                                            {501, "Not Implemented"},
                                                            {502, "Bad Gateway"},
                                                            {503, "Service Unavailable"},
                                                            {504, "Gateway Timeout"}};
  for (const auto& [c, text] : kTexts) {
    if (c == code) return Format("%d %s", code, text);
  }
  return Format("%d", code);
}

struct WellKnownCmd {
  // The directory gateway's address (default: the active configuration's) and how its certificate is
  // checked; the plain-text and insecure settings default to OSTREL_PLAINTEXT and OSTREL_INSECURE.
  std::string Host;
  bool Insecure = false, Plaintext = false;
  std::string CACertPath;

  Status Run() {
    auto loc = AccessWellKnownURL(Host);
    if (!loc) return Unexpected(loc.error());
    loc->insecure = loc->insecure || Insecure;
    loc->plaintext = loc->plaintext || Plaintext;
    CurlURL url;
    if (CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, loc->url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
      return Unexpected(Errorf("creating request: parse %q: %s", loc->url, curl_url_strerror(rc)));
    if (Status st = wellKnownURL(url.h, loc->plaintext); !st)
      return Unexpected(Wrap(st.error(), "building request URL"));
    char* target = nullptr;
    curl_url_get(url.h, CURLUPART_URL, &target, 0);
    const std::string where = target == nullptr ? loc->url : target;
    curl_free(target);
    // The server's "host:port", as the other commands name a server.
    std::string server;
    {
      char* host = nullptr;
      char* port = nullptr;
      curl_url_get(url.h, CURLUPART_HOST, &host, 0);
      curl_url_get(url.h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      if (host != nullptr) server = std::string(host) + ":" + (port != nullptr ? port : loc->plaintext ? "80" : "443");
      curl_free(host);
      curl_free(port);
    }
    // The server's certificate: checked against the given CA, else, for a server on this machine, the
    // development CA that signed the gateway's certificate, else the system's roots.
    std::string ca = CACertPath;
    bool dev = false;
    if (ca.empty() && !loc->insecure && !loc->plaintext && !loc->dev_ca.empty() && !server.empty() &&
        dsc::IsLocalAddress(server)) {
      ca = loc->dev_ca;
      dev = true;
    }

    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Unexpected(Error("creating request: out of memory"));
    Exchange x;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_CURLU, url.h);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The time-out covers the whole exchange.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(cc::Timeout()).count()));
    if (loc->insecure) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!ca.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    const std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      // A certificate that has run out is no question of trust.
      if (auto expired = dsc::ExpiredCertificate(server, ca, dev || (!ca.empty() && ca == loc->dev_ca))) {
        return Unexpected(Errorf("request failed: %s (%s)", expired->message(), cause));
      }
      if (dev) {
        return Unexpected(Errorf(
            "request failed: the server's certificate is not trusted by the development CA at %s: use --ca-cert-path "
            "or -i (%s)",
            ca, cause));
      }
      if (!ca.empty()) {
        return Unexpected(Errorf(
            "request failed: the server's certificate is not trusted by %s: use --ca-cert-path or -i (%s)", ca, cause));
      }
      return Unexpected(
          Errorf("request failed: the server's certificate is not trusted: use --ca-cert-path or -i (%s)", cause));
    }
    if (!x.headers_done) {
      // A mismatch of transport security is told as the other commands tell it. A TLS server answers
      // plain text with nothing that is HTTP; a plain server answers a handshake with plain text.
      if (loc->plaintext && !server.empty() && dsc::SpeaksTLS(server)) {
        return Unexpected(Errorf("request failed: the server at %s speaks TLS; drop -P / --plaintext", server));
      }
      if (!loc->plaintext && (cause.find("wrong version number") != std::string::npos ||
                              cause.find("WRONG_VERSION_NUMBER") != std::string::npos)) {
        return Unexpected(Errorf("request failed: the server at %s speaks plain text; use -P / --plaintext", server));
      }
      return Unexpected(Errorf("request failed: Get %q: %s", where, cause));
    }
    if (x.status != 200) return Unexpected(Errorf("unexpected status: %s\n", StatusLine(x.status, x.reason)));
    if (x.too_large) return Unexpected(Errorf("reading body: more than %d bytes", kMaxWellKnownBody));
    if (rc != CURLE_OK) return Unexpected(Errorf("reading body: %s", cause));
    nlohmann::json doc = nlohmann::json::parse(x.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
      return Unexpected(Error("invalid character in the configuration document"));
    // Members matched by name regardless of case; the six members in their order, empty when missing.
    nlohmann::ordered_json out;
    for (const char* key : {"policy_decision_point", "access_evaluation_endpoint", "access_evaluations_endpoint",
                            "search_subject_endpoint", "search_resource_endpoint", "search_action_endpoint"}) {
      std::string value;
      for (const auto& [k, v] : doc.items()) {
        if (EqualsIgnoreASCIICase(k, key) && v.is_string()) value = v.get<std::string>();
      }
      out[key] = value;
    }
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return OkStatus();
  }
};

}  // namespace

void AddAccess(Tree& t) {
  auto* ac = t.root->add_subcommand("access", "access service commands ");
  ac->alias("ac");
  ac->require_subcommand(1);
  AddRequest<av1::EvaluationRequest, av1::EvaluationResponse>(
      t, ac, "evaluation", "", "/authzen.access.v1.Access/Evaluation", Common<av1::EvaluationRequest>);
  AddRequest<av1::EvaluationsRequest, av1::EvaluationsResponse>(
      t, ac, "evaluations", "", "/authzen.access.v1.Access/Evaluations", [](av1::EvaluationsRequest& r) {
        Common(r);
        r.mutable_options();
      });
  AddRequest<av1::SubjectSearchRequest, av1::SubjectSearchResponse>(
      t, ac, "subject-search", "", "/authzen.access.v1.Access/SubjectSearch", WithPage<av1::SubjectSearchRequest>);
  AddRequest<av1::ResourceSearchRequest, av1::ResourceSearchResponse>(
      t, ac, "resource-search", "", "/authzen.access.v1.Access/ResourceSearch", WithPage<av1::ResourceSearchRequest>);
  AddRequest<av1::ActionSearchRequest, av1::ActionSearchResponse>(
      t, ac, "action-search", "", "/authzen.access.v1.Access/ActionSearch", WithPage<av1::ActionSearchRequest>);
  auto& info = t.Record<WellKnownCmd>();
  auto* app = ac->add_subcommand("info", ".well-known/authzen-configuration");
  app->add_option("-H,--host", info.Host,
                  "directory gateway address (default: the active configuration's, or OSTREL_DIRECTORY_SVC_HTTP)");
  app->add_flag("-i,--insecure", info.Insecure, "skip TLS verification")->envname("OSTREL_INSECURE");
  app->add_flag("-P,--plaintext", info.Plaintext, "use plain HTTP (no TLS)")->envname("OSTREL_PLAINTEXT");
  app->add_option("--ca-cert-path", info.CACertPath,
                  "CA certificate (PEM) that verifies the gateway (default: the active configuration's development "
                  "CA for a local address)");
  t.runners[app] = [&info] { return info.Run(); };
}

}  // namespace ostrel::cmd
