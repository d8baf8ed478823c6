#pragma once
// The decision-log status handed to the status plug-in after every upload, and the error of an upload
// answered with an HTTP status outside 200 to 299.

#include <memory>
#include <optional>
#include <string>

#include "internal/core/error.h"
#include "pexo/metrics/metrics.h"

namespace pexo::plugins::logs::status {

// "log upload failed, server replied with HTTP <code> <reason>".
class HTTPError final : public ostrel::ErrorRep {
 public:
  explicit HTTPError(int statusCode);
  int StatusCode() const { return statusCode_; }

 private:
  int statusCode_;
};
ostrel::Error NewHTTPError(int statusCode);

struct Status {
  std::string Code;                           // "code"; "decision_log_error" after a failure
  std::string Message;                        // "message"
  std::string HTTPCode;                       // "http_code", the status code in decimal
  std::shared_ptr<metrics::Metrics> Metrics;  // "metrics"; never set by the decision-log plug-in

  // Records an upload outcome: none clears the record.
  void SetError(const std::optional<ostrel::Error>& err);
  // The JSON form; members omitted when empty.
  std::string MarshalJSON() const;
  friend bool operator==(const Status& a, const Status& b) {
    return a.Code == b.Code && a.Message == b.Message && a.HTTPCode == b.HTTPCode && a.Metrics == b.Metrics;
  }
};

// What the status plug-in offers the decision-log plug-in: the call takes a copy of the record and
// returns once the status plug-in has taken it.
class DecisionLogsStatusReceiver {
 public:
  virtual ~DecisionLogsStatusReceiver() = default;
  virtual void UpdateDecisionLogsStatus(Status s) = 0;
};

// The standard reason phrase of an HTTP status ("" for unknown codes).
std::string ReasonPhrase(int code);

}  // namespace pexo::plugins::logs::status
