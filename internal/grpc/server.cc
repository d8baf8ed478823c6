#include "internal/grpc/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>

#include "client/client.h"
#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "internal/grpc/reflection.h"

namespace ostrel::rpc {

ServerStream::~ServerStream() = default;

size_t ServerStream::ReadSome(std::vector<std::string>* messages, size_t max) {
  if (max == 0) return 0;
  if (messages->empty()) messages->resize(1);
  return Read(&(*messages)[0]) ? 1 : 0;
}

size_t ServerStream::ReadSomeFor(std::vector<std::string>* messages, size_t max, std::chrono::milliseconds,
                                 bool* timed_out) {
  *timed_out = false;
  return ReadSome(messages, max);
}

Status ServerStream::WriteMany(std::string_view messages, std::span<const size_t> ends) {
  size_t begin = 0;
  for (size_t end : ends) {
    OSTREL_RETURN_IF_ERROR(Write(messages.substr(begin, end - begin)));
    begin = end;
  }
  return OkStatus();
}

const Error& ErrServerStopped() {
  static const auto* e = new Error("server stopped");
  return *e;
}

Error BadRequestMessage(std::string_view type_name) {
  return NewStatusError(Code::kInternal, Format("grpc: error unmarshalling request of type %s", type_name));
}

namespace {

// A stream write that could not be made: the transport closed or failed it.
Error ErrTransportClosing() { return NewStatusError(Code::kUnavailable, "transport is closing"); }

// Opens when the server starts; a server shut down before it started releases its waiters with an error.
class Gate {
 public:
  void Open() {
    {
      ostrel::MutexLock lock(mu_);
      open_ = true;
    }
    fast_.store(true, std::memory_order_release);
    cv_.notify_all();
  }
  void Close() {
    {
      ostrel::MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool IsOpen() const { return fast_.load(std::memory_order_acquire); }
  // True when calls may proceed.
  bool Wait() {
    if (fast_.load(std::memory_order_acquire)) return true;
    ostrel::UniqueLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return open_ || closed_; });
    return open_;
  }

 private:
  std::atomic<bool> fast_{false};
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

struct Chains {
  std::vector<const Interceptor*> unary;
  std::vector<const Interceptor*> stream;
};

// Copies the bytes of buf into *out, reusing its memory; a buffer in one slice (as a message mostly
// is) is copied without listing its slices.
void CopyTo(const grpc::ByteBuffer& buf, std::string* out) {
  out->clear();
  grpc::Slice single;
  if (buf.TrySingleSlice(&single).ok()) {
    out->assign(reinterpret_cast<const char*>(single.begin()), single.size());
    return;
  }
  std::vector<grpc::Slice> slices;
  (void)buf.Dump(&slices);
  out->reserve(buf.Length());
  for (const auto& s : slices) out->append(reinterpret_cast<const char*>(s.begin()), s.size());
}

std::string ToString(const grpc::ByteBuffer& buf) {
  std::string out;
  CopyTo(buf, &out);
  return out;
}

// Sets *out to the bytes of s. The buffer is swapped in: a ByteBuffer assigned from another copies it.
void SetBuffer(grpc::ByteBuffer* out, std::string_view s) {
  grpc::Slice slice(s.data(), s.size());
  grpc::ByteBuffer buf(&slice, 1);
  out->Swap(&buf);
}

grpc::Status ToGrpc(const Status& st) {
  if (st.has_value()) return grpc::Status::OK;
  int code = 0;
  std::string message, details;
  ToStatusParts(st.error(), &code, &message, &details);
  if (code == 0) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(code), message, details);
}

// What a forced stop does to the calls that still run: every call's context derives from `ctx`, so
// ending it ends them all, and from then on the calls answer CANCELLED.
class ForcedStop {
 public:
  ForcedStop() {
    auto [ctx, cancel] = WithCancelCause(Context::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
  }
  const Context& context() const { return ctx_; }
  void Trigger() {
    forced_.store(true);
    cancel_(ErrServerStopped());
  }
  bool Triggered() const { return forced_.load(); }

 private:
  Context ctx_;
  std::function<void(Error)> cancel_;
  std::atomic<bool> forced_{false};
};

// The answer of a call that was still running when the server had to stop by force, whatever its
// handler returned afterwards.
grpc::Status CutOff() { return grpc::Status(grpc::StatusCode::CANCELLED, "server stopped"); }

// How long a stop waits, after the streams it ended have sent their status, before the transports
// close: time for the clients to read it.
constexpr std::chrono::milliseconds kStreamStatusLinger{100};

// The deadline the caller gave the call, if any.
std::optional<Clock::time_point> CallDeadline(grpc::ServerContextBase* sctx) {
  const auto deadline = sctx->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(deadline - std::chrono::system_clock::now());
}

// The context of one call: its deadline, its call information, and the end of a forced stop (or of
// `base`, which derives from it).
Context CallContext(grpc::ServerContextBase* sctx, std::shared_ptr<const CallInfo> info, const Context& base) {
  Context ctx = base;
  if (auto deadline = CallDeadline(sctx)) {
    auto [dctx, cancel] = WithDeadline(ctx, *deadline);
    (void)cancel;  // ends with the deadline; the context is dropped when the call ends
    ctx = dctx;
  }
  return WithCallInfo(ctx, std::move(info));
}

// The answer of a unary call whose request message never came: its client ended the call first (at
// its deadline, or by cancelling it or closing the connection), so the method does not run on an
// empty request, and the call ends with the code its caller already has, which no one logs as a fault.
Status MissingRequest(const Context& ctx, grpc::ServerContextBase* sctx) {
  const bool late =
      ctx.Done() ? Is(ctx.Err().error(), ErrDeadlineExceeded()) : sctx->deadline() <= std::chrono::system_clock::now();
  if (late) return Unexpected(NewStatusError(Code::kDeadlineExceeded, "context deadline exceeded"));
  return Unexpected(NewStatusError(Code::kCanceled, "the call ended before its request arrived"));
}

std::string_view GRPCType(MethodKind kind) {
  switch (kind) {
    case MethodKind::kUnary:
      return "unary";
    case MethodKind::kClientStreaming:
      return "client_stream";
    case MethodKind::kServerStreaming:
      return "server_stream";
    case MethodKind::kBidiStreaming:
      return "bidi_stream";
  }
  return "unary";
}

std::shared_ptr<CallInfo> MakeInfo(grpc::ServerContextBase* sctx, const std::string& path, MethodKind kind,
                                   Clock::time_point arrival = Clock::now()) {
  auto info = std::make_shared<CallInfo>();
  info->full_method = path;
  info->grpc_type = GRPCType(kind);
  info->arrival = arrival;
  for (const auto& [k, v] : sctx->client_metadata()) {
    info->metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return info;
}

class CallImpl final : public ServerCall {
 public:
  CallImpl(grpc::ServerContextBase* sctx, std::shared_ptr<const CallInfo> info) : sctx_(sctx), info_(std::move(info)) {}
  const CallInfo& Info() const override { return *info_; }
  Status SetHeader(std::string_view key, std::string_view value) override {
    if (headers_sent_)
      return Unexpected(
          NewStatusError(Code::kInternal, "transport: the stream is done or WriteHeader was already called"));
    sctx_->AddInitialMetadata(std::string(key), std::string(value));
    return OkStatus();
  }
  void SetTrailer(std::string_view key, std::string_view value) override {
    sctx_->AddTrailingMetadata(std::string(key), std::string(value));
  }
  void MarkHeadersSent() { headers_sent_ = true; }
  uint64_t StreamMessagesReceived() const override { return received_.load(std::memory_order_relaxed); }
  uint64_t StreamMessagesSent() const override { return sent_.load(std::memory_order_relaxed); }
  void CountReceived() { received_.fetch_add(1, std::memory_order_relaxed); }
  void CountSent() { sent_.fetch_add(1, std::memory_order_relaxed); }

 private:
  grpc::ServerContextBase* sctx_;
  std::shared_ptr<const CallInfo> info_;
  bool headers_sent_ = false;
  // A stream may be read and written from different threads of the handler.
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};
};

// The call as a local caller makes it: response metadata is collected for the caller.
class LocalCallImpl final : public ServerCall {
 public:
  LocalCallImpl(std::shared_ptr<const CallInfo> info, LocalCallResult* out) : info_(std::move(info)), out_(out) {}
  const CallInfo& Info() const override { return *info_; }
  Status SetHeader(std::string_view key, std::string_view value) override {
    out_->headers.emplace_back(std::string(key), std::string(value));
    return OkStatus();
  }
  void SetTrailer(std::string_view key, std::string_view value) override {
    out_->trailers.emplace_back(std::string(key), std::string(value));
  }

