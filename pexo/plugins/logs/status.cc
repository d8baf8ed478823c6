/*
 * Turns the outcome of a decision-log upload into a status record and writes that record as JSON.
 * NewHTTPError wraps a status code in an HTTPError, and SetError later recovers that type from the
 * general error to fill HTTPCode.
 */
#include "pexo/plugins/logs/status.h"

#include "pexo/plugins/rest/http.h"
#include "pexo/util/json_string.h"

namespace pexo::plugins::logs::status {

HTTPError::HTTPError(int statusCode)
    : ErrorRep(ostrel::Format("log upload failed, server replied with HTTP %v %v", statusCode, ReasonPhrase(statusCode))),
      statusCode_(statusCode) {}

ostrel::Error NewHTTPError(int statusCode) { return ostrel::Error(std::make_shared<HTTPError>(statusCode)); }

std::string ReasonPhrase(int code) { return std::string(rest::StatusText(code)); }

void Status::SetError(const std::optional<ostrel::Error>& err) {
  Code = "decision_log_error";
  // Cleared before the branches, so the code of an earlier HTTP failure does not linger beside a
  // later error of another kind.
  HTTPCode.clear();
  if (!err) {
    Code.clear();
    Message.clear();
    return;
  }
  if (const HTTPError* h = ostrel::As<HTTPError>(*err)) HTTPCode = std::to_string(h->StatusCode());
  Message = err->message();
}

std::string Status::MarshalJSON() const {
  std::string out = "{";
  auto add = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    if (out.size() > 1) out += ',';
    out += '"';
    out += k;
    out += "\":";
    util::AppendJSONString(out, v);
  };
  add("code", Code);
  add("message", Message);
  if (!HTTPCode.empty()) {
    if (out.size() > 1) out += ',';
    // Written without quotes, as a JSON number: 503 gives "http_code":503.
    out += "\"http_code\":" + HTTPCode;
  }
  if (Metrics) {
    if (auto m = Metrics->MarshalJSON()) {
      if (out.size() > 1) out += ',';
      out += "\"metrics\":" + *m;
    }
  }
  out += '}';
  return out;
}

}  // namespace pexo::plugins::logs::status
