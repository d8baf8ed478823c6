#include "internal/grpc/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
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
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "client/client.h"
#include "internal/core/format.h"
#include "internal/core/membudget.h"
#include "internal/core/memory.h"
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

bool ServerStream::Broken() const { return false; }

void ServerStream::SetWriteIdleTimeout(std::chrono::milliseconds) {}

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

// An answer this large is handed to the transport as it is, not copied, and the heap's free memory
// goes back to the system once the transport is done with it.
constexpr size_t kHandedOverFrom = size_t{1} << 20;
constexpr size_t kReleaseAfterAnswer = size_t{64} << 20;

// The bytes of a large answer and what they are charged to, owned by the slice that sends them.
struct HandedOver {
  std::string bytes;
  std::shared_ptr<void> held;
  static void Destroy(void* p) {
    auto* h = static_cast<HandedOver*>(p);
    const bool large = h->bytes.size() >= kReleaseAfterAnswer;
    delete h;
    if (large) ReleaseFreeMemory();
  }
};

// Sets *out to the answer `s`: a small one copied, a large one handed over with `held`, which goes
// when the transport has sent it.
void SetAnswer(grpc::ByteBuffer* out, std::string s, std::shared_ptr<void> held) {
  if (s.size() < kHandedOverFrom) return SetBuffer(out, s);
  auto* h = new HandedOver{std::move(s), std::move(held)};
  grpc::Slice slice(h->bytes.data(), h->bytes.size(), &HandedOver::Destroy, h);
  grpc::ByteBuffer buf(&slice, 1);
  out->Swap(&buf);
}

// The refusal of an answer that the memory budget cannot hold: the server is busy, the call may be
// tried again.
grpc::Status AnswerRefused(size_t bytes) {
  return grpc::Status(
      grpc::StatusCode::RESOURCE_EXHAUSTED,
      Format("server busy: the answer's %s would take more than the %s of memory left",
             ByteSizeText(static_cast<int64_t>(bytes)), ByteSizeText(ProcessMemoryBudget().Available())));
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
  info->caller = "grpc:" + sctx->peer();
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

// Runs the handlers that may block for long (streams, and calls that arrive before the server starts).
// It grows when every thread is busy, so handlers that wait for one another never starve; an idle
// thread ends after a while.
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

class StreamReactor;
class Pollers;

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
  Streams* streams;
  Pollers* pollers;
};

// A call on the runtime's async API: its events come back on a completion queue as tags, the call's
// address with the event's number in the low bits, and the thread that takes one passes it on here.
class AsyncCall {
 public:
  static constexpr uintptr_t kEventBits = 7;
  virtual ~AsyncCall() = default;
  virtual void OnEvent(unsigned event, bool ok) = 0;
  // The tag of an operation about to start. What the thread wrote until then is seen by the thread
  // that takes the operation's event (the queue orders them too, in code the race detector does not
  // see).
  void* Tag(unsigned event) {
    handoff_.fetch_add(1, std::memory_order_release);
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(this) | event);
  }
  static void Dispatch(void* tag, bool ok) {
    const auto bits = reinterpret_cast<uintptr_t>(tag);
    auto* call = reinterpret_cast<AsyncCall*>(bits & ~kEventBits);
    (void)call->handoff_.load(std::memory_order_acquire);
    call->OnEvent(static_cast<unsigned>(bits & kEventBits), ok);
  }

 private:
  std::atomic<uint32_t> handoff_{0};
};

class RawService;

// A streaming call: the handler runs on the executor and reads and writes through blocking calls on
// the call's reactor, whose reads and writes complete on the pollers' threads. The call's context
// ends when the caller cancels it.
class StreamReactor final : public AsyncCall, public ServerStream {
 public:
  StreamReactor(Shared* shared, RawService* service, int index, const MethodDef* m, const std::string* path,
                grpc::ServerCompletionQueue* cq)
      : shared_(shared), service_(service), index_(index), method_(m), path_(path), cq_(cq), stream_(&sctx_) {}

