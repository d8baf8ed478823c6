#pragma once
// The decision-log event: one record per logged decision, and its four forms: the JSON form carried
// by upload chunks (members in a fixed order), the policy value the mask and drop decisions see as
// their input, the console fields and the structured-log attributes of a custom receiver.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/ast/value.h"
#include "pexo/util/native.h"

namespace pexo::plugins::logs {

// A point in time with the zone offset it was written in (seconds east of UTC).
struct Time {
  int64_t Seconds = 0;  // since the Unix epoch
  int32_t Nanos = 0;    // 0 .. 999999999
  int32_t OffsetSeconds = 0;

  static Time FromSystem(std::chrono::system_clock::time_point t);
  // RFC 3339 with up to nine fractional digits (trailing zeros dropped) in the time's own zone.
  std::string RFC3339() const;
  // The same instant written in UTC.
  std::string RFC3339UTC() const;
  [[nodiscard]] static ostrel::Result<Time> ParseRFC3339(std::string_view s);
  friend bool operator==(const Time&, const Time&) = default;
};

struct BundleInfoV1 {
  std::string Revision;  // "revision", omitted when empty
  ast::ValuePtr AST() const;
  friend bool operator==(const BundleInfoV1&, const BundleInfoV1&) = default;
};

struct HTTPRequestContext {
  std::map<std::string, std::vector<std::string>> Headers;  // "headers", omitted when empty
  friend bool operator==(const HTTPRequestContext&, const HTTPRequestContext&) = default;
};

struct RequestContext {
  std::optional<HTTPRequestContext> HTTPRequest;  // "http", omitted when absent
  friend bool operator==(const RequestContext&, const RequestContext&) = default;
};

// The error member: its JSON form is that of the error's own record; a plain message text has no
// record of its own and gives an empty object.
struct EventError {
  std::string Message;
  std::string Code;
};

struct EventV1 {
  std::optional<std::map<std::string, std::string>> Labels;
  std::string DecisionID;
  std::string BatchDecisionID;
  std::string TraceID;
  std::string SpanID;
  std::string Revision;
  std::map<std::string, BundleInfoV1> Bundles;
  std::string Path;
  std::string Query;
  std::optional<util::Native> Input;
  std::optional<util::Native> Result;
  util::NativeMap IntermediateResults;
  std::optional<util::Native> MappedResult;
  std::optional<util::Native> NDBuiltinCache;
  std::vector<std::string> Erased;
  std::vector<std::string> Masked;
  std::optional<EventError> Error;
  std::string RequestedBy;
  Time Timestamp;
  std::optional<util::NativeMap> Metrics;
  uint64_t RequestID = 0;
  std::vector<util::NativeMap> RuleLabels;
  std::optional<logs::RequestContext> RequestContext;
  util::NativeMap Custom;

  // The input as a policy value; filled from the decision record or by the first AST call.
  ast::ValuePtr inputAST;

  // The policy value (an object); caches the converted input.
  [[nodiscard]] ostrel::Result<ast::ValuePtr> AST();
  // The JSON form, members in field order.
  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
  // Reads the JSON form back (one object already decoded).
  [[nodiscard]] static ostrel::Result<EventV1> FromNative(const util::Native& v);
};

// The policy value of a native value in plain JSON form.
[[nodiscard]] ostrel::Result<ast::ValuePtr> roundtripJSONToAST(const util::Native& v);
// The value in plain JSON form: scalars unchanged, anything else written as JSON and read again.
[[nodiscard]] ostrel::Result<util::Native> roundTripAny(const util::Native& v);

// The fixed record kind of the console fields and attributes.
inline constexpr std::string_view kDecisionLogType = "ostrel.dev/decision_logs";

// The fields of the console line.
util::NativeMap eventToFields(const EventV1& e);
// The structured-log attributes, in order.
using Attr = std::pair<std::string, util::Native>;
std::vector<Attr> eventToAttrs(const EventV1& e);

}  // namespace pexo::plugins::logs
