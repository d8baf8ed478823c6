#include "internal/grpc/middlewares.h"

#include <chrono>

#include "errors/errors.h"
#include "errors/grpc_status.h"
#include "internal/core/uuid.h"
#include "internal/grpc/request_id.h"
#include "internal/grpc/status.h"
#include "internal/headers/headers.h"
#include "logger/redact.h"

namespace ostrel::rpc {

namespace {

logger::Logger PerCallLogger(const logger::Logger& base, const Context& ctx) {
  if (!base.Enabled()) return base;  // writes nothing, so carries nothing
  auto b = base.With();
  // The known context values (KnownContextValueStrings): the request id.
  if (std::string_view id = RequestIDFrom(ctx); !id.empty()) b.Str(headers::kRequestID, id);
  if (const CallInfo* info = CallInfoFrom(ctx)) b.Str("method", info->full_method);
  return std::move(b).Logger();
}

}  // namespace

logger::Logger CallLogger(const Context& ctx) { return logger::Ctx(ctx); }

Interceptor TracingMiddleware::Unary() {
  return [this](const Context& ctx, ServerCall&, const Handler& next) -> Status {
    logger::Logger log = PerCallLogger(logger_, ctx);
    Context call_ctx = logger::WithContext(ctx, log);
    // The clock is read only for a record that is written.
    const bool traced = log.Passes(logger::Level::kTrace);
    if (!traced) return next(call_ctx);
    log.Trace().Msg("grpc call start");
    auto start = std::chrono::steady_clock::now();
    Status st = next(call_ctx);
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    log.Trace().Float("duration-ms", elapsed.count()).Msg("grpc call end");
    return st;
  };
}

Interceptor TracingMiddleware::Stream() {
  return [this](const Context& ctx, ServerCall&, const Handler& next) -> Status {
    logger::Logger log = PerCallLogger(logger_, ctx);
    Context call_ctx = logger::WithContext(ctx, log);
    log.Trace().Msg("grpc stream call");
    return next(call_ctx);
  };
}

Status ConvertError(const Context& ctx, const Status& result) {
  if (result.has_value()) return OkStatus();
  const Error& err = result.error();
  // A call that ran out of time or was cancelled says so with its own code (DEADLINE_EXCEEDED,
  // CANCELLED), and a request whose bytes do not decode is the caller's mistake (INVALID_ARGUMENT), not
  // a server fault; a status with details stands for a declared error instead.
  if (const auto* s = AsStatus(err); s != nullptr && s->Details().empty() &&
                                     (s->GRPCCode() == static_cast<uint32_t>(Code::kDeadlineExceeded) ||
                                      s->GRPCCode() == static_cast<uint32_t>(Code::kCanceled) ||
                                      s->GRPCCode() == static_cast<uint32_t>(Code::kInvalidArgument))) {
    return result;
  }
  logger::Logger log = errors::Logger(err).value_or(logger::Ctx(ctx));
  // The id ties the caller's answer to this record. Without one (no random bytes to be had) the
  // answer cannot carry its details, as when they cannot be set up below.
  const Result<std::string> error_id = NewUUID();
  // An error without a code keeps its text for the caller, who otherwise cannot tell a mistake of
  // its own from a server fault.
  const std::string cause = err.message();
  errors::CodedError coded =
      errors::UnwrapBrevaneError(err).value_or(cause.empty() ? errors::ErrUnknown() : errors::ErrUnknown().Msg(cause));
  errors::CodedError copy = coded.Str(errors::kHTTPStatusCodeKey, std::to_string(coded->HTTPCode()));

  // The error's texts may quote the request (a whole query, a caller's token in it): the record
  // holds them redacted and cut to a bounded excerpt; the caller still gets them whole.
  auto ev = log.Warn();
  logger::RedactedErr(ev, "error", err);
  ev.Str("error-id", error_id ? *error_id : std::string())
      .Str("error-code", copy->Code())
      .Int("status-code", copy->GRPCCode());
  for (const auto& [k, v] : copy->Data()) ev.Str(k, k == errors::kHTTPStatusCodeKey ? v : logger::RedactedExcerpt(v));
  ev.Msg(copy->Description());

  auto st = error_id ? errors::StatusWithDetails(static_cast<grpc::StatusCode>(copy->GRPCCode()), copy->Message(),
                                                 errors::ErrorInfo(*copy, *error_id))
                     : Result<grpc::Status>(Unexpected(error_id.error()));
  if (!st) {
    auto failed = log.Error();
    logger::RedactedErr(failed, "error", err).AnErr("setup-error", st.error()).Msg("failed to setup error result");
    return Unexpected(
        NewStatusError(Code::kInternal, "internal failure setting up error details, please contact the administrator"));
  }
  if (st->ok()) return OkStatus();
  return Unexpected(NewStatusError(static_cast<int>(st->error_code()), st->error_message(), st->error_details()));
}

Interceptor ErrorMiddleware::Unary() {
  return [](const Context& ctx, ServerCall&, const Handler& next) -> Status {
    Status st = next(ctx);
    return ConvertError(ctx, st);
  };
}

Interceptor ErrorMiddleware::Stream() { return Unary(); }

}  // namespace ostrel::rpc