  // Posts the request for the next call of this method on this queue.
  void Post();

  void OnEvent(unsigned event, bool ok) override {
    switch (event) {
      case kArrived:
        if (!ok) {
          delete this;  // the server is shutting down: the request was never matched
          return;
        }
        Begin();
        return;
      case kReadDone:
        OnReadDone(ok);
        break;
      case kWriteDone:
        OnWriteDone(ok);
        break;
      case kFinished:
        break;
      case kDone:
        if (sctx_.IsCancelled()) OnCancel();
        break;
    }
    OpDone();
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
  bool Broken() const override {
    ostrel::MutexLock lock(mu_);
    return read_broken_ || stopped_;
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
      OSTREL_RETURN_IF_ERROR(WaitForRoom(lock));
      outbox_bytes_ += buf.Length();
      if (writing_) {
        outbox_.emplace_back();
        outbox_.back().Swap(&buf);
        return OkStatus();
      }
      writing_ = true;
      taken_at_ = Clock::now();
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
        OSTREL_RETURN_IF_ERROR(WaitForRoom(lock));
        for (; i < bufs.size() && !WriteQueueFull(); ++i) {
          outbox_bytes_ += bufs[i].Length();
          if (writing_) {
            outbox_.emplace_back();
            outbox_.back().Swap(&bufs[i]);
            continue;
          }
          writing_ = start = true;
          taken_at_ = Clock::now();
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

  void OnReadDone(bool ok) {
    bool more = false;
    {
      ostrel::MutexLock lock(mu_);
      if (!ok) {
        // A read fails alike at the client's half-close and when the call breaks; the call tells
        // which (its transport saw the stream end without the client's end of stream).
        read_broken_ = grpc_call_failed_before_recv_message(sctx_.c_call()) != 0;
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
  void OnWriteDone(bool ok) {
    bool hint = false;
    grpc::ByteBuffer sent;  // freed once the lock is given back
    {
      ostrel::MutexLock lock(mu_);
      outbox_bytes_ -= wbuf_bytes_;
      if (ok) taken_at_ = Clock::now();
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

 private:
  enum Event : unsigned { kArrived, kReadDone, kWriteDone, kFinished, kDone };

  // The call came: a request for the next one is posted, and the handler starts.
  void Begin();
  void StartRead(grpc::ByteBuffer* buf) {
    ops_.fetch_add(1, std::memory_order_relaxed);
    stream_.Read(buf, Tag(kReadDone));
  }
  void StartWrite(grpc::ByteBuffer* buf, grpc::WriteOptions opts = {}) {
    ops_.fetch_add(1, std::memory_order_relaxed);
    stream_.Write(*buf, opts, Tag(kWriteDone));
  }
  void Finish(const grpc::Status& st) { stream_.Finish(st, Tag(kFinished)); }
  // An operation came back; the call is over once the last has (its end, its status and every read
  // and write started).
  void OpDone() {
    if (ops_.fetch_sub(1, std::memory_order_acq_rel) == 1) OnDone();
  }
  void OnCancel() { cancel_(ErrCanceled()); }
  void OnDone() {
    cancel_(ErrCanceled());
    if (counted_) shared_->streams->Done();
    Release();
  }

  void Body() {
    grpc::Status st = Guarded(*path_, [&] {
      if (!shared_->gate->Wait()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
      auto info = MakeInfo(&sctx_, *path_, method_->kind);
      CallImpl call(&sctx_, info);
      info->call = &call;
      call_ = &call;
      Context ctx = CallContext(&sctx_, info, base_);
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
    if (!WaitWrites(lock, [&] { return !writing_ || stopped_; })) return Stalled(lock);
    // After the stop, the write under way has a moment to finish (one the transport has taken does so
    // at once, and the caller then reads that the server stopped); one the client does not take is
    // cancelled.
    if (writing_ && !cv_.wait_for(lock, kStopWriteGrace, [&] { return !writing_; })) {
      lock.unlock();
      sctx_.TryCancel();
      lock.lock();
      cv_.wait(lock, [&] { return !writing_; });
    }
    if (write_failed_) return Unexpected(ErrTransportClosing());
    return OkStatus();
  }
  void SetWriteIdleTimeout(std::chrono::milliseconds d) override {
    ostrel::MutexLock lock(mu_);
    write_idle_ = d;
  }
  // Waits until `done` holds; false when a write idle bound is set and the client has taken no
  // response for that long (since the last write it took, or the first that went out after a pause).
  template <class Done>
  bool WaitWrites(ostrel::UniqueLock& lock, Done done) REQUIRES(mu_) {
    if (write_idle_.count() <= 0) {
      cv_.wait(lock, done);
      return true;
    }
    while (!done()) {
      const Clock::time_point until = taken_at_ + write_idle_;
      if (Clock::now() >= until) return false;
      cv_.wait_until(lock, until);
    }
    return true;
  }
  // Waits for room in the queue of responses: an error once no more can be written, or when the
  // client has stopped taking them (Stalled).
  Status WaitForRoom(ostrel::UniqueLock& lock) REQUIRES(mu_) {
    ++write_waiting_;
    const bool room = WaitWrites(lock, [&] { return !WriteQueueFull() || finished_ || stopped_ || write_failed_; });
    --write_waiting_;
    if (!room) return Stalled(lock);
    if (finished_ || stopped_ || write_failed_) return Unexpected(ErrTransportClosing());
    return OkStatus();
  }
  // The client took no response for the write idle bound: nothing more is written, and the call is
  // cancelled, which ends the write under way (a client that does not read never takes it).
  Status Stalled(ostrel::UniqueLock& lock) REQUIRES(mu_) {
    write_failed_ = true;
    {
      ostrel::MutexUnlock unlocked(mu_);
      sctx_.TryCancel();
    }
    cv_.wait(lock, [&] { return !writing_; });
    const int64_t ms = write_idle_.count();
    return Unexpected(NewStatusError(Code::kDeadlineExceeded,
                                     Format("the client took no response for %s; the stream was ended",
                                            ms % 1000 == 0 ? Format("%ds", ms / 1000) : Format("%dms", ms))));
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
    if (refs_.fetch_sub(1) != 1) return;
    Shared* shared = shared_;
    delete this;
    CallEnds(shared);
  }
  static void CallEnds(Shared* shared);

  Shared* const shared_;
  RawService* const service_;
  const int index_;
  const MethodDef* const method_;
  const std::string* const path_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext sctx_;
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> stream_;
  // The operations not back yet: the call's end and its status, and the reads and writes under way.
  std::atomic<int> ops_{2};
  Context base_;
  std::function<void(Error)> cancel_;
  CallImpl* call_ = nullptr;
  std::atomic<int> refs_{2};
  bool counted_ = false;  // Add took the call, which tells Done when it ends
  mutable ostrel::Mutex mu_;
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
  std::chrono::milliseconds write_idle_{0};  // SetWriteIdleTimeout
  Clock::time_point taken_at_{};             // the last write the client took, or that went out after a pause
  std::deque<grpc::ByteBuffer> inbox_;
  size_t inbox_bytes_ = 0;
  int waiting_ = 0;
  size_t wake_at_ = 1;  // with waiting_: the queue's length that wakes the reader
  bool read_started_ = false, read_end_ = false;
  bool read_broken_ = false;  // with read_end_: the requests ended because the call broke
  bool reading_ = false, writing_ = false, finished_ = false;
  bool stopped_ = false;  // ended by the server's stop
};

void Streams::Stop() {
  ostrel::MutexLock lock(mu_);
  stopped_ = true;
  ended_any_ = !calls_.empty();
  for (StreamReactor* r : calls_) r->EndByStop();
}

// One unary call that came over the network, from the request the server posts for it to its end.
// The runtime hands it back as four events on its completion queue: the call came, its request
// message was read (or is not to come), the answer went out, and the call is done (which tells
// whether its client went away). The request is read as a stream's is, so that a call whose request
// never comes still reaches the method's chain.
class UnaryCall final : public AsyncCall {
 public:
  enum Event : unsigned { kArrived, kRead, kFinished, kDone };

  UnaryCall(RawService* service, int index, Shared* shared, grpc::ServerCompletionQueue* cq)
      : service_(service), index_(index), shared_(shared), cq_(cq), stream_(&sctx_) {}

  void OnEvent(unsigned event, bool ok) override {
    switch (event) {
      case kArrived:
        if (ok) {
          Arrived();
        } else {
          delete this;  // the server is shutting down: the request was never matched
        }
        break;
      case kRead:
        Read(ok);
        break;
      case kFinished:
        Finished();
        break;
      case kDone:
        Done();
        break;
    }
  }

  // Posts the request for the next call of this method on this queue.
  void Post();
  // The call came: a request for the next call is posted, and its request message is read.
  void Arrived();
  // The request message was read, or will not come (`ok` false): the handler runs here while the
  // server is answering, or waits for the start on the executor.
  void Read(bool ok);
  void Finished() { Unref(); }
  // The client went away (cancelled, closed the connection, or let its deadline pass): a handler
  // still running has its context ended, which ends its evaluation or wait.
  void Done() {
    {
      ostrel::MutexLock lock(mu_);
      if (sctx_.IsCancelled()) {
        gone_ = true;
        if (cancel_ != nullptr) (*cancel_)();
      }
    }
    Unref();
  }

 private:
  void Run();
  // Sets the function that ends the handler's context (nullptr once the handler has returned).
  void Watch(const std::function<void()>* cancel) {
    ostrel::MutexLock lock(mu_);
    cancel_ = cancel;
    if (cancel_ != nullptr && gone_) (*cancel_)();
  }
  grpc::Status Handle(const MethodDef& m, const std::string& path);
  void Finish(const grpc::Status& st) {
    if (st.ok()) {
      stream_.WriteAndFinish(response_, grpc::WriteOptions(), st, Tag(kFinished));
    } else {
      stream_.Finish(st, Tag(kFinished));
    }
  }
  void Unref();

  RawService* const service_;
  const int index_;
  Shared* const shared_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext sctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> stream_;
  Clock::time_point arrival_{};
  bool missing_ = false;  // no request message came
  // What holds the call once it came: the events still to come (the answer sent, the call done) and
  // the handler's run, which lets go once it has started the answer.
  std::atomic<int> refs_{3};
  ostrel::Mutex mu_;
  const std::function<void()>* cancel_ = nullptr;  // guarded by mu_
  bool gone_ = false;                              // guarded by mu_
};

// The threads that take the events of the unary calls: one completion queue each, and the handler
// runs on the thread that took its call, so a call changes threads only where the runtime makes it.
// A queue whose threads are all held by handlers for longer than kSlowAfter is lent one more thread
// by a watcher, so that a slow call holds up the calls behind it on its queue for no longer than
// that; a lent thread ends once it has waited kLentIdle for an event. Slow calls come in waves
// (clients retrying, a burst of large queries), and a thread ended as soon as another one waited
// would be started again for the next slow call: a start maps a stack, which waits for the
// process's address-space lock, and the allocations of large evaluations hold that lock often, so
// under such calls the starts, and the fast calls waiting for a lent thread, would take hundreds of
// milliseconds.
class Pollers {
 public:
  static constexpr std::chrono::milliseconds kSlowAfter{10};
  static constexpr std::chrono::milliseconds kTick{2};
  // A lent thread that waits this long for an event ends.
  static constexpr std::chrono::milliseconds kLentIdle{2000};

  // The queues are made before the server is built (they belong to it); the threads start afterwards.
  void AddQueues(grpc::ServerBuilder& builder, int n) {
    for (int i = 0; i < n; ++i) {
      queues_.push_back(std::make_unique<Queue>());
      queues_.back()->cq = builder.AddCompletionQueue();
    }
  }
  size_t size() const { return queues_.size(); }
  grpc::ServerCompletionQueue* cq(size_t i) const { return queues_[i]->cq.get(); }

  void Start() {
    started_ = true;
    for (auto& q : queues_) StartThread(q.get(), false);
    watcher_ = std::thread([this] { Watch(); });
  }

  // After the server has shut down: once the calls that came are over (their handlers may still be
  // answering the runtime's cancellation), the queues drain and their threads end.
  void Stop() {
    {
      ostrel::UniqueLock lock(live_mu_);
      stopping_.store(true);
      live_cv_.wait(lock, [&] { return live_.load() == 0; });
    }
    {
      ostrel::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    for (auto& q : queues_) q->cq->Shutdown();
    ostrel::UniqueLock lock(mu_);
    cv_.wait(lock, [&] { return threads_ == 0; });
  }

  // A call came, and one is over: its last operation has come back.
  void CallBegins() { live_.fetch_add(1); }
  void CallEnds() {
    if (live_.fetch_sub(1) == 1 && stopping_.load()) {
      ostrel::MutexLock lock(live_mu_);
      live_cv_.notify_all();
    }
  }
  // Drains queues whose threads never started (the server failed to build).
  ~Pollers() {
    if (started_) return;
    for (auto& q : queues_) {
      q->cq->Shutdown();
      void* tag = nullptr;
      bool ok = false;
      while (q->cq->Next(&tag, &ok)) {
      }
    }
  }

  // A handler starts and ends on the calling poller thread: the watcher ticks while any runs.
  void HandlerStarts() {
    Queue& q = *t_queue;
    q.last_start.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (q.busy.fetch_add(1) == 0 && asleep_.load()) {
      ostrel::MutexLock lock(mu_);
      asleep_.store(false);
      cv_.notify_all();
    }
  }
  void HandlerEnds() { t_queue->busy.fetch_sub(1); }

 private:
  struct alignas(64) Queue {
    std::unique_ptr<grpc::ServerCompletionQueue> cq;
    std::atomic<int> threads{0};  // threads taking the queue's events
    std::atomic<int> waiting{0};  // those of them waiting for one
    std::atomic<int> busy{0};     // those of them running a handler
    // When the last handler on the queue started (Clock ticks).
    std::atomic<Clock::rep> last_start{0};
  };
  // The queue of the poller thread running.
  static inline thread_local Queue* t_queue = nullptr;

  void StartThread(Queue* q, bool lent) {
    {
      ostrel::MutexLock lock(mu_);
      ++threads_;
    }
    q->threads.fetch_add(1);
    std::thread([this, q, lent] {
      t_queue = q;
      Loop(*q, lent);
      q->threads.fetch_sub(1);
      ostrel::MutexLock lock(mu_);
      if (--threads_ == 0) cv_.notify_all();
    }).detach();
  }

  void Loop(Queue& q, bool lent) {
    for (;;) {
      void* tag = nullptr;
      bool ok = false;
      q.waiting.fetch_add(1);
      grpc::CompletionQueue::NextStatus st;
      if (lent) {
        st = q.cq->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kLentIdle);
      } else {
        st = q.cq->Next(&tag, &ok) ? grpc::CompletionQueue::GOT_EVENT : grpc::CompletionQueue::SHUTDOWN;
      }
      q.waiting.fetch_sub(1);
      if (st == grpc::CompletionQueue::SHUTDOWN) return;
      if (st != grpc::CompletionQueue::GOT_EVENT) return;  // a lent thread, idle for kLentIdle
      AsyncCall::Dispatch(tag, ok);
    }
  }

  // Lends a thread to each queue whose threads all run handlers, the latest of them started
  // kSlowAfter ago or longer (a thread that waits for the processor only does not count, as the
  // events between the handlers are not watched); sleeps while no handler runs.
  void Watch() {
    ostrel::UniqueLock lock(mu_);
    int quiet = 0;
    while (!stop_) {
      cv_.wait_for(lock, kTick);
      if (stop_) break;
      const Clock::rep slow_since = (Clock::now() - kSlowAfter).time_since_epoch().count();
      bool running = false;
      for (auto& q : queues_) {
        const int busy = q->busy.load();
        running = running || busy > 0;
        if (busy > 0 && busy >= q->threads.load() && q->last_start.load(std::memory_order_relaxed) <= slow_since) {
          // Counted as the latest start: the thread lent gets kSlowAfter before it may be lent another.
          q->last_start.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
          lock.unlock();
          StartThread(q.get(), true);
          lock.lock();
        }
      }
      if (running) {
        quiet = 0;
        continue;
      }
      if (++quiet < 50) continue;
      // No handler has run for a while: sleep until one starts. One that started while the flag was
      // still clear woke no one, so look once more.
      asleep_.store(true);
      if (std::any_of(queues_.begin(), queues_.end(), [](const auto& q) { return q->busy.load() > 0; })) {
        asleep_.store(false);
        continue;
      }
      cv_.wait(lock, [&] { return stop_ || !asleep_.load(); });
      quiet = 0;
    }
  }

  std::vector<std::unique_ptr<Queue>> queues_;
  ostrel::Mutex mu_;
  ostrel::CondVar cv_;
  int threads_ = 0;    // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  // The calls that came and are not over; the stop waits on live_cv_ for the last.
  std::atomic<int> live_{0};
  std::atomic<bool> stopping_{false};
  ostrel::Mutex live_mu_;
  ostrel::CondVar live_cv_;
  std::atomic<bool> asleep_{false};
  std::thread watcher_;
  bool started_ = false;
};

// One ServiceDef as a grpc++ service on the async API whose methods take serialized messages: the
// pollers take their calls' events.
class RawService final : public grpc::Service {
 public:
  RawService(ServiceDef def, Shared* shared) : def_(std::move(def)), shared_(shared) {
    int index = 0;
    for (const MethodDef& m : def_.methods) {
      paths_.push_back("/" + def_.full_name + "/" + m.name);
      // The runtime takes every method for a stream, so that it hands over a unary call whose request
      // message never comes too; clients see the method's own kind all the same.
      AddMethod(new grpc::internal::RpcServiceMethod(paths_.back().c_str(), grpc::internal::RpcMethod::BIDI_STREAMING,
                                                     nullptr));
      MarkMethodRaw(index);
      (m.kind == MethodKind::kUnary ? unary_ : streams_).push_back(index);
      ++index;
    }
  }

  // Posts the first requests of every unary method on every queue of the pollers. Each request
  // that is taken posts the next one, so this many wait for calls on each queue at all times.
  void PostRequests() {
    static constexpr int kWaitingPerQueue = 4;
    for (int index : unary_) {
      for (size_t q = 0; q < shared_->pollers->size(); ++q) {
        for (int i = 0; i < kWaitingPerQueue; ++i)
          (new UnaryCall(this, index, shared_, shared_->pollers->cq(q)))->Post();
      }
    }
    for (int index : streams_) {
      for (size_t q = 0; q < shared_->pollers->size(); ++q) NewStream(index, shared_->pollers->cq(q))->Post();
    }
  }
  StreamReactor* NewStream(int index, grpc::ServerCompletionQueue* cq) {
    return new StreamReactor(shared_, this, index, &Method(index), &Path(index), cq);
  }
  void Request(int index, grpc::ServerContext* sctx,
               grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream,
               grpc::ServerCompletionQueue* cq, void* tag) {
    RequestAsyncBidiStreaming(index, sctx, stream, cq, cq, tag);
  }
  const MethodDef& Method(int index) const { return def_.methods[static_cast<size_t>(index)]; }
  const std::string& Path(int index) const { return paths_[static_cast<size_t>(index)]; }

  // The unary methods by full path; the definitions live as long as the service.
  void UnaryMethods(std::map<std::string, const MethodDef*, std::less<>>& out) const {
    for (size_t i = 0; i < def_.methods.size(); ++i) {
      if (def_.methods[i].kind == MethodKind::kUnary) out.emplace(paths_[i], &def_.methods[i]);
    }
  }  // RpcServiceMethod keeps the name pointer; a deque never moves them

 private:
  ServiceDef def_;
  Shared* shared_;
  std::deque<std::string> paths_;
  std::vector<int> unary_;
  std::vector<int> streams_;
};

void StreamReactor::CallEnds(Shared* shared) { shared->pollers->CallEnds(); }

void StreamReactor::Post() {
  sctx_.AsyncNotifyWhenDone(Tag(kDone));
  service_->Request(index_, &sctx_, &stream_, cq_, Tag(kArrived));
}

void StreamReactor::Begin() {
  shared_->pollers->CallBegins();
  service_->NewStream(index_, cq_)->Post();
  auto [ctx, cancel] = WithCancelCause(shared_->relays->ForThisThread());
  base_ = ctx;
  cancel_ = std::move(cancel);
  counted_ = shared_->streams->Add(this);
  if (!counted_) EndByStop();
  shared_->executor->Run([this] { Body(); });
}

void UnaryCall::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Pollers* pollers = shared_->pollers;
  delete this;
  pollers->CallEnds();
}

void UnaryCall::Post() {
  sctx_.AsyncNotifyWhenDone(Tag(kDone));
  service_->Request(index_, &sctx_, &stream_, cq_, Tag(kArrived));
}

void UnaryCall::Arrived() {
  arrival_ = Clock::now();
  shared_->pollers->CallBegins();
  (new UnaryCall(service_, index_, shared_, cq_))->Post();
  stream_.Read(&request_, Tag(kRead));
}

void UnaryCall::Read(bool ok) {
  missing_ = !ok;
  if (!shared_->gate->IsOpen()) {
    shared_->executor->Run([this] { Run(); });
    return;
  }
  // The call may be gone once it has answered.
  Pollers* pollers = shared_->pollers;
  pollers->HandlerStarts();
  Run();
  pollers->HandlerEnds();
}

void UnaryCall::Run() {
  const MethodDef& m = service_->Method(index_);
  const std::string& path = service_->Path(index_);
  Finish(Guarded(path, [&] { return Handle(m, path); }));
  Unref();
}

grpc::Status UnaryCall::Handle(const MethodDef& m, const std::string& path) {
  if (!shared_->gate->Wait()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
  auto info = MakeInfo(&sctx_, path, MethodKind::kUnary, arrival_);
  CallImpl call(&sctx_, info);
  info->call = &call;
  // The call's own context ends with its deadline, a forced stop, or its client going away.
  std::pair<Context, std::function<void()>> own;
  const Context& relay = shared_->relays->ForThisThread();
  if (auto deadline = CallDeadline(&sctx_)) {
    own = WithDeadline(relay, *deadline);
  } else {
    own = WithCancel(relay);
  }
  Watch(&own.second);
  struct Unwatch {
    UnaryCall* c;
    ~Unwatch() { c->Watch(nullptr); }
  } unwatch{this};
  const Context ctx = WithCallInfo(own.first, info);
  // The request is read where it lies when it came in one piece, as it mostly does.
  grpc::Slice single;
  std::string joined;
  std::string_view request;
  if (missing_) {
  } else if (request_.TrySingleSlice(&single).ok()) {
    request = std::string_view(reinterpret_cast<const char*>(single.begin()), single.size());
  } else {
    joined = ToString(request_);
    request = joined;
  }
  std::string response;
  // The method may write its encoded answer itself (answer.h), charged until it has been sent.
  AnswerSlot slot;
  slot.out = &response;
  ScopedAnswerSlot offered(&slot);
  // The handler a Handler holds without an allocation: one pointer to what it needs.
  struct Body {
    const MethodDef& m;
    std::string_view request;
    std::string* response;
    bool missing;
    grpc::ServerContextBase* sctx;
  } body{m, request, &response, missing_, &sctx_};
  const Body* b = &body;
  Status st = RunChain(shared_->chains->unary, ctx, call, [b](const Context& c) -> Status {
    if (b->missing) return MissingRequest(c, b->sctx);
    return b->m.unary(c, b->request, b->response);
  });
  if (shared_->stop->Triggered()) return CutOff();
  grpc::Status gs = ToGrpc(st);
  if (!gs.ok()) return gs;
  std::shared_ptr<void> held = std::move(slot.held);
  // A large answer that its method did not count itself is counted here, while the transport holds it.
  if (!slot.written && response.size() >= kHandedOverFrom) {
    auto charge = std::make_shared<MemoryCharge>(&ProcessMemoryBudget());
    if (!charge->Grow(static_cast<int64_t>(response.size()))) return AnswerRefused(response.size());
    held = std::move(charge);
  }
  SetAnswer(&response_, std::move(response), std::move(held));
  return gs;
}

// The processors this process may run on.
int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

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
  Streams streams;
  // Before the server: its queues go after it.
  Pollers pollers;
  Shared shared{&chains, &gate, &stop, &executor, &relays, &streams, &pollers};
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
  // Calls: a completion queue and a thread for every four processors this process may run on, at
  // least three (but one fewer than the processors, and at least two). The handlers run on them, so
  // too few leave processors idle under load; more than the calls keep busy only cost wake-ups.
  const int cpus = UsableProcessors();
  impl->pollers.AddQueues(builder, std::max(2, std::min(cpus - 1, std::max(3, cpus / 4))));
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
  for (auto& s : impl->services) s->PostRequests();
  impl->pollers.Start();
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
    impl_->pollers.Stop();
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
  return RunLocal(
      call,
      [request](const MethodDef& m, const Context& ctx, std::string* response) {
        return m.unary(ctx, request, response);
      },
      /*encoded=*/true);
}

LocalCallResult Server::CallUnaryMessage(LocalCall call, const google::protobuf::Message& request,
                                         google::protobuf::Message* response) {
  auto it = impl_->unary_methods.find(call.full_method);
  const MethodDef* m = it == impl_->unary_methods.end() ? nullptr : it->second;
  if (m == nullptr || !m->unary_message || request.GetDescriptor() != m->request_type ||
      response->GetDescriptor() != m->response_type) {
    call.answer = nullptr;  // the encoded form is what is parsed below
    LocalCallResult res = CallUnary(call, request.SerializeAsString());
    if (res.code == 0 && !response->ParseFromString(res.response)) {
      res.code = static_cast<int>(grpc::StatusCode::INTERNAL);
      res.message = "failed to decode response";
    }
    res.response.clear();
    return res;
  }
  return RunLocal(
      std::move(call),
      [&request, response](const MethodDef& md, const Context& ctx, std::string*) {
        return md.unary_message(ctx, request, response);
      },
      /*encoded=*/false);
}

LocalCallResult Server::RunLocal(
    LocalCall call, const std::function<Status(const MethodDef& m, const Context& ctx, std::string* response)>& body,
    bool encoded) {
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
    info->caller = std::move(call.caller);
    LocalCallImpl local(info, &out);
    info->call = &local;
    // The call ends with a forced stop or with its caller's context, whichever comes first.
    auto [ctx, end] = WithCancel(impl_->relays.ForThisThread());
    DoneRegistration caller_done = call.ctx.OnDone(end);
    if (auto deadline = call.ctx.Deadline()) ctx = WithDeadline(ctx, *deadline).first;
    ctx = WithCallInfo(ctx, info);
    std::string response;
    // The method may write its answer in the caller's form: encoded, or the caller's own slot.
    AnswerSlot wire;
    wire.out = &response;
    Status st = OkStatus();
    {
      ScopedAnswerSlot offered(encoded ? &wire : call.answer);
      st = RunChain(impl_->chains.unary, ctx, local, [&](const Context& c) { return body(m, c, &response); });
    }
    if (impl_->stop.Triggered()) return CutOff();
    grpc::Status result = ToGrpc(st);
    if (result.ok()) {
      out.response = std::move(response);
      out.held = std::move(wire.held);
    }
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
