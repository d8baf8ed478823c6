#pragma once
// The tracing and error members of every gRPC server's interceptor chain (the request-id member is in
// request_id.h). Tracing gives each call its own logger, bound to the call's context and carrying the
// request id and the method; the error member turns every failure of a service method into a gRPC
// status with one google.rpc.ErrorInfo detail (a fresh error id as reason, the code as domain, the
// data plus "brevane-http-statuscode" as metadata).
//
// Request messages are never written into records: bodies carry identities, tokens and customer data.
// An error's texts, which may quote a request (a query with a token in it), reach the warning record
// with their strings redacted and cut to a bounded excerpt (logger/redact.h); the caller gets them whole.

#include "internal/grpc/call.h"
#include "logger/logger.h"

namespace ostrel::rpc {

class TracingMiddleware final : public Middleware {
 public:
  explicit TracingMiddleware(logger::Logger log) : logger_(std::move(log)) {}
  Interceptor Stream() override;
  Interceptor Unary() override;

 private:
  const logger::Logger logger_;
};

class ErrorMiddleware final : public Middleware {
 public:
  Interceptor Stream() override;
  Interceptor Unary() override;
};

// The per-call logger of ctx's call: the tracing logger, or a logger that writes nothing.
logger::Logger CallLogger(const Context& ctx);

// Converts a service method's error into the failed status the caller receives (see above); an OK
// result stays OK. `ctx` is the call's context.
[[nodiscard]] Status ConvertError(const Context& ctx, const Status& result);

}  // namespace ostrel::rpc