 private:
  std::shared_ptr<const CallInfo> info_;
  LocalCallResult* out_;
};

// Runs the handlers that may block (streams, calls that arrive before the server starts, and unary
// calls beyond the few that run on the runtime's own callback threads). It grows when every thread is
// busy, so handlers that wait for one another never starve; an idle thread ends after a while.
class Executor {
 public:
  Executor() : st_(std::make_shared<State>()) {}
  ~Executor() {
    ostrel::UniqueLock lock(st_->mu);
    st_->stop = true;
    st_->cv.notify_all();
    st_->done.wait(lock, [&] { return st_->threads == 0; });
  }
  void Run(std::function<void()> fn) {
    ostrel::MutexLock lock(st_->mu);
    st_->queue.push_back(std::move(fn));
    if (st_->idle > st_->waking) {
      ++st_->waking;
      st_->cv.notify_one();
      return;
    }
    ++st_->threads;
    // The thread holds the state, so that nothing it touches goes away before it has ended.
    std::thread([st = st_] { Work(*st); }).detach();
  }

 private:
  struct State {
    ostrel::Mutex mu;
    ostrel::CondVar cv;
    ostrel::CondVar done;
    std::deque<std::function<void()>> queue;
    int idle = 0;
    int waking = 0;  // idle threads already woken for a queued task
    int threads = 0;
    bool stop = false;
  };
  static void Work(State& st) {
    ostrel::UniqueLock lock(st.mu);
    for (;;) {
      if (st.queue.empty()) {
        if (st.stop) break;
        // Every wake-up takes back one wake that Run counted, also when a busy thread has taken the task
        // meanwhile: a wait that went back to sleep without doing so would leave `waking` counting
        // wakes that never come, and Run would start a new thread for every task from then on.
        ++st.idle;
        const std::cv_status status = st.cv.wait_for(lock, std::chrono::seconds(30));
        --st.idle;
        if (st.waking > 0) --st.waking;
        if (status == std::cv_status::timeout && st.queue.empty() && !st.stop) break;  // idle for long
        continue;
      }
      std::function<void()> fn = std::move(st.queue.front());
      st.queue.pop_front();
      lock.unlock();
      fn();  // handlers run under Guarded: an exception ends its call, never this thread
      fn = nullptr;
      lock.lock();
    }
    if (--st.threads == 0) st.done.notify_all();
  }

  std::shared_ptr<State> st_;
};

// Runs a handler and turns an exception it throws into a failed status of its own call.
template <class Fn>
grpc::Status Guarded(const std::string& path, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    gpr_log(GPR_ERROR, "gRPC handler %s failed: %s", path.c_str(), e.what());
  } catch (...) {
    gpr_log(GPR_ERROR, "gRPC handler %s failed", path.c_str());
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
}

// The parents of the calls' own contexts: children of the forced stop, several of them so that the
// calls running at once register with and leave different parents instead of all queueing on one.
// A thread keeps to one of them.
class StopRelays {
 public:
  explicit StopRelays(const ForcedStop& stop) {
    for (auto& r : relays_) r = WithCancel(stop.context()).first;
  }
  const Context& ForThisThread() const {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed);
    return relays_[slot % relays_.size()];
  }

