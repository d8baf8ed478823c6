#include "internal/grpc/request_id.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/interceptor.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include "internal/core/text.h"
#include "internal/headers/headers.h"

namespace ostrel::rpc {

namespace {
const ContextKey<std::string> kRequestIDKey{"Brevane-Request-Id"};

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

namespace {
// Random bytes from the system's secure source, drawn 1 KiB at a time per thread: one system call
// serves 64 UUIDs. The kernel's source is used directly because a library generator sets itself up
// anew on every thread, and the gRPC servers start and end handler threads all the time.
class RandomPool {
 public:
  void Fill(uint8_t* out, size_t n) {
    if (left_ < n) Refill();
    uint8_t* from = buf_ + sizeof buf_ - left_;
    std::memcpy(out, from, n);
    std::memset(from, 0, n);  // bytes handed out are not kept
    left_ -= n;
  }

 private:
  void Refill() {
    size_t got = 0;
    while (got < sizeof buf_) {
      ssize_t n = getrandom(buf_ + got, sizeof buf_ - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (got < sizeof buf_ && RAND_bytes(buf_, sizeof buf_) != 1) {
      // Neither source answered; fall back to the standard one so a request id never repeats by accident.
      std::random_device rd;
      for (auto& x : buf_) x = static_cast<uint8_t>(rd());
    }
    left_ = sizeof buf_;
  }
  uint8_t buf_[1024];
  size_t left_ = 0;
};
}  // namespace

std::string NewUUID() {
  thread_local RandomPool pool;
  uint8_t b[16];
  pool.Fill(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out(36, '-');
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = HexDigit(b[i] >> 4);
    out[at++] = HexDigit(b[i]);
  }
  return out;
}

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

std::string MakeRequestID(std::string_view incoming) {
  std::string fresh = NewUUID();
  if (!incoming.empty()) {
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
  std::string id = MakeRequestID(IncomingRequestIDView(ctx));
  OSTREL_RETURN_IF_ERROR(call.SetHeader(headers::kRequestIDMetadata, id));
  return next(WithRequestID(ctx, std::move(id)));
}
}  // namespace

Interceptor RequestIDMiddleware::Stream() { return Intercept; }
Interceptor RequestIDMiddleware::Unary() { return Intercept; }

namespace {
thread_local const Context* t_outgoing = nullptr;

namespace gx = grpc::experimental;

class RequestIDClientInterceptor final : public gx::Interceptor {
 public:
  explicit RequestIDClientInterceptor(std::string id) : id_(std::move(id)) {}
  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->emplace(std::string(headers::kRequestIDMetadata), id_);
    }
    methods->Proceed();
  }

 private:
  const std::string id_;
};

class RequestIDClientFactory final : public gx::ClientInterceptorFactoryInterface {
 public:
  explicit RequestIDClientFactory(bool unary) : unary_(unary) {}
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override {
    if ((info->type() == gx::ClientRpcInfo::Type::UNARY) != unary_) return nullptr;
    const Context* ctx = OutgoingContext();
    if (ctx == nullptr) return nullptr;
    std::string_view id = RequestIDFrom(*ctx);
    if (id.empty()) return nullptr;
    return new RequestIDClientInterceptor(std::string(id));
  }

 private:
  const bool unary_;
};
}  // namespace

OutgoingContextScope::OutgoingContextScope(const Context& ctx) : ctx_(ctx), previous_(t_outgoing) {
  t_outgoing = &ctx_;
}
OutgoingContextScope::~OutgoingContextScope() { t_outgoing = previous_; }

const Context* OutgoingContext() { return t_outgoing; }

std::shared_ptr<gx::ClientInterceptorFactoryInterface> RequestIDMiddleware::UnaryClient() {
  return std::make_shared<RequestIDClientFactory>(/*unary=*/true);
}
std::shared_ptr<gx::ClientInterceptorFactoryInterface> RequestIDMiddleware::StreamClient() {
  return std::make_shared<RequestIDClientFactory>(/*unary=*/false);
}

}  // namespace ostrel::rpc
