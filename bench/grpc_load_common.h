#pragma once
// The load program shared by the gRPC benchmarks: servers in child processes of their own, a client
// that keeps a number of unary calls in flight and records their latencies, and the CPU time a server
// process used.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "internal/core/mutex.h"

namespace ostrel::bench {

struct Child {
  pid_t pid = -1;
  int port = 0;
};

// What runs as each child starts: in the child before it serves, and in this process before the child
// is let go (so that what it sets up there sees the child's every thread). Both optional.
struct ChildHooks {
  void (*in_child)(int kind) = nullptr;
  void (*in_parent)(int kind, pid_t pid) = nullptr;
};
inline ChildHooks& ChildStartHooks() {
  static ChildHooks hooks;
  return hooks;
}

// The servers of one benchmark program, each in a child process of its own, started before the program
// makes any gRPC object of its own: serve(kind, port_fd, gone_fd) runs in the child, writes the port
// it listens on to port_fd and serves until gone_fd reaches its end (this process ended). They are
// stopped when this process exits.
inline std::vector<Child>& Children(int kinds = 0, void (*serve)(int kind, int port_fd, int gone_fd) = nullptr) {
  static std::vector<Child>* children = [kinds, serve] {
    auto* v = new std::vector<Child>();
    for (int kind = 0; kind < kinds; ++kind) {
      int ports[2], gone[2], go[2];
      if (pipe(ports) != 0 || pipe(gone) != 0 || pipe(go) != 0) std::abort();
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ports[0]);
        close(gone[1]);
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);  // until the parent has set up what follows the child
        close(go[0]);
        if (ChildStartHooks().in_child != nullptr) ChildStartHooks().in_child(kind);
        serve(kind, ports[1], gone[0]);
      }
      close(ports[1]);
      close(gone[0]);  // the write end stays open until this process ends
      close(go[0]);
      if (ChildStartHooks().in_parent != nullptr) ChildStartHooks().in_parent(kind, pid);
      (void)!write(go[1], "g", 1);
      close(go[1]);
      Child c;
      c.pid = pid;
      if (read(ports[0], &c.port, sizeof c.port) != sizeof c.port) c.port = 0;
      close(ports[0]);
      v->push_back(c);
    }
    std::atexit([] {
      for (const Child& c : Children()) {
        kill(c.pid, SIGTERM);
        waitpid(c.pid, nullptr, 0);
      }
    });
    return v;
  }();
  return *children;
}

// User plus system CPU seconds of a process.
inline double ProcessCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close_paren + 2;
  while (at < line.size()) {
    size_t sp = line.find(' ', at);
    if (sp == std::string::npos) sp = line.size();
    fields.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  // Fields from the state on: utime and stime are the 12th and 13th after it.
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// The context switches of a process's live threads so far (voluntary and not): a thread hand-off
// costs one or two of them, so their number per call shows how often a call changes threads.
inline double ProcessSwitches(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

inline grpc::ByteBuffer Serialized(const google::protobuf::Message& m) {
  std::string bytes = m.SerializeAsString();
  grpc::Slice s(bytes);
  return grpc::ByteBuffer(&s, 1);
}

// Keeps `concurrency` calls in flight until `total` have completed; returns the latencies (µs).
class Load {
 public:
  Load(std::vector<std::unique_ptr<grpc::GenericStub>>& stubs, std::string method, grpc::ByteBuffer request,
       bool with_key, int concurrency, int total)
      : stubs_(stubs),
        method_(std::move(method)),
        request_(std::move(request)),
        with_key_(with_key),
        total_(total),
        concurrency_(concurrency) {
    latencies_.resize(static_cast<size_t>(total));
  }

  bool Run() {
    for (int i = 0; i < concurrency_; ++i) Issue(i);
    ostrel::UniqueLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return done_ == total_; });
    return failed_.load() == 0;
  }
  std::vector<double>& latencies() { return latencies_; }

 private:
  struct Call {
    grpc::ClientContext ctx;
    grpc::ByteBuffer resp;
    std::chrono::steady_clock::time_point start;
    int slot = 0;
  };

  void Issue(int lane) {
    int slot = started_.fetch_add(1);
    if (slot >= total_) return;
    auto* call = new Call();
    call->slot = slot;
    if (with_key_) call->ctx.AddMetadata("authorization", "basic bench-key");
    call->start = std::chrono::steady_clock::now();
    auto& stub = *stubs_[static_cast<size_t>(lane) % stubs_.size()];
    stub.UnaryCall(
        &call->ctx, method_, grpc::StubOptions(), &request_, &call->resp, [this, call, lane](grpc::Status st) {
          latencies_[static_cast<size_t>(call->slot)] =
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - call->start).count();
          if (!st.ok()) failed_.fetch_add(1);
          delete call;
          Issue(lane);
          ostrel::MutexLock lock(mu_);
          if (++done_ == total_) cv_.notify_all();
        });
  }

  std::vector<std::unique_ptr<grpc::GenericStub>>& stubs_;
  const std::string method_;
  const grpc::ByteBuffer request_;
  const bool with_key_;
  const int total_;
  const int concurrency_;
  std::atomic<int> started_{0};
  std::atomic<int> failed_{0};
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  int done_ GUARDED_BY(mu_) = 0;
  std::vector<double> latencies_;
};

}  // namespace ostrel::bench
