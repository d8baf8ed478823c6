/*
 * Holds the outcome of a decision-log upload as a status record: SetError sorts an error into
 * code, message and HTTP code, and the other methods render or compare the result.
 */
#include "pexo/plugins/status/decision_logs.h"

#include "internal/core/format.h"
#include "pexo/plugins/rest/http.h"

namespace pexo::plugins::logs::status {

HTTPError::HTTPError(int status_code)
    : ErrorRep(ostrel::Format("log upload failed, server replied with HTTP %v %v", status_code,
                              std::string(rest::StatusText(status_code)))),
      StatusCode(status_code) {}

ostrel::Error NewHTTPError(int status_code) { return ostrel::Error(std::make_shared<HTTPError>(status_code)); }

void Status::SetError(const std::optional<ostrel::Error>& err) {
  Code = std::string(kErrorCode);
  // Cleared first, so that a 503 from one failure does not survive into a later failure without an
  // HTTP status.
  HTTPCode.clear();
  if (!err) {
    Code.clear();
    Message.clear();
    return;
  }
  if (const auto* h = ostrel::As<HTTPError>(*err)) HTTPCode = std::to_string(h->StatusCode);
  Message = err->message();
}

util::Native Status::ToNative() const {
  util::NativeMap m;
  if (!Code.empty()) m.Set("code", util::Native::String(Code));
  if (!Message.empty()) m.Set("message", util::Native::String(Message));
  // Stored as text but written as a number: 503, not "503".
  if (!HTTPCode.empty()) m.Set("http_code", util::Native::Number(HTTPCode));
  if (Metrics != nullptr) m.Set("metrics", util::Native::Map(Metrics->All()));
  return util::Native::Map(std::move(m));
}

bool Status::Equal(const Status& o) const {
  if (Code != o.Code || Message != o.Message || HTTPCode != o.HTTPCode) return false;
  if ((Metrics == nullptr) != (o.Metrics == nullptr)) return false;
  // Compares the values, not the pointers: two separate registries with the same content are
  // equal.
  return Metrics == nullptr || util::Native::Map(Metrics->All()) == util::Native::Map(o.Metrics->All());
}

}  // namespace pexo::plugins::logs::status