 private:
  std::array<Context, 8> relays_;
};

// Unary calls whose clients may go away while their handlers run. grpc++ tells a callback handler of a
// cancelled call only once the handler has returned its reactor, and a unary handler here returns it
// when it has answered; so the calls that run longer than a period are looked at once per period,
// and a call whose client has gone (cancelled it, closed the connection, or let its deadline pass)
// has its context ended, which ends the handler's evaluation or wait. The watching thread sleeps
// while no call is registered.
class CancelWatch {
 public:
  struct Entry {
    grpc::ServerContextBase* sctx = nullptr;
    const std::function<void()>* cancel = nullptr;
    Clock::time_point since;
    bool ended = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  CancelWatch() = default;
  ~CancelWatch() {
    {
      ostrel::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Add(Entry* e) {
    e->since = Clock::now();
    Shard& sh = ShardOf(e);
    {
      ostrel::MutexLock lock(sh.mu);
      e->next = sh.head;
      if (sh.head != nullptr) sh.head->prev = e;
      sh.head = e;
    }
    // Only a sleeping watcher needs a wake-up; a ticking one finds the entry on its next round.
    if (asleep_.load(std::memory_order_acquire)) {
      ostrel::MutexLock lock(mu_);
      if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { Run(); });
      }
      asleep_.store(false, std::memory_order_release);
      cv_.notify_one();
    }
  }

  void Remove(Entry* e) {
    Shard& sh = ShardOf(e);
    ostrel::MutexLock lock(sh.mu);
    if (e->prev != nullptr) e->prev->next = e->next;
    if (e->next != nullptr) e->next->prev = e->prev;
    if (sh.head == e) sh.head = e->next;
    e->prev = e->next = nullptr;
  }

  static constexpr auto kPeriod = std::chrono::milliseconds(20);

 private:
  struct Shard {
    ostrel::Mutex mu;
    Entry* head GUARDED_BY(mu) = nullptr;
  };
  Shard& ShardOf(const Entry* e) { return shards_[(reinterpret_cast<uintptr_t>(e) >> 6) % shards_.size()]; }

  void Run() {
    ostrel::UniqueLock lock(mu_);
    while (!stop_) {
      lock.unlock();
      const bool any = Scan();
      lock.lock();
      if (stop_) break;
      if (any) {
        cv_.wait_for(lock, kPeriod);
        continue;
      }
      // Nothing registered: sleep until a call comes. A call that registered during the scan found the
      // flag clear and woke nobody, so look once more before sleeping.
      asleep_.store(true, std::memory_order_release);
      lock.unlock();
      const bool again = Scan();
      lock.lock();
      if (again) {
        asleep_.store(false, std::memory_order_release);
        continue;
      }
      cv_.wait(lock, [&] { return stop_ || !asleep_.load(std::memory_order_acquire); });
    }
  }

  // Ends the contexts of the calls whose clients have gone; true when any call is registered.
  bool Scan() {
    bool any = false;
    const Clock::time_point old = Clock::now() - kPeriod;
    for (Shard& sh : shards_) {
      ostrel::MutexLock lock(sh.mu);
      for (Entry* e = sh.head; e != nullptr; e = e->next) {
        any = true;
        if (e->ended || e->since > old) continue;
        if (e->sctx->IsCancelled()) {
          e->ended = true;
          (*e->cancel)();
        }
      }
    }
    return any;
  }

  std::array<Shard, 8> shards_;
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  std::atomic<bool> asleep_{true};
  bool started_ = false;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::thread thread_;
};

class StreamReactor;

// The streaming calls under way. A stream lasts for as long as its client keeps it open, so a stop
// that waited for the streams would wait for their clients, up to the forced stop: the stop ends them
// as it begins instead.
class Streams {
 public:
  // Adds a call; false once the stop has begun (the call is not added, and must end).
  bool Add(StreamReactor* r) {
    ostrel::MutexLock lock(mu_);
    if (stopped_) return false;
    calls_.insert(r);
    ++unfinished_;
    return true;
  }
  // A call that Add took is done: its status has gone to the transport.
  void Done() {
    ostrel::MutexLock lock(mu_);
    if (--unfinished_ == 0) cv_.notify_all();
  }
  // Removes a call before its status is sent; the stop touches it no more afterwards.
  void Remove(StreamReactor* r) {
    ostrel::MutexLock lock(mu_);
    calls_.erase(r);
  }
  // Ends every stream under way and every one that comes later.
  void Stop();
  // After Stop: waits until the streams it ended have sent their status, up to the deadline; false when
  // it ended none.
  bool WaitEnded(std::chrono::system_clock::time_point deadline) {
    ostrel::UniqueLock lock(mu_);
    if (!ended_any_) return false;
    cv_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return unfinished_ == 0; });
    return true;
  }

 private:
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  std::set<StreamReactor*> calls_ GUARDED_BY(mu_);
  int unfinished_ GUARDED_BY(mu_) = 0;  // calls added whose status is not yet sent
  bool stopped_ GUARDED_BY(mu_) = false;
  bool ended_any_ GUARDED_BY(mu_) = false;
};

// What every call of one server shares.
struct Shared {
  const Chains* chains;
  Gate* gate;
  const ForcedStop* stop;
  Executor* executor;
  const StopRelays* relays;
  CancelWatch* watch;
  Streams* streams;
  // Unary handlers running on the runtime's callback threads. Beyond a few, calls go to the executor:
  // a handler that waits for another call of this process must leave threads to that call.
  std::atomic<int> inline_calls{0};
  int max_inline = 1;
};

// A streaming call: the handler runs on the executor and reads and writes through blocking calls on
// the call's reactor. The call's context ends when the caller cancels it.
class StreamReactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>, public ServerStream {
 public:
  StreamReactor(Shared* shared, const MethodDef* m, const std::string* path, grpc::CallbackServerContext* sctx)
      : shared_(shared), method_(m), path_(path), sctx_(sctx) {
    auto [ctx, cancel] = WithCancelCause(shared->relays->ForThisThread());
    base_ = ctx;
    cancel_ = std::move(cancel);
    counted_ = shared->streams->Add(this);
    if (!counted_) EndByStop();
    shared->executor->Run([this] { Body(); });
  }

