// The access commands: AuthZEN evaluations and searches through the directory's address, and the
// server's AuthZEN configuration document.
#include <curl/curl.h>

#include <iostream>

#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

#include "brevane/authzen/access/v1/access.pb.h"
#include "internal/core/format.h"
#include "internal/core/text.h"
#include "ostrel/cmd/cmd.h"
#include "ostrel/cmd/request.h"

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

size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct WellKnownCmd {
  Status Run() {
    auto url = AccessWellKnownURL();
    if (!url) return Unexpected(url.error());
    std::string target = url->url;
    // With the plain-text setting the document is fetched over http whatever the recorded scheme.
    if (url->plaintext) {
      if (auto p = target.find("://"); p != std::string::npos) target = "http" + target.substr(p);
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Unexpected(Error("creating request: out of memory"));
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(cc::Timeout()).count()));
    if (url->insecure) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    const CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return Unexpected(Errorf("request failed: %s", curl_easy_strerror(rc)));
    if (code != 200) return Unexpected(Errorf("unexpected status: %d %s\n", code, HTTPStatusText(code)));
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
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
    std::cout << out.dump(2) << "\n";
    return OkStatus();
  }

  static const char* HTTPStatusText(long code) {
    switch (code) {
      case 400:
        return "Bad Request";
      case 401:
        return "Unauthorized";
      case 403:
        return "Forbidden";
      case 404:
        return "Not Found";
      case 500:
        return "Internal Server Error";
      case 502:
        return "Bad Gateway";
      case 503:
        return "Service Unavailable";
      default:
        return "";
    }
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
  t.runners[app] = [&info] { return info.Run(); };
}

}  // namespace ostrel::cmd
