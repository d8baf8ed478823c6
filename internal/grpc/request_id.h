#pragma once
// Request ids: every call gets one, made of the caller's root UUID (when it sent a valid one in
// "Brevane-Request-Id") and a fresh UUID for this hop. The id is stored in the call's context, sent
// back in the response header metadata and added to every log record written during the call.

#include <map>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/grpc/call.h"

namespace ostrel::rpc {

// A random (version 4) UUID in canonical lower-case form, from the system's secure random source.
std::string NewUUID();

// True for 36-character hyphenated UUIDs, the same in braces, with the "urn:uuid:" prefix, or 32 bare
// hexadecimal digits (either case; version and variant unchecked).
bool IsValidUUID(std::string_view s);

// The request id stored in ctx, or empty text.
std::string_view RequestIDFrom(const Context& ctx);
Context WithRequestID(const Context& ctx, std::string id);

// The request id the caller sent ("Brevane-Request-Id", else "brevane-request-id"), or empty text.
std::string IncomingRequestID(const Context& ctx);

// The id for a call: "<caller root>.<new uuid>" when the caller's id starts with a valid UUID before
// its first ".", else a new UUID.
std::string MakeRequestID(std::string_view incoming);

// The known context values as key → text (the request id under "Brevane-Request-Id"), non-empty only.
std::map<std::string, std::string> KnownContextValueStrings(const Context& ctx);

class RequestIDMiddleware final : public Middleware {
 public:
  Interceptor Stream() override;
  Interceptor Unary() override;
};

}  // namespace ostrel::rpc
