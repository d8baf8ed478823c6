#include "internal/grpc/call.h"

#include <utility>

namespace ostrel::rpc {

ServerCall::~ServerCall() = default;
Middleware::~Middleware() = default;

ServerOptions AsGRPCOptions(const Middlewares& middlewares) {
  ServerOption unary{ServerOption::Kind::kUnaryChain, {}, {}};
  ServerOption stream{ServerOption::Kind::kStreamChain, {}, {}};
  for (const auto& m : middlewares) {
    if (m == nullptr) continue;
    unary.owners.push_back(m);
    stream.owners.push_back(m);
    if (auto u = m->Unary()) unary.chain.push_back(std::move(u));
    if (auto s = m->Stream()) stream.chain.push_back(std::move(s));
  }
  return {std::move(unary), std::move(stream)};
}

namespace {
const ContextKey<std::shared_ptr<const CallInfo>> kCallInfoKey{"grpc-call"};

Status RunFrom(const std::vector<const Interceptor*>& chain, size_t i, const Context& ctx, ServerCall& call,
               const Handler& handler) {
  if (i == chain.size()) return handler(ctx);
  return (*chain[i])(ctx, call,
                     [&](const Context& next_ctx) { return RunFrom(chain, i + 1, next_ctx, call, handler); });
}
}  // namespace

const CallInfo* CallInfoFrom(const Context& ctx) {
  const auto* p = ctx.Value(kCallInfoKey);
  return p == nullptr ? nullptr : p->get();
}

Context WithCallInfo(const Context& ctx, std::shared_ptr<const CallInfo> info) {
  return WithValue(ctx, kCallInfoKey, std::move(info));
}

std::string_view FirstMetadata(const Metadata& md, std::string_view key) {
  auto it = md.find(key);
  return it == md.end() ? std::string_view() : std::string_view(it->second);
}

Status RunChain(const std::vector<const Interceptor*>& chain, const Context& ctx, ServerCall& call,
                const Handler& handler) {
  return RunFrom(chain, 0, ctx, call, handler);
}

}  // namespace ostrel::rpc
