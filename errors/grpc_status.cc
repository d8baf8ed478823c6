/*
 * Carries coded errors through gRPC statuses and back. Going out, GRPCStatus turns the error into
 * an ErrorInfo and StatusWithDetails packs that into a serialised google.rpc.Status, which becomes
 * the binary details of the status. Coming in, the same bytes are parsed again, either to rebuild
 * the declared error through the registry or to read the HTTP status from the metadata. The
 * functions keep no state of their own, but a domain can be resolved only if its code was declared
 * in this process beforehand.
 */
#include "errors/grpc_status.h"

#include <charconv>
#include <string>

#include "errors/errors_internal.h"
#include "google/rpc/status.pb.h"

namespace ostrel::errors {

namespace {

constexpr std::string_view kDetailsFailure =
    "internal failure setting up error details, please contact the administrator";

// Parses the details of a status; false when there are none (empty or unreadable).
bool ParseDetails(std::string_view details, google::rpc::Status* out) {
  if (details.empty()) return false;
  if (!out->ParseFromArray(details.data(), static_cast<int>(details.size()))) return false;
  // A record that parses but lists no details counts as having none, so FromStatusParts answers
  // with E00000 instead of nothing.
  return out->details_size() > 0;
}

// The decimal integer in `text`: an optional "+", then digits and nothing else.
Result<int64_t> ParseDecimal(std::string_view text) {
  int64_t v = 0;
  const char* b = text.data();
  const char* e = text.data() + text.size();
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  // Syntax is tested before range: for "12x" the scan stops at the x, short of the end, while
  // "99999999999999999999" is consumed to its end and falls through to the range error.
  if (text.empty() || r.ptr != e || r.ec == std::errc::invalid_argument) {
    return Unexpected(Errorf("parsing %q: not a decimal integer", text));
  }
  if (r.ec == std::errc::result_out_of_range) {
    return Unexpected(Errorf("parsing %q: value out of range", text));
  }
  return v;
}

}  // namespace

namespace detail {

std::optional<CodedError> FromStatusParts(uint32_t /*code*/, std::string_view message, std::string_view details) {
  google::rpc::Status st;
  if (!ParseDetails(details, &st)) return ErrUnknown().Msg(message);
  for (const auto& any : st.details()) {
    if (!any.Is<google::rpc::ErrorInfo>()) continue;
    google::rpc::ErrorInfo info;
    if (!any.UnpackTo(&info)) continue;
    // The first readable ErrorInfo settles the result: an undeclared domain gives none at once,
    // and later details are not tried.
    auto declared = LookupBrevaneError(info.domain());
    if (!declared.has_value()) return std::nullopt;
    // A copy of the declared record whose data is exactly the sender's metadata.
    CodedError out = declared->Copy();
    for (const auto& [k, v] : info.metadata()) out = out.Str(k, v);
    return out;
  }
  return std::nullopt;
}

}  // namespace detail

google::rpc::ErrorInfo ErrorInfo(const BrevaneError& err, std::string_view reason) {
  google::rpc::ErrorInfo info;
  info.set_reason(std::string(reason));
  info.set_domain(err.Code());
  auto* md = info.mutable_metadata();
  // The HTTP status entry is written after the data so that it replaces an entry of the same name,
  // which an error decoded from a received status already carries.
  for (const auto& [k, v] : err.Data()) (*md)[k] = v;
  (*md)[std::string(kHTTPStatusCodeKey)] = std::to_string(err.HTTPCode());
  return info;
}

Result<grpc::Status> StatusWithDetails(grpc::StatusCode code, std::string_view message,
                                       const google::rpc::ErrorInfo& details) {
  google::rpc::Status st;
  st.set_code(static_cast<int32_t>(code));
  st.set_message(std::string(message));
  if (!st.add_details()->PackFrom(details)) return Unexpected(Error("failed to pack error details"));
  std::string bin;
  if (!st.SerializeToString(&bin)) return Unexpected(Error("failed to serialise error details"));
  return grpc::Status(code, std::string(message), std::move(bin));
}

grpc::Status GRPCStatus(const BrevaneError& err) {
  // The message sent is the fixed description; text added with Msg travels in the metadata
  // instead.
  auto st = StatusWithDetails(static_cast<grpc::StatusCode>(err.GRPCCode()), err.Description(), ErrorInfo(err, ""));
  if (!st) return grpc::Status(grpc::StatusCode::INTERNAL, std::string(kDetailsFailure));
  return *st;
}

std::optional<CodedError> FromGRPCStatus(const grpc::Status& status) {
  return detail::FromStatusParts(static_cast<uint32_t>(status.error_code()), status.error_message(),
                                 status.error_details());
}

std::optional<Error> StatusToError(const grpc::Status& status) {
  if (status.ok()) return std::nullopt;
  return Error(std::make_shared<StatusError>(static_cast<uint32_t>(status.error_code()), status.error_message(),
                                             status.error_details()));
}

std::optional<int> CustomErrorHandler(const Context& ctx, const grpc::Status& status) {
  google::rpc::Status st;
  if (!ParseDetails(status.error_details(), &st)) return std::nullopt;
  for (const auto& any : st.details()) {
    if (!any.Is<google::rpc::ErrorInfo>()) continue;
    google::rpc::ErrorInfo info;
    if (!any.UnpackTo(&info)) continue;
    auto it = info.metadata().find(std::string(kHTTPStatusCodeKey));
    // An ErrorInfo without the entry is passed over without a log line. The domain is not looked
    // up, so an undeclared code can still choose the status.
    if (it == info.metadata().end()) continue;
    auto code = ParseDecimal(it->second);
    // A number outside the range becomes the same kind of failure as unreadable text, so one
    // branch logs both: 99 and 600 are refused, 100 and 599 pass.
    if (code && (*code < 100 || *code > 599)) {
      code = Unexpected(Errorf("http status code %d out of range", *code));
    }
    if (!code) {
      logger::Ctx(ctx)
          .Error()
          .Err(code.error())
          .Msg("Failed to detect http status code associated with this BrevaneError");
      continue;
    }
    return static_cast<int>(*code);
  }
  return std::nullopt;
}

}  // namespace ostrel::errors