  // The server stops: the call's context ends with ErrServerStopped, a read waiting for the client
  // returns at the end of the requests, no more is written (the responses still queued are dropped),
  // and a write the client does not take is cancelled once the handler has returned (WritesSent).
  // The handler returns, and its caller is told that the server stopped.
  void EndByStop() {
    cancel_(ErrServerStopped());
    ostrel::MutexLock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // Requests are read ahead of the handler: each finished read queues its message and starts the next
  // one at once, up to a bounded queue, so a handler that keeps pace with the network takes messages
  // without waiting for another thread, and is woken only when it has overtaken the network.
  bool Read(std::string* message) override {
    grpc::ByteBuffer buf;
    {
      ostrel::UniqueLock lock(mu_);
      if (!WaitQueued(lock, 1, {})) return false;
      buf.Swap(&inbox_.front());
      inbox_.pop_front();
      inbox_bytes_ -= buf.Length();
      ResumeIfDrained();
    }
    CopyTo(buf, message);
    if (call_ != nullptr) call_->CountReceived();
    return true;
  }
  // As Read, for up to `max` messages at once: a waiting reader is woken once a batch has queued (or
  // the reads have paused or ended), or `linger` after the first message came, rather than per message.
  size_t ReadSome(std::vector<std::string>* messages, size_t max) override {
    bool timed_out = false;
    return ReadQueued(messages, max, std::nullopt, &timed_out);
  }
  size_t ReadSomeFor(std::vector<std::string>* messages, size_t max, std::chrono::milliseconds wait,
                     bool* timed_out) override {
    return ReadQueued(messages, max, std::chrono::steady_clock::now() + wait, timed_out);
  }
  // ReadSome, waiting for the first message until `deadline` when one is given.
  size_t ReadQueued(std::vector<std::string>* messages, size_t max,
                    std::optional<std::chrono::steady_clock::time_point> deadline, bool* timed_out) {
    *timed_out = false;
    std::vector<grpc::ByteBuffer> bufs;
    {
      ostrel::UniqueLock lock(mu_);
      if (!WaitQueued(lock, std::clamp<size_t>(max, 1, kReadAhead / 2), kReadLinger, deadline, timed_out)) return 0;
      const size_t n = std::min(max, inbox_.size());
      bufs.resize(n);
      for (size_t i = 0; i < n; ++i) {
        bufs[i].Swap(&inbox_.front());
        inbox_.pop_front();
        inbox_bytes_ -= bufs[i].Length();
      }
      ResumeIfDrained();
    }
    if (messages->size() < bufs.size()) messages->resize(bufs.size());
    for (size_t i = 0; i < bufs.size(); ++i) CopyTo(bufs[i], &(*messages)[i]);
    if (call_ != nullptr) {
      for (size_t i = 0; i < bufs.size(); ++i) call_->CountReceived();
    }
    return bufs.size();
  }
  // Responses are written behind the handler: a write queues its message and returns, and each
  // finished write starts the next queued one, so a handler that writes faster than the network waits
  // only when the bounded queue is full, not for every message. A message with more queued behind it
  // goes with the transport's buffer hint, so that a burst leaves in few packets; the last one of a
  // burst is flushed at once. A write that fails fails the next Write (and the handler's end).
  Status Write(std::string_view message) override {
    if (call_ != nullptr) call_->MarkHeadersSent();
    grpc::ByteBuffer buf;
    SetBuffer(&buf, message);
    {
      ostrel::UniqueLock lock(mu_);
      ++write_waiting_;
      cv_.wait(lock, [&] { return !WriteQueueFull() || finished_ || stopped_ || write_failed_; });
      --write_waiting_;
      if (finished_ || stopped_ || write_failed_) return Unexpected(ErrTransportClosing());
      outbox_bytes_ += buf.Length();
      if (writing_) {
        outbox_.emplace_back();
        outbox_.back().Swap(&buf);
        return OkStatus();
      }
      writing_ = true;
      wbuf_.Swap(&buf);
      wbuf_bytes_ = wbuf_.Length();
    }
    StartWrite(&wbuf_);
    return OkStatus();
  }

  // As Write for each message, with one copy of all of them (each message's buffer a part of it) and
  // one turn of the lock for as many as the queue has room for.
  Status WriteMany(std::string_view messages, std::span<const size_t> ends) override {
    if (ends.empty()) return OkStatus();
    if (call_ != nullptr) call_->MarkHeadersSent();
    const grpc::Slice all(messages.data(), messages.size());
    // The buffers are made before the lock is taken: the lock is shared with the finished writes.
    std::vector<grpc::ByteBuffer> bufs(ends.size());
    for (size_t i = 0, begin = 0; i < ends.size(); begin = ends[i++]) {
      grpc::Slice part = all.sub(begin, ends[i]);
      grpc::ByteBuffer buf(&part, 1);
      bufs[i].Swap(&buf);
    }
    size_t i = 0;
    while (i < bufs.size()) {
      bool start = false;
      {
        ostrel::UniqueLock lock(mu_);
        ++write_waiting_;
        cv_.wait(lock, [&] { return !WriteQueueFull() || finished_ || stopped_ || write_failed_; });
        --write_waiting_;
        if (finished_ || stopped_ || write_failed_) return Unexpected(ErrTransportClosing());
        for (; i < bufs.size() && !WriteQueueFull(); ++i) {
          outbox_bytes_ += bufs[i].Length();
          if (writing_) {
            outbox_.emplace_back();
            outbox_.back().Swap(&bufs[i]);
            continue;
          }
          writing_ = start = true;
          wbuf_.Swap(&bufs[i]);
          wbuf_bytes_ = wbuf_.Length();
        }
      }
      // As in Write, the write that starts the queue goes without the buffer hint (the first of a call
      // carries its headers, which the hint would hold back); those queued behind it get it.
      if (start) StartWrite(&wbuf_);
    }
    return OkStatus();
  }

  void OnReadDone(bool ok) override {
    bool more = false;
    {
      ostrel::MutexLock lock(mu_);
      if (!ok) {
        read_end_ = true;
        reading_ = false;
      } else {
        inbox_bytes_ += rbuf_.Length();
        // Swapped in: a ByteBuffer has no move, and its copy makes a new buffer.
        inbox_.emplace_back();
        inbox_.back().Swap(&rbuf_);
        rbuf_.Clear();
        more = !finished_ && inbox_.size() < kReadAhead && inbox_bytes_ < kReadAheadBytes;
        reading_ = more;
      }
      if (waiting_ > 0 && (inbox_.size() >= wake_at_ || !reading_)) cv_.notify_all();
    }
    if (more) StartRead(&rbuf_);
  }
  void OnWriteDone(bool ok) override {
    bool hint = false;
    grpc::ByteBuffer sent;  // freed once the lock is given back
    {
      ostrel::MutexLock lock(mu_);
      outbox_bytes_ -= wbuf_bytes_;
      if (ok && call_ != nullptr) call_->CountSent();
      if (!ok || stopped_ || outbox_.empty()) {
        // After a failed write, or once the server stops, nothing more is written.
        if (!ok) write_failed_ = true;
        outbox_.clear();
        outbox_bytes_ = 0;
        writing_ = false;
        cv_.notify_all();
        return;
      }
      sent.Swap(&wbuf_);
      wbuf_.Swap(&outbox_.front());
      outbox_.pop_front();
      wbuf_bytes_ = wbuf_.Length();
      hint = !outbox_.empty();
      // A writer waiting for room is woken once the queue has drained to half.
      if (write_waiting_ > 0 && outbox_.size() <= kWriteAhead / 2 && outbox_bytes_ <= kWriteAheadBytes / 2)
        cv_.notify_all();
    }
    grpc::WriteOptions opts;
    if (hint) opts.set_buffer_hint();
    StartWrite(&wbuf_, opts);
  }
  void OnCancel() override { cancel_(ErrCanceled()); }
  void OnDone() override {
    cancel_(ErrCanceled());
    if (counted_) shared_->streams->Done();
    Release();
  }

 private:
  void Body() {
    grpc::Status st = Guarded(*path_, [&] {
      if (!shared_->gate->Wait()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
      auto info = MakeInfo(sctx_, *path_, method_->kind);
      CallImpl call(sctx_, info);
      info->call = &call;
      call_ = &call;
      Context ctx = CallContext(sctx_, info, base_);
      Status result = RunChain(shared_->chains->stream, ctx, call, [&](const Context& c) {
        Status st = method_->stream(c, *this);
        Status sent = WritesSent();
        return st && !sent ? sent : st;
      });
      call_ = nullptr;
      shared_->streams->Remove(this);
      // A stream the stop ended reports the stop, not the way its handler failed; one that was done
      // already keeps its outcome.
      bool stopped = false;
      {
        ostrel::MutexLock lock(mu_);
        stopped = stopped_;
      }
      if (shared_->stop->Triggered() || (stopped && !result)) return CutOff();
      return ToGrpc(result);
    });
    shared_->streams->Remove(this);  // also when the handler did not run
    {
      ostrel::MutexLock lock(mu_);
      finished_ = true;
    }
    Finish(st);
    Release();
  }
  // Waits until the queued responses have gone to the transport (or failed, or the stop cut them off);
  // the error when one of them failed.
  Status WritesSent() {
    ostrel::UniqueLock lock(mu_);
    cv_.wait(lock, [&] { return !writing_ || stopped_; });
    // After the stop, the write under way has a moment to finish (one the transport has taken does so
    // at once, and the caller then reads that the server stopped); one the client does not take is
    // cancelled.
    if (writing_ && !cv_.wait_for(lock, kStopWriteGrace, [&] { return !writing_; })) {
      lock.unlock();
      sctx_->TryCancel();
      lock.lock();
      cv_.wait(lock, [&] { return !writing_; });
    }
    if (write_failed_) return Unexpected(ErrTransportClosing());
    return OkStatus();
  }
  bool WriteQueueFull() const {
    return writing_ && (outbox_.size() >= kWriteAhead || outbox_bytes_ >= kWriteAheadBytes);
  }
  // Waits until `want` messages are queued, the reads have paused or ended, or `linger` (when not
  // zero) has passed since the first message was queued; starts the first read. False when no message
  // is to come (the end of the requests, the stop, a finished call), and when `deadline` (if given)
  // passed before the first message came, which sets *timed_out.
  bool WaitQueued(ostrel::UniqueLock& lock, size_t want, std::chrono::microseconds linger,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                  bool* timed_out = nullptr) REQUIRES(mu_) {
    if (finished_ || stopped_) return false;
    if (!read_started_) {
      read_started_ = reading_ = true;
      // The first read is started outside the lock: its reaction may run at once, and takes it.
      ostrel::MutexUnlock unlocked(mu_);
      StartRead(&rbuf_);
    }
    auto enough = [&] { return inbox_.size() >= want || read_end_ || stopped_ || !reading_; };
    ++waiting_;
    while (!enough()) {
      if (inbox_.empty() || linger.count() == 0) {
        wake_at_ = inbox_.empty() ? 1 : want;
        auto some = [&] { return !inbox_.empty() || read_end_ || stopped_; };
        if (deadline && inbox_.empty()) {
          if (!cv_.wait_until(lock, *deadline, some)) {
            --waiting_;
            wake_at_ = 1;
            *timed_out = true;
            return false;
          }
        } else {
          cv_.wait(lock, some);
        }
        if (linger.count() == 0) continue;
      }
      wake_at_ = want;
      if (!cv_.wait_for(lock, linger, enough)) break;
    }
    --waiting_;
    wake_at_ = 1;
    return !inbox_.empty() && !stopped_;
  }
  // A paused read goes on once the queue has drained to half, not after every message taken.
  void ResumeIfDrained() REQUIRES(mu_) {
    if (reading_ || read_end_ || inbox_.size() > kReadAhead / 2 || inbox_bytes_ > kReadAheadBytes / 2) return;
    reading_ = true;
    ostrel::MutexUnlock unlocked(mu_);
    StartRead(&rbuf_);
  }

  // The reactor goes once both the handler and the runtime are done with it.
  void Release() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  Shared* const shared_;
  const MethodDef* const method_;
  const std::string* const path_;
  grpc::CallbackServerContext* const sctx_;
  Context base_;
  std::function<void(Error)> cancel_;
  CallImpl* call_ = nullptr;
  std::atomic<int> refs_{2};
  bool counted_ = false;  // Add took the call, which tells Done when it ends
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  // At most this many requests, or about this many bytes, wait in the queue of read-ahead messages.
  static constexpr size_t kReadAhead = 256;
  static constexpr size_t kReadAheadBytes = size_t{1} << 20;
  // A reader that takes several messages at once waits for this long after the first.
  static constexpr std::chrono::microseconds kReadLinger{500};
  // At most this many responses, or about this many bytes, wait to be written behind the one under way.
  static constexpr size_t kWriteAhead = 256;
  static constexpr size_t kWriteAheadBytes = size_t{1} << 20;
  // How long a write under way when the server stops may take before it is cancelled.
  static constexpr std::chrono::milliseconds kStopWriteGrace{100};
  grpc::ByteBuffer rbuf_, wbuf_;
  std::deque<grpc::ByteBuffer> outbox_;
  size_t outbox_bytes_ = 0;  // the queued responses and the one under way
  size_t wbuf_bytes_ = 0;
  int write_waiting_ = 0;
  bool write_failed_ = false;
  std::deque<grpc::ByteBuffer> inbox_;
  size_t inbox_bytes_ = 0;
  int waiting_ = 0;
  size_t wake_at_ = 1;  // with waiting_: the queue's length that wakes the reader
  bool read_started_ = false, read_end_ = false;
  bool reading_ = false, writing_ = false, finished_ = false;
  bool stopped_ = false;  // ended by the server's stop
};

void Streams::Stop() {
  ostrel::MutexLock lock(mu_);
  stopped_ = true;
  ended_any_ = !calls_.empty();
  for (StreamReactor* r : calls_) r->EndByStop();
}

// One ServiceDef as a grpc++ callback service whose methods take serialized messages.
class RawService final : public grpc::Service {
 public:
  RawService(ServiceDef def, Shared* shared) : def_(std::move(def)), shared_(shared) {
    int index = 0;
    for (const MethodDef& m : def_.methods) {
      paths_.push_back("/" + def_.full_name + "/" + m.name);
      const std::string* path = &paths_.back();
      const MethodDef* method = &m;
      if (m.kind == MethodKind::kUnary) {
        AddMethod(new grpc::internal::RpcServiceMethod(path->c_str(), grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
        MarkMethodRawCallback(index, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                         [this, method, path](grpc::CallbackServerContext* sctx,
                                                              const grpc::ByteBuffer* req, grpc::ByteBuffer* resp) {
                                           return StartUnary(*method, *path, sctx, req, resp);
                                         }));
      } else {
        AddMethod(
            new grpc::internal::RpcServiceMethod(path->c_str(), grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
        MarkMethodRawCallback(index, new grpc::internal::CallbackBidiHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                         [this, method, path](grpc::CallbackServerContext* sctx) {
                                           return new StreamReactor(shared_, method, path, sctx);
                                         }));
      }
      ++index;
    }
  }

 private:
  grpc::ServerUnaryReactor* StartUnary(const MethodDef& m, const std::string& path, grpc::CallbackServerContext* sctx,
                                       const grpc::ByteBuffer* req, grpc::ByteBuffer* resp) {
    grpc::ServerUnaryReactor* reactor = sctx->DefaultReactor();
    // Calls run where they arrived while few do; the rest (and calls that must wait for the start)
    // go to the executor.
    if (shared_->gate->IsOpen()) {
      const bool here = shared_->inline_calls.fetch_add(1, std::memory_order_relaxed) < shared_->max_inline;
      if (here) reactor->Finish(Guarded(path, [&] { return Unary(m, path, sctx, req, resp, Clock::now()); }));
      shared_->inline_calls.fetch_sub(1, std::memory_order_relaxed);
      if (here) return reactor;
    }
    shared_->executor->Run([this, &m, &path, sctx, req, resp, reactor, arrival = Clock::now()] {
      reactor->Finish(Guarded(path, [&] { return Unary(m, path, sctx, req, resp, arrival); }));
    });
    return reactor;
  }

  grpc::Status Unary(const MethodDef& m, const std::string& path, grpc::CallbackServerContext* sctx,
                     const grpc::ByteBuffer* req, grpc::ByteBuffer* resp, Clock::time_point arrival) {
    if (!shared_->gate->Wait()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
    auto info = MakeInfo(sctx, path, MethodKind::kUnary, arrival);
    CallImpl call(sctx, info);
    info->call = &call;
    // The call's own context ends with its deadline, a forced stop, or its client going away.
    std::pair<Context, std::function<void()>> own;
    const Context& relay = shared_->relays->ForThisThread();
    if (auto deadline = CallDeadline(sctx)) {
      own = WithDeadline(relay, *deadline);
    } else {
      own = WithCancel(relay);
    }
    CancelWatch::Entry watched;
    watched.sctx = sctx;
    watched.cancel = &own.second;
    shared_->watch->Add(&watched);
    struct Unwatch {
      CancelWatch& w;
      CancelWatch::Entry* e;
      ~Unwatch() { w.Remove(e); }
    } unwatch{*shared_->watch, &watched};
    const Context ctx = WithCallInfo(own.first, info);
    // The request is read where it lies when it came in one piece, as it mostly does.
    grpc::Slice single;
    std::string joined;
    std::string_view request;
    if (req->TrySingleSlice(&single).ok()) {
      request = std::string_view(reinterpret_cast<const char*>(single.begin()), single.size());
    } else {
      joined = ToString(*req);
      request = joined;
    }
    std::string response;
    // The handler a Handler holds without an allocation: one pointer to what it needs.
    struct Body {
      const MethodDef& m;
      std::string_view request;
      std::string* response;
      bool missing;  // no request message came
      grpc::CallbackServerContext* sctx;
    } body{m, request, &response, !req->Valid(), sctx};
    const Body* b = &body;
    Status st = RunChain(shared_->chains->unary, ctx, call, [b](const Context& c) -> Status {
      if (b->missing) return MissingRequest(c, b->sctx);
      return b->m.unary(c, b->request, b->response);
    });
    if (shared_->stop->Triggered()) return CutOff();
    grpc::Status gs = ToGrpc(st);
    if (gs.ok()) SetBuffer(resp, response);
    return gs;
  }

  ServiceDef def_;
  Shared* shared_;
  std::deque<std::string> paths_;

 public:
  // The unary methods by full path; the definitions live as long as the service.
  void UnaryMethods(std::map<std::string, const MethodDef*, std::less<>>& out) const {
    for (size_t i = 0; i < def_.methods.size(); ++i) {
      if (def_.methods[i].kind == MethodKind::kUnary) out.emplace(paths_[i], &def_.methods[i]);
    }
  }  // RpcServiceMethod keeps the name pointer; a deque never moves them
};

// True when the address ends in a port from 0 to 65535: the runtime would take a larger one modulo
// 2^16 and listen somewhere else.
bool ValidPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string_view port = std::string_view(addr).substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n <= 65535;
}

std::string NormalizeAddress(const std::string& addr) {
  if (!addr.empty() && addr[0] == ':') return "0.0.0.0" + addr;
  return addr;
}

// Whether another socket holds the address's port: the runtime would only log a long report and
// fail, so the server tries a bind of its own first. Other failures are left to the runtime.
bool PortInUse(const std::string& addr) {
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (port == "0") return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool in_use = false;
  for (addrinfo* ai = res; ai != nullptr && !in_use; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (ai->ai_family == AF_INET6) (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    in_use = bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno == EADDRINUSE;
    close(fd);
  }
  freeaddrinfo(res);
  return in_use;
}

}  // namespace

struct Server::Impl {
  ServerConfig config;
  Chains chains;
  Gate gate;
  ForcedStop stop;
  // Declared before the server, so that they outlive every call the server runs.
  Executor executor;
  StopRelays relays{stop};
  CancelWatch watch;
  Streams streams;
  Shared shared{&chains, &gate, &stop, &executor, &relays, &watch, &streams};
  std::vector<std::unique_ptr<RawService>> services;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool tls = false;
  std::once_flag shutdown_once;
  bool graceful = true;
  std::map<std::string, const MethodDef*, std::less<>> unary_methods;
  std::vector<std::string> service_names;  // registered and native services, reflection aside
  // Local calls: refused once shutting down; Shutdown waits for those still running.
  // The local calls running (the low bits) and whether the server has closed to them (kLocalClosed),
  // in one word so that a call enters and leaves without a lock; Shutdown waits on local_mu/local_cv,
  // which the last call to leave a closed server signals.
  static constexpr uint64_t kLocalClosed = uint64_t{1} << 63;
  std::atomic<uint64_t> local_state{0};
  ostrel::Mutex local_mu;
  ostrel::CondVar local_cv;
  // Enters a local call; false when the server is closed to them.
  bool EnterLocal() {
    if ((local_state.fetch_add(1, std::memory_order_acq_rel) & kLocalClosed) == 0) return true;
    LeaveLocal();
    return false;
  }
  void LeaveLocal() {
    if (local_state.fetch_sub(1, std::memory_order_acq_rel) == (kLocalClosed | 1)) {
      ostrel::MutexLock lock(local_mu);
      local_cv.notify_all();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_ != nullptr && impl_->server != nullptr) Shutdown(std::chrono::milliseconds(0));
}

Result<std::unique_ptr<Server>> Server::New(ServerConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  for (const ServerOption& opt : impl->config.options) {
    auto& chain = opt.kind == ServerOption::Kind::kUnaryChain ? impl->chains.unary : impl->chains.stream;
    for (const Interceptor& i : opt.chain) {
      if (i) chain.push_back(&i);
    }
  }

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!impl->config.tls_cert_path.empty() && !impl->config.tls_key_path.empty()) {
    client::TLSConfig tls{impl->config.tls_cert_path, impl->config.tls_key_path, ""};
    auto loaded = tls.ServerCredentials();
    if (!loaded) return Unexpected(Wrap(loaded.error(), "failed to get TLS credentials"));
    creds = std::move(*loaded);
    impl->tls = true;
  }

  if (!ValidPort(impl->config.listen_address))
    return Unexpected(Errorf("failed to listen on %s", impl->config.listen_address));
  if (PortInUse(NormalizeAddress(impl->config.listen_address))) {
    return Unexpected(Errorf("failed to listen on %s: address already in use", impl->config.listen_address));
  }
  client::IgnoreLockOrderChecks();
  grpc::ServerBuilder builder;
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  // The runtime runs callbacks on about half as many threads as there are processors; all but one of
  // them may run unary handlers.
  impl->shared.max_inline = static_cast<int>(std::max(1u, n / 2 - (n / 2 > 1 ? 1 : 0)));
  // Services written on the synchronous API (none of ours) get one completion queue per processor.
  if (!impl->config.native_services.empty()) {
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, static_cast<int>(n));
  }
  // gRPC binds with SO_REUSEPORT by default, which would let a second server share a port that is
  // already taken instead of failing.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(NormalizeAddress(impl->config.listen_address), creds, &impl->port);
  // Server reflection, both versions, listing every service of the server.
  std::vector<std::string> names;
  for (const ServiceDef& def : impl->config.services) names.push_back(def.full_name);
  names.insert(names.end(), impl->config.native_service_names.begin(), impl->config.native_service_names.end());
  impl->service_names = names;
  names.push_back(kReflectionV1);
  names.push_back(kReflectionV1Alpha);
  impl->config.services.push_back(ReflectionService(kReflectionV1, names));
  impl->config.services.push_back(ReflectionService(kReflectionV1Alpha, names));
  for (ServiceDef& def : impl->config.services) {
    impl->services.push_back(std::make_unique<RawService>(std::move(def), &impl->shared));
    builder.RegisterService(impl->services.back().get());
    impl->services.back()->UnaryMethods(impl->unary_methods);
  }
  impl->config.services.clear();
  for (grpc::Service* s : impl->config.native_services) builder.RegisterService(s);
  impl->server = builder.BuildAndStart();
  if (impl->server == nullptr || impl->port == 0) {
    return Unexpected(Errorf("failed to listen on %s", impl->config.listen_address));
  }
  if (impl->config.start_immediately) impl->gate.Open();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Start() { impl_->gate.Open(); }

bool Server::Shutdown(std::chrono::milliseconds grace) {
  std::call_once(impl_->shutdown_once, [&] {
    impl_->gate.Close();
    impl_->streams.Stop();
    const auto deadline = std::chrono::system_clock::now() + grace;
    // A client still sending on a stream the stop ended would have its connection reset when the
    // transport closes, and a reset throws away the status it has not read yet: the streams' statuses
    // go out first, and their clients get a moment to read them.
    if (impl_->streams.WaitEnded(deadline)) {
      std::this_thread::sleep_until(std::min(deadline, std::chrono::system_clock::now() + kStreamStatusLinger));
    }
    // grpc++ cancels the calls still running at the deadline and then waits for their handlers; a
    // watcher ends their contexts at the same moment, so that handlers waiting on them return.
    ostrel::Mutex mu;
    ostrel::CondVar cv;
    bool done = false;
    bool forced = false;
    std::thread watcher([&] {
      ostrel::UniqueLock lock(mu);
      if (!cv.wait_until(lock, deadline, [&] { return done; })) {
        forced = true;
        lock.unlock();
        impl_->stop.Trigger();
      }
    });
    impl_->local_state.fetch_or(Impl::kLocalClosed, std::memory_order_acq_rel);
    impl_->server->Shutdown(deadline);
    impl_->server->Wait();
    {
      // Local calls end like the others: by the deadline, when the watcher ends their contexts.
      ostrel::UniqueLock lock(impl_->local_mu);
      impl_->local_cv.wait(lock, [&] { return impl_->local_state.load() == Impl::kLocalClosed; });
    }
    {
      // Calls that grpc++ cut off at the deadline end their contexts on their own (their client is
      // gone), and may do so before the watcher wakes: a stop that ends past the deadline is left to
      // the watcher, which counts it as forced.
      ostrel::MutexLock lock(mu);
      done = std::chrono::system_clock::now() < deadline;
    }
    cv.notify_all();
    watcher.join();
    impl_->graceful = !forced;
  });
  return impl_->graceful;
}

const std::string& Server::address() const { return impl_->config.listen_address; }
int Server::port() const { return impl_->port; }
bool Server::tls() const { return impl_->tls; }

std::vector<std::string> Server::ServiceNames() const { return impl_->service_names; }

bool Server::HasUnaryMethod(std::string_view full_method) const {
  return impl_->unary_methods.find(full_method) != impl_->unary_methods.end();
}

LocalCallResult Server::CallUnary(const LocalCall& call, std::string_view request) {
  return RunLocal(call, [request](const MethodDef& m, const Context& ctx, std::string* response) {
    return m.unary(ctx, request, response);
  });
}

LocalCallResult Server::CallUnaryMessage(LocalCall call, const google::protobuf::Message& request,
                                         google::protobuf::Message* response) {
  auto it = impl_->unary_methods.find(call.full_method);
  const MethodDef* m = it == impl_->unary_methods.end() ? nullptr : it->second;
  if (m == nullptr || !m->unary_message || request.GetDescriptor() != m->request_type ||
      response->GetDescriptor() != m->response_type) {
    LocalCallResult res = CallUnary(call, request.SerializeAsString());
    if (res.code == 0 && !response->ParseFromString(res.response)) {
      res.code = static_cast<int>(grpc::StatusCode::INTERNAL);
      res.message = "failed to decode response";
    }
    res.response.clear();
    return res;
  }
  return RunLocal(std::move(call), [&request, response](const MethodDef& md, const Context& ctx, std::string*) {
    return md.unary_message(ctx, request, response);
  });
}

LocalCallResult Server::RunLocal(
    LocalCall call, const std::function<Status(const MethodDef& m, const Context& ctx, std::string* response)>& body) {
  LocalCallResult out;
  auto fail = [&out](grpc::StatusCode code, std::string message) {
    out.code = static_cast<int>(code);
    out.message = std::move(message);
    return std::move(out);
  };
  auto it = impl_->unary_methods.find(call.full_method);
  if (it == impl_->unary_methods.end()) {
    return fail(grpc::StatusCode::UNIMPLEMENTED, Format("unknown method %s", call.full_method));
  }
  if (!impl_->EnterLocal()) return fail(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
  struct Leave {
    Impl& impl;
    ~Leave() { impl.LeaveLocal(); }
  } leave{*impl_};
  const MethodDef& m = *it->second;
  grpc::Status gs = Guarded(call.full_method, [&] {
    if (!impl_->gate.Wait()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
    auto info = std::make_shared<CallInfo>();
    info->full_method = it->first;  // the server's own copy of the name
    info->metadata = std::move(call.metadata);
    info->grpc_type = "unary";
    info->arrival = call.arrival != Clock::time_point{} ? call.arrival : Clock::now();
    LocalCallImpl local(info, &out);
    info->call = &local;
    // The call ends with a forced stop or with its caller's context, whichever comes first.
    auto [ctx, end] = WithCancel(impl_->relays.ForThisThread());
    DoneRegistration caller_done = call.ctx.OnDone(end);
    if (auto deadline = call.ctx.Deadline()) ctx = WithDeadline(ctx, *deadline).first;
    ctx = WithCallInfo(ctx, info);
    std::string response;
    Status st = RunChain(impl_->chains.unary, ctx, local, [&](const Context& c) { return body(m, c, &response); });
    if (impl_->stop.Triggered()) return CutOff();
    grpc::Status result = ToGrpc(st);
    if (result.ok()) out.response = std::move(response);
    return result;
  });
  out.code = static_cast<int>(gs.error_code());
  out.message = gs.error_message();
  out.details = gs.error_details();
  return out;
}

std::shared_ptr<grpc::Channel> Server::InProcessChannel() {
  grpc::ChannelArguments args;
  return impl_->server->InProcessChannel(args);
}

}  // namespace ostrel::rpc
