#pragma once
// The upload status that the decision-log plug-in hands to the status plug-in after every upload
// attempt, and the error of an upload that the receiver refused with an HTTP status.

#include <memory>
#include <optional>
#include <string>

#include "internal/core/error.h"
#include "pexo/metrics/metrics.h"
#include "pexo/util/native.h"

namespace pexo::plugins::logs::status {

inline constexpr std::string_view kErrorCode = "decision_log_error";

// "log upload failed, server replied with HTTP <code> <reason phrase>".
class HTTPError final : public ostrel::ErrorRep {
 public:
  explicit HTTPError(int status_code);
  int StatusCode;
};
ostrel::Error NewHTTPError(int status_code);

struct Status {
  std::string Code;
  std::string Message;
  std::string HTTPCode;  // the status code in decimal, set when the failure was an HTTP status
  std::shared_ptr<metrics::Metrics> Metrics;

  // Records the outcome of an upload: none clears the record; an HTTPError (or an error wrapping one)
  // also sets the status code.
  void SetError(const std::optional<ostrel::Error>& err);
  // The JSON form, every member left out when empty.
  util::Native ToNative() const;
  bool Equal(const Status& o) const;
};

}  // namespace pexo::plugins::logs::status
