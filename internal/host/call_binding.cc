#include "internal/core/mutex.h"
#include "internal/host/gateway.h"

#include <grpcpp/client_context.h>

#include <chrono>

namespace ostrel::host {

// The call the request's end cancels, until the binding lets go of it: the context's callback may
// still run after its registration is dropped, so it reaches the call only through this.
struct CallBinding::State {
  ostrel::Mutex mu;
  grpc::ClientContext* cctx GUARDED_BY(mu) = nullptr;
};

CallBinding::CallBinding(const HttpRequest& req, grpc::ClientContext& cctx) : state_(std::make_shared<State>()) {
  if (auto dl = req.ctx.Deadline()) {
    cctx.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*dl - Clock::now()));
  }
  state_->cctx = &cctx;
  reg_ = req.ctx.OnDone([state = state_] {
    ostrel::MutexLock lock(state->mu);
    if (state->cctx != nullptr) state->cctx->TryCancel();
  });
}

CallBinding::CallBinding(CallBinding&& o) noexcept : state_(std::move(o.state_)), reg_(std::move(o.reg_)) {}

CallBinding& CallBinding::operator=(CallBinding&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    reg_ = std::move(o.reg_);
  }
  return *this;
}

CallBinding::~CallBinding() { Release(); }

void CallBinding::Release() {
  reg_.Reset();
  if (state_ == nullptr) return;
  ostrel::MutexLock lock(state_->mu);
  state_->cctx = nullptr;
}

}  // namespace ostrel::host
