/*
 * Gives each served call an id and carries it on to outgoing client calls. On the server side,
 * Intercept reads the caller's id from the metadata, derives the new one, puts it in the response
 * header and runs the rest of the chain with a context that holds it. On the client side,
 * OutgoingContextScope publishes a context through a thread-local pointer, and the factories read
 * the id from there when a call starts. The two sides meet only in the context value that
 * WithRequestID writes and RequestIDFrom reads.
 */
#include "internal/grpc/request_id.h"

#include <cctype>
#include <cstdint>

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/interceptor.h>

#include "internal/core/text.h"
#include "internal/core/uuid.h"
#include "internal/headers/headers.h"

namespace ostrel::rpc {

namespace {
const ContextKey<std::string> kRequestIDKey{"Brevane-Request-Id"};

// Expects groups of 8-4-4-4-12 digits, which puts the hyphens at indexes 8, 13, 18 and 23.
bool IsCanonical(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsHexDigit(s[i])) {
      return false;
    }
  }
  return true;
}
}  // namespace

// The length alone selects the form to check: 38 is 36 plus two braces, 45 is 36 plus the nine
// characters of the prefix.
bool IsValidUUID(std::string_view s) {
  switch (s.size()) {
    case 36:
      return IsCanonical(s);
    case 38:
      return s.front() == '{' && s.back() == '}' && IsCanonical(s.substr(1, 36));
    case 45:
      return s.substr(0, 9) == "urn:uuid:" && IsCanonical(s.substr(9));
    case 32:
      for (char c : s) {
        if (!IsHexDigit(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

// The view points at the string stored for the context, so copy it if it has to outlive that.
std::string_view RequestIDFrom(const Context& ctx) {
  const std::string* v = ctx.Value(kRequestIDKey);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}

Context WithRequestID(const Context& ctx, std::string id) { return WithValue(ctx, kRequestIDKey, std::move(id)); }

namespace {
// IncomingRequestID without a copy: the text lives as long as the call's information.
std::string_view IncomingRequestIDView(const Context& ctx) {
  const CallInfo* info = CallInfoFrom(ctx);
  if (info == nullptr) return {};
  // Metadata keys arrive lower-cased; the mixed-case form is looked up first for callers that
  // build metadata by hand in-process.
  if (auto it = info->metadata.find(headers::kRequestID); it != info->metadata.end()) return it->second;
  return FirstMetadata(info->metadata, headers::kRequestIDMetadata);
}
}  // namespace

std::string IncomingRequestID(const Context& ctx) { return std::string(IncomingRequestIDView(ctx)); }

Result<std::string> MakeRequestID(std::string_view incoming) {
  // Drawn before the incoming id is looked at, since both outcomes need it.
  OSTREL_ASSIGN_OR_RETURN(std::string fresh, NewUUID());
  if (!incoming.empty()) {
    // Without a dot, find returns npos and the whole text is the root. Only the root is kept, so
    // "R.a.b" becomes "R.<fresh>" and the id does not grow from hop to hop; ".x" has an empty root
    // and yields a fresh id.
    std::string_view root = incoming.substr(0, incoming.find('.'));
    if (IsValidUUID(root)) return std::string(root) + "." + fresh;
  }
  return fresh;
}

std::map<std::string, std::string> KnownContextValueStrings(const Context& ctx) {
  std::map<std::string, std::string> out;
  if (auto id = RequestIDFrom(ctx); !id.empty()) out.emplace(std::string(headers::kRequestID), std::string(id));
  return out;
}

namespace {
Status Intercept(const Context& ctx, ServerCall& call, const Handler& next) {
  OSTREL_ASSIGN_OR_RETURN(std::string id, MakeRequestID(IncomingRequestIDView(ctx)));
  // Must come before next: once a handler has written to its stream, SetHeader fails. It also has
  // to precede the move of id below. If either step fails, the handler does not run.
  OSTREL_RETURN_IF_ERROR(call.SetHeader(headers::kRequestIDMetadata, id));
  return next(WithRequestID(ctx, std::move(id)));
}
}  // namespace

Interceptor RequestIDMiddleware::Stream() { return Intercept; }
Interceptor RequestIDMiddleware::Unary() { return Intercept; }

namespace {
// Points at the context inside the innermost live scope of this thread; null outside any scope.
thread_local const Context* t_outgoing = nullptr;

namespace gx = grpc::experimental;

class RequestIDClientInterceptor final : public gx::Interceptor {
 public:
  // Holds its own copy of the id, because the scope may end while the call is still running.
  explicit RequestIDClientInterceptor(std::string id) : id_(std::move(id)) {}
  void Intercept(gx::InterceptorBatchMethods* methods) override {
    // Intercept runs for each batch of operations of the call; the id belongs only in the one that
    // sends the initial metadata.
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->emplace(std::string(headers::kRequestIDMetadata), id_);
    }
    // Needed for every batch, changed or not: the call would hang without it.
    methods->Proceed();
  }

 private:
  const std::string id_;
};

class RequestIDClientFactory final : public gx::ClientInterceptorFactoryInterface {
 public:
  explicit RequestIDClientFactory(bool unary) : unary_(unary) {}
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override {
    // With both factories on a connection, exactly one of them handles a given call. A null result
    // means the call gets no interceptor from this factory.
    if ((info->type() == gx::ClientRpcInfo::Type::UNARY) != unary_) return nullptr;
    const Context* ctx = OutgoingContext();
    if (ctx == nullptr) return nullptr;
    std::string_view id = RequestIDFrom(*ctx);
    if (id.empty()) return nullptr;
    // gRPC takes ownership of the returned interceptor.
    return new RequestIDClientInterceptor(std::string(id));
  }

 private:
  const bool unary_;
};
}  // namespace

// The pointer refers to the scope's own copy, so the caller's ctx may go away first.
OutgoingContextScope::OutgoingContextScope(const Context& ctx) : ctx_(ctx), previous_(t_outgoing) {
  t_outgoing = &ctx_;
}
// Restores what the constructor found, which is right only if nested scopes end in reverse order.
OutgoingContextScope::~OutgoingContextScope() { t_outgoing = previous_; }

const Context* OutgoingContext() { return t_outgoing; }

std::shared_ptr<gx::ClientInterceptorFactoryInterface> RequestIDMiddleware::UnaryClient() {
  return std::make_shared<RequestIDClientFactory>(/*unary=*/true);
}
std::shared_ptr<gx::ClientInterceptorFactoryInterface> RequestIDMiddleware::StreamClient() {
  return std::make_shared<RequestIDClientFactory>(/*unary=*/false);
}

}  // namespace ostrel::rpc
