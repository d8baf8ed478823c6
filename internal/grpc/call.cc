/*
 * Runs a call through its interceptors and keeps the per-thread slot for its answer. AsGRPCOptions
 * turns middlewares into a unary and a stream chain, and RunChain walks such a chain recursively,
 * each `next` starting the following member until the handler is reached. The call's information
 * travels inside the context, so whoever holds a derived context can look it up. The answer slot
 * is a thread-local pointer instead, so it is visible only on the thread that offered it.
 */
#include "internal/grpc/call.h"

#include <utility>

#include "internal/grpc/answer.h"

namespace ostrel::rpc {

ServerCall::~ServerCall() = default;
Middleware::~Middleware() = default;

ServerOptions AsGRPCOptions(const Middlewares& middlewares) {
  ServerOption unary{ServerOption::Kind::kUnaryChain, {}, {}};
  ServerOption stream{ServerOption::Kind::kStreamChain, {}, {}};
  for (const auto& m : middlewares) {
    if (m == nullptr) continue;
    // Both options own the middleware, even where it supplies no interceptor for one of them: an
    // interceptor may hold a bare pointer to its middleware, as the tracing ones do.
    unary.owners.push_back(m);
    stream.owners.push_back(m);
    if (auto u = m->Unary()) unary.chain.push_back(std::move(u));
    if (auto s = m->Stream()) stream.chain.push_back(std::move(s));
  }
  return {std::move(unary), std::move(stream)};
}

namespace {
const ContextKey<std::shared_ptr<const CallInfo>> kCallInfoKey{"grpc-call"};

// One run of a chain. Each member's `next` captures only this run and its position, which a Handler
// holds without an allocation of its own; a capture of every reference would cost one per member and call.
struct ChainRun {
  const std::vector<const Interceptor*>& chain;
  ServerCall& call;
  const Handler& handler;
};

// With two members, position 0 and 1 run interceptors and position 2 runs the handler. A member
// that returns without calling `next` ends the call there, and its status goes back outwards.
Status RunFrom(const ChainRun& run, size_t i, const Context& ctx) {
  if (i == run.chain.size()) return run.handler(ctx);
  const ChainRun* r = &run;
  return (*run.chain[i])(ctx, run.call,
                         Handler([r, i](const Context& next_ctx) { return RunFrom(*r, i + 1, next_ctx); }));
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
  // `run` lives on this stack frame and the `next` handlers point to it, so none may be kept or
  // called after RunChain returns.
  const ChainRun run{chain, call, handler};
  return RunFrom(run, 0, ctx);
}

}  // namespace ostrel::rpc

namespace ostrel::rpc {

namespace {
thread_local AnswerSlot* offered_answer = nullptr;
}  // namespace

AnswerSlot* CurrentAnswerSlot() { return offered_answer; }

// Scopes nest like a stack, so they must end in reverse order on the thread that made them.
ScopedAnswerSlot::ScopedAnswerSlot(AnswerSlot* slot) : before_(offered_answer) { offered_answer = slot; }
ScopedAnswerSlot::~ScopedAnswerSlot() { offered_answer = before_; }

}  // namespace ostrel::rpc
