#pragma once
// The floor a gRPC server's unary calls are measured against: an empty handler on the runtime's async
// generic API, one completion queue per thread, each polled by its one thread, which answers every
// method with an empty message and OK as soon as it has read the request. A quarter of the processors'
// threads, at least two: more than the load keeps busy only cost wake-ups.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "internal/core/mutex.h"

namespace ostrel::bench {

class LeanGrpcServer {
 public:
  // Listens on a free loopback port (0 when it could not).
  LeanGrpcServer() {
    grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterAsyncGenericService(&service_);
    const int threads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()) / 4);
    for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(&service_, b.AddCompletionQueue()));
    server_ = b.BuildAndStart();
    if (server_ == nullptr) {
      port_ = 0;
      return;
    }
    for (auto& w : workers_) w->Start();
  }
  ~LeanGrpcServer() {
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    for (auto& w : workers_) w->Stop();
  }
  int port() const { return port_; }

 private:
  struct Slot {
    enum class State { kAccept, kRead, kFinish };
    State state = State::kAccept;
    std::optional<grpc::GenericServerContext> ctx;
    std::optional<grpc::GenericServerAsyncReaderWriter> stream;
    grpc::ByteBuffer request;
  };

  class Worker {
   public:
    Worker(grpc::AsyncGenericService* service, std::unique_ptr<grpc::ServerCompletionQueue> cq)
        : service_(service), cq_(std::move(cq)), empty_(nullptr, 0) {}
    void Start() {
      {
        ostrel::MutexLock lock(mu_);
        for (int i = 0; i < 64; ++i) Accept(NewSlot());
      }
      thread_ = std::thread([this] { Loop(); });
    }
    void Stop() {
      {
        ostrel::MutexLock lock(mu_);
        stopping_ = true;
        cq_->Shutdown();
      }
      if (thread_.joinable()) thread_.join();
    }

   private:
    Slot* NewSlot() {
      if (free_.empty()) {
        owned_.push_back(std::make_unique<Slot>());
        return owned_.back().get();
      }
      Slot* s = free_.back();
      free_.pop_back();
      return s;
    }
    void Accept(Slot* s) {
      s->state = Slot::State::kAccept;
      s->ctx.emplace();
      s->stream.emplace(&*s->ctx);
      service_->RequestCall(&*s->ctx, &*s->stream, cq_.get(), cq_.get(), s);
    }
    void Release(Slot* s) {
      s->stream.reset();
      s->ctx.reset();
      s->request.Clear();
      free_.push_back(s);
    }
    void Loop() {
      void* tag = nullptr;
      bool ok = false;
      while (cq_->Next(&tag, &ok)) {
        auto* s = static_cast<Slot*>(tag);
        ostrel::MutexLock lock(mu_);
        if (stopping_) {
          Release(s);
          continue;
        }
        switch (s->state) {
          case Slot::State::kAccept:
            if (!ok) {
              Release(s);
              break;
            }
            Accept(NewSlot());
            s->state = Slot::State::kRead;
            s->stream->Read(&s->request, s);
            break;
          case Slot::State::kRead:
            s->state = Slot::State::kFinish;
            s->stream->WriteAndFinish(empty_, grpc::WriteOptions(), grpc::Status::OK, s);
            break;
          case Slot::State::kFinish:
            Release(s);
            break;
        }
      }
    }

    grpc::AsyncGenericService* service_;
    std::unique_ptr<grpc::ServerCompletionQueue> cq_;
    grpc::ByteBuffer empty_;
    std::thread thread_;
    ostrel::Mutex mu_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Slot>> owned_;
    std::vector<Slot*> free_;
  };

  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace ostrel::bench
