#pragma once
// The pieces every call of the client's service connections shares: a gRPC call bound to a context,
// failed statuses as errors, and one unary call by full method name.

#include <chrono>
#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "errors/grpc_status.h"
#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"

namespace ostrel::dsc {

// The binding of a call to a context (BindCall): while it lives, the context's end cancels the call.
// Its end waits for a cancellation under way, which the context runs on its own thread after taking
// the registration out: the call it cancels may go right after.
class CallBinding {
 public:
  CallBinding(const Context& ctx, grpc::ClientContext* call) : guard_(std::make_shared<Guard>()) {
    guard_->call = call;
    reg_ = ctx.OnDone([g = guard_] {
      ostrel::MutexLock lock(g->mu);
      if (g->call != nullptr) g->call->TryCancel();
    });
  }
  ~CallBinding() {
    reg_.Reset();
    ostrel::MutexLock lock(guard_->mu);
    guard_->call = nullptr;
  }
  CallBinding(const CallBinding&) = delete;
  CallBinding& operator=(const CallBinding&) = delete;

 private:
  struct Guard {
    ostrel::Mutex mu;
    grpc::ClientContext* call GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<Guard> guard_;
  DoneRegistration reg_;
};

// Ends the call when ctx ends, and gives it ctx's deadline.
[[nodiscard]] inline CallBinding BindCall(const Context& ctx, grpc::ClientContext* call) {
  if (auto d = ctx.Deadline()) {
    call->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - Clock::now()));
  }
  return CallBinding(ctx, call);
}

// A failed status as an error.
inline Error GRPCError(const grpc::Status& st) {
  if (auto e = errors::StatusToError(st)) return *e;
  return Error("unknown gRPC failure");
}
inline Error GRPCError(grpc::StatusCode code, const std::string& msg) { return GRPCError(grpc::Status(code, msg)); }

// One unary call of `method` ("/package.Service/Method") on `conn`; its status error on failure.
inline Status UnaryCall(const std::shared_ptr<grpc::Channel>& conn, const Context& ctx, const std::string& method,
                        const google::protobuf::Message& req, google::protobuf::Message* resp) {
  grpc::ClientContext call;
  auto reg = BindCall(ctx, &call);
  grpc::Status st = grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message>(
      conn.get(), grpc::internal::RpcMethod(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &call, req, resp);
  if (!st.ok()) return Unexpected(GRPCError(st));
  return OkStatus();
}

}  // namespace ostrel::dsc
