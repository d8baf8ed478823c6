/*
 * Collects decision log events, packs them into compressed chunks and posts them, bounding memory
 * by dropping the oldest data first. One buffer encodes each event as it is pushed and stores
 * finished chunks; the other queues events and encodes them when they are uploaded. Chunks whose
 * upload fails go back into the buffer without passing the rate limiter again. In immediate mode a
 * background thread does the sending until Stop ends it; otherwise data leaves when Upload or
 * Flush is called. Network calls run under an upload lock, separate from the one Push takes, so
 * pushing does not wait for them.
 */
#include "pexo/plugins/logs/buffer.h"

#include <algorithm>
#include <cmath>

#include "internal/core/mutex.h"
#include "pexo/plugins/logs/status.h"

namespace pexo::plugins::logs {
namespace {

constexpr std::string_view kRateLimitLine =
    "Decision log dropped as rate limit exceeded. Reduce reporting interval or increase rate limit.";

class BufferEmptyError final : public ostrel::ErrorRep {
 public:
  BufferEmptyError() : ErrorRep("buffer is empty") {}
};

// When a stop stops waiting for an upload in progress.
std::chrono::steady_clock::time_point GraceEnd(const ostrel::Context& ctx) {
  // An earlier deadline on ctx shortens the wait; a later one never lengthens it.
  auto end = std::chrono::steady_clock::now() + kStopGrace;
  if (auto d = ctx.Deadline(); d && *d < end) end = *d;
  return end;
}

}  // namespace

const ostrel::Error& ErrBufferEmpty() {
  static const ostrel::Error* e = new ostrel::Error(std::make_shared<BufferEmptyError>());
  return *e;
}

// A token bucket that starts full and holds the whole part of the rate, at least one: a rate of
// 2.5 gives a burst of 2, and 0.5 a burst of 1.
RateLimiter::RateLimiter(double rate)
    : rate_(rate), burst_(std::max(1.0, std::floor(rate))), tokens_(burst_), last_(std::chrono::steady_clock::now()) {}

bool RateLimiter::Allow() {
  ostrel::MutexLock lock(mu_);
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // Refills for the time since the last call, capped at the burst, and keeps fractions: at a rate
  // of 0.5 an empty bucket admits an event again after 2 seconds. At a rate of zero nothing is
  // refilled.
  if (rate_ > 0) tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  return false;
}

// Any 2xx status is a success, so 204 passes while 302 or 500 becomes an HTTP error. Nothing is
// retried here; the callers put a failed chunk back.
ostrel::Status uploadChunk(const ostrel::Context& ctx, const rest::Client& client, const std::string& uploadPath,
                           const std::string& chunk, const std::shared_ptr<metrics::Metrics>& m) {
  auto resp = client.WithHeader("Content-Type", "application/json")
                  .WithHeader("Content-Encoding", "gzip")
                  .WithBytes(chunk)
                  .Do(ctx, "POST", uploadPath);
  ostrel::Status st = ostrel::OkStatus();
  if (!resp) {
    st = ostrel::Unexpected(ostrel::Errorf("log upload failed: %w", resp.error()));
  } else if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    st = ostrel::Unexpected(status::NewHTTPError(resp->StatusCode));
  }
  if (m) m->Counter(st ? "decision_logs_chunks_uploaded" : "decision_logs_chunks_upload_failed")->Incr();
  return st;
}

// Returns how many chunks were lost. One larger than the whole limit is itself refused and evicts
// nothing. With a limit of 100 and chunks of 40 and 50, pushing 30 evicts the 40, returns 1 and
// leaves a usage of 80. A limit of zero or less means unbounded.
int logBuffer::Push(std::string bs) {
  auto n = static_cast<int64_t>(bs.size());
  int dropped = 0;
  if (limit_ > 0) {
    if (n > limit_) return 1;
    while (!l_.empty() && usage_ + n > limit_) {
      usage_ -= static_cast<int64_t>(l_.front().size());
      l_.pop_front();
      ++dropped;
    }
  }
  usage_ += n;
  l_.push_back(std::move(bs));
  return dropped;
}

std::optional<std::string> logBuffer::Pop() {
  if (l_.empty()) return std::nullopt;
  std::string s = std::move(l_.front());
  l_.pop_front();
  usage_ -= static_cast<int64_t>(s.size());
  return s;
}

// Size buffer.

sizeBuffer::sizeBuffer(int64_t limit, bufferOptions opts)
    : bound_(limit > 0 ? std::min(limit, opts.bytesCeiling) : opts.bytesCeiling),
      metrics_(std::move(opts.metrics)),
      logger_(std::move(opts.logger)),
      client_(std::move(opts.client)),
      uploadPath_(std::move(opts.uploadPath)),
      mode_(std::move(opts.mode)),
      uploadLimit_(opts.uploadLimit) {
  // bound_ is the given limit cut to bytesCeiling, or the ceiling itself when the limit is zero or
  // negative.
  buffer_ = std::make_unique<logBuffer>(bound_);
  enc_ = std::make_unique<chunkEncoder>(uploadLimit_);
  enc_->WithMetrics(metrics_).WithLogger(logger_);
  if (opts.rate) limiter_ = std::make_unique<RateLimiter>(*opts.rate);
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Started last, since the thread uses the members set above.
  if (mode_ == kTriggerImmediate) uploader_ = std::thread([this] { immediateLoop(); });
}

sizeBuffer::~sizeBuffer() { Stop(ostrel::Context::Background()); }

void sizeBuffer::WithMetrics(std::shared_ptr<metrics::Metrics> m) {
  ostrel::MutexLock lock(mtx_);
  metrics_ = m;
  enc_->WithMetrics(std::move(m));
}

void sizeBuffer::incr(std::string_view name) {
  if (metrics_) metrics_->Counter(name)->Incr();
}

// b is either buffer_, with mtx_ held, or a buffer already detached by Upload that no other thread
// can reach.
void sizeBuffer::bufferChunk(logBuffer& b, std::string chunk) {
  int dropped = b.Push(std::move(chunk));
  if (dropped > 0) {
    incr("decision_logs_dropped_buffer_size_limit_exceeded");
    incr("decision_logs_dropped_buffer_size_limit_bytes_exceeded");
    if (logger_) {
      logger_->Error("Dropped %v chunks from buffer. Reduce reporting interval or increase buffer size.", dropped);
    }
  }
}

// The rate limit comes first, so a refused event costs no encoding. The encoder may keep an event
// and return no chunk yet; then nobody is woken, and the event leaves with a later chunk or a
// flush.
void sizeBuffer::Push(const EventV1& e) {
  if (limiter_ && !limiter_->Allow()) {
    incr("decision_logs_dropped_rate_limit_exceeded");
    if (logger_) logger_->Error("%s", kRateLimitLine);
    return;
  }
  auto bytes = e.MarshalJSON();
  if (!bytes) {
    if (logger_) {
      logger_->Error("Decision log dropped due to error serializing event to JSON with decision ID %v", e.DecisionID);
    }
    return;
  }
  bool finished = false;
  {
    ostrel::MutexLock lock(mtx_);
    auto chunks = enc_->Encode(*bytes, e);
    if (!chunks || chunks->empty()) return;
    for (auto& c : *chunks) bufferChunk(*buffer_, std::move(c));
    finished = true;
  }
  // In the mode "immediate" the finished chunks go out at once, on the buffer's own uploader: the
  // pushing task never waits for the network.
  if (finished && mode_ == kTriggerImmediate) {
    ostrel::MutexLock lock(wakeMu_);
    // A flag, not a count: several pushes before the uploader runs lead to one pass, which drains
    // the buffer.
    wake_ = true;
    wakeCv_.notify_one();
  }
}

void sizeBuffer::immediateLoop() {
  while (true) {
    {
      ostrel::UniqueLock lock(wakeMu_);
      wakeCv_.wait(lock, [&]() REQUIRES(wakeMu_) { return wake_ || stopping_; });
      // Tested before wake_ is used, so a stop leaves the remaining chunks in the buffer, where
      // Flush can collect them.
      if (stopping_) {
        uploaderExited_ = true;
        wakeCv_.notify_all();
        return;
      }
      wake_ = false;
    }
    ostrel::MutexLock upload(uploadMtx_);
    while (!ctx_.Done()) {
      std::optional<std::string> chunk;
      {
        ostrel::MutexLock lock(mtx_);
        chunk = buffer_->Pop();
      }
      if (!chunk) break;
      if (auto st = uploadChunk(ctx_, client_, uploadPath_, *chunk, metrics_); !st) {
        ostrel::MutexLock lock(mtx_);
        // The chunk goes to the back and the pass ends, so a failing receiver is not tried in a
        // tight loop; the next wake-up or an Upload call tries again.
        bufferChunk(*buffer_, std::move(*chunk));
        break;
      }
    }
  }
}

int64_t sizeBuffer::Size() {
  ostrel::MutexLock lock(mtx_);
  return buffer_->usage();
}

void sizeBuffer::Stop(const ostrel::Context& ctx) {
  {
    ostrel::UniqueLock lock(wakeMu_);
    if (stopping_) return;
    stopping_ = true;
    wakeCv_.notify_all();
    // An upload in progress may finish; a receiver that never answers must not keep the uploader (and
    // so the stopping task) waiting beyond that.
    if (uploader_.joinable())
      wakeCv_.wait_until(lock, GraceEnd(ctx), [&]() REQUIRES(wakeMu_) { return uploaderExited_; });
  }
  // Cancels a request that outlasted the grace period; without this the join below could block on
  // it.
  cancel_();
  if (uploader_.joinable()) uploader_.join();
}

// Swaps in an empty buffer and encoder under mtx_, so Push carries on while the detached data is
// sent. Returns ErrBufferEmpty if there was nothing to send, otherwise the first upload error.
ostrel::Status sizeBuffer::Upload(const ostrel::Context& ctx) {
  std::unique_ptr<logBuffer> old;
  std::unique_ptr<chunkEncoder> oldEnc;
  {
    ostrel::MutexLock lock(mtx_);
    old = std::move(buffer_);
    oldEnc = std::move(enc_);
    buffer_ = std::make_unique<logBuffer>(bound_);
    enc_ = std::make_unique<chunkEncoder>(uploadLimit_);
    // Carries over the old encoder's limit and scaling exponents, so the new one goes on from
    // them.
    enc_->WithMetrics(metrics_).WithLogger(logger_).WithUncompressedLimit(
        oldEnc->uncompressedLimit(), oldEnc->scaleDownExponent(), oldEnc->scaleUpExponent());
  }
  // Taken only after mtx_ is released: elsewhere uploadMtx_ is locked before mtx_, and nesting
  // them the other way round could deadlock.
  ostrel::MutexLock upload(uploadMtx_);
  auto flushed = oldEnc->Flush();
  if (!flushed) {
    // The detached chunks were compressed already and are kept; only the encoder's events are lost.
    incr("decision_logs_encoding_failure");
    if (logger_) logger_->Error("Decision logs dropped due to an encoding failure.");
    ostrel::MutexLock lock(mtx_);
    while (auto c = old->Pop()) bufferChunk(*buffer_, std::move(*c));
    return ostrel::Unexpected(flushed.error());
  }
  for (auto& c : *flushed) bufferChunk(*old, std::move(c));
  if (old->Len() == 0) return ostrel::Unexpected(ErrBufferEmpty());

  std::optional<ostrel::Error> failure;
  while (auto chunk = old->Pop()) {
    // After the first failure the rest are put back untried: if the second of three chunks fails,
    // the first is gone and the other two are kept.
    if (!failure) {
      auto st = uploadChunk(ctx, client_, uploadPath_, *chunk, metrics_);
      if (st) continue;
      failure = st.error();
    }
    // Kept for the next attempt (also under a rate limit: data already accepted is not limited again).
    ostrel::MutexLock lock(mtx_);
    bufferChunk(*buffer_, std::move(*chunk));
  }
  if (failure) return ostrel::Unexpected(*failure);
  return ostrel::OkStatus();
}

// Empties the buffer and returns its contents decoded to events. Taking uploadMtx_ first waits for
// a running upload, so a chunk that it puts back is included.
std::vector<EventV1> sizeBuffer::Flush() {
  ostrel::MutexLock upload(uploadMtx_);
  ostrel::MutexLock lock(mtx_);
  auto flushed = enc_->Flush();
  if (!flushed) {
    incr("decision_logs_encoding_failure");
    if (logger_) logger_->Error("Decision logs dropped due to an encoding failure.");
  } else {
    for (auto& c : *flushed) buffer_->Push(std::move(c));
  }
  std::vector<EventV1> out;
  while (auto chunk = buffer_->Pop()) {
    auto events = chunkDecoder::decode(*chunk);
    if (!events) {
      incr("decision_logs_encoding_failure");
      if (logger_) logger_->Error("Dropping multiple events due to encoding failure.");
      continue;
    }
    for (auto& e : *events) out.push_back(std::move(e));
  }
  return out;
}

// Event buffer.

eventBuffer::eventBuffer(int64_t capacity, bufferOptions opts)
    : capacity_(static_cast<size_t>(std::max<int64_t>(1, capacity))),
      bytesCeiling_(opts.bytesCeiling),
      metrics_(std::move(opts.metrics)),
      logger_(std::move(opts.logger)),
      client_(std::move(opts.client)),
      uploadPath_(std::move(opts.uploadPath)),
      mode_(std::move(opts.mode)) {
  enc_ = std::make_unique<chunkEncoder>(opts.uploadLimit);
  enc_->WithMetrics(metrics_).WithLogger(logger_);
  if (opts.rate) limiter_ = std::make_unique<RateLimiter>(*opts.rate);
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (mode_ == kTriggerImmediate) reader_ = std::thread([this] { reader(); });
}

eventBuffer::~eventBuffer() { Stop(ostrel::Context::Background()); }

void eventBuffer::WithMetrics(std::shared_ptr<metrics::Metrics> m) {
  ostrel::MutexLock lock(uploadLock_);
  metrics_ = m;
  enc_->WithMetrics(std::move(m));
}

void eventBuffer::incr(std::string_view name) {
  if (metrics_) metrics_->Counter(name)->Incr();
}

// Serializes up front, because the queue is bounded by bytes, and stores its own copy of the
// event, so the caller may change e afterwards.
void eventBuffer::Push(const EventV1& e) {
  bufferItem item;
  auto bytes = e.MarshalJSON();
  if (!bytes) {
    incr("decision_logs_encoding_failure");
    if (logger_) logger_->Error("Dropping event due to encoding failure with decision ID: %v", e.DecisionID);
    return;
  }
  item.bytes = std::move(*bytes);
  item.event = std::make_shared<const EventV1>(e);
  push(std::move(item), true);
}

// Bounds the queue by item count and by bytes: with a capacity of 3 and three items queued, a
// fourth evicts the oldest. An item above bytesCeiling_ is dropped itself and evicts nothing.
// limited is false for chunks being put back.
void eventBuffer::push(bufferItem item, bool limited) {
  if (limited && limiter_ && !limiter_->Allow()) {
    incr("decision_logs_dropped_rate_limit_exceeded");
    if (logger_) logger_->Error("%s", kRateLimitLine);
    return;
  }
  auto n = static_cast<int64_t>(item.bytes.size());
  int dropped = 0;
  {
    ostrel::MutexLock lock(qmu_);
    if (n > bytesCeiling_) {
      dropped = 1;
    } else {
      while (!queue_.empty() && (queue_.size() >= capacity_ || queueBytes_ + n > bytesCeiling_)) {
        queueBytes_ -= static_cast<int64_t>(queue_.front().bytes.size());
        queue_.pop_front();
        ++dropped;
      }
      queueBytes_ += n;
      queue_.push_back(std::move(item));
      qcv_.notify_one();
    }
  }
  for (int i = 0; i < dropped; ++i) incr("decision_logs_dropped_buffer_size_limit_exceeded");
}

std::optional<eventBuffer::bufferItem> eventBuffer::take() {
  ostrel::MutexLock lock(qmu_);
  if (queue_.empty()) return std::nullopt;
  bufferItem item = std::move(queue_.front());
  queue_.pop_front();
  queueBytes_ -= static_cast<int64_t>(item.bytes.size());
  return item;
}

int64_t eventBuffer::Size() {
  ostrel::MutexLock lock(qmu_);
  return static_cast<int64_t>(queue_.size());
}

int64_t eventBuffer::Bytes() {
  ostrel::MutexLock lock(qmu_);
  return queueBytes_;
}

// A chunk put back after a failed upload is already encoded and passes through unchanged. An empty
// result is also normal for an event that the encoder holds for a later chunk. Callers hold
// uploadLock_, which guards enc_.
std::vector<std::string> eventBuffer::processBufferItem(const bufferItem& item) {
  if (item.isChunk) return {item.bytes};
  auto chunks = enc_->Encode(item.bytes, *item.event);
  if (!chunks) {
    incr("decision_logs_encoding_failure");
    if (logger_) {
      logger_->Error("Dropping event due to encoding failure with decision ID: %v", item.event->DecisionID);
    }
    return {};
  }
  return std::move(*chunks);
}

// Tries every chunk even after a failure, queues the failed ones again at the end, and returns the
// last error.
ostrel::Status eventBuffer::uploadChunks(const ostrel::Context& ctx, std::vector<std::string> chunks) {
  ostrel::Status last = ostrel::OkStatus();
  for (auto& c : chunks) {
    auto st = uploadChunk(ctx, client_, uploadPath_, c, metrics_);
    if (!st) {
      last = st;
      bufferItem item;
      item.bytes = std::move(c);
      item.isChunk = true;
      // Data already accepted is not rate limited again; the bounds still apply.
      push(std::move(item), false);
    }
  }
  return last;
}

ostrel::Status eventBuffer::Upload(const ostrel::Context& ctx) {
  ostrel::MutexLock lock(uploadLock_);
  // Set once the reader has handled an item and cleared as it exits; in between, the reader does
  // the uploading and this call does nothing.
  if (cancelUpload_) return ostrel::OkStatus();
  std::optional<ostrel::Error> first;
  // Fixed in advance because failed chunks rejoin the queue: with 3 items and a dead receiver the
  // loop ends after 3 rounds instead of circling the same chunks.
  int64_t n = Size();
  for (int64_t i = 0; i < n; ++i) {
    auto item = take();
    if (!item) break;
    auto st = uploadChunks(ctx, processBufferItem(*item));
    if (!st && !first) first = st.error();
  }
  auto flushed = enc_->Flush();
  if (!flushed) {
    incr("decision_logs_encoding_failure");
    if (logger_) logger_->Error("Failed to upload decision logs, events have been buffered an will be retried.");
    if (first) return ostrel::Unexpected(*first);
    return ostrel::OkStatus();
  }
  auto st = uploadChunks(ctx, std::move(*flushed));
  if (!st && !first) first = st.error();
  if (first) return ostrel::Unexpected(*first);
  return ostrel::OkStatus();
}

void eventBuffer::reader() {
  while (true) {
    std::optional<bufferItem> item;
    {
      ostrel::UniqueLock lock(qmu_);
      qcv_.wait(lock, [&]() REQUIRES(qmu_) { return readerStop_ || !queue_.empty(); });
      // Tested before an item is taken, so what is still queued stays for a later Upload or Flush.
      if (readerStop_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      queueBytes_ -= static_cast<int64_t>(item->bytes.size());
    }
    ostrel::MutexLock upload(uploadLock_);
    auto chunks = processBufferItem(*item);
    if (!chunks.empty()) {
      if (auto st = uploadChunks(ctx_, std::move(chunks)); !st && logger_) {
        logger_->Error("Failed to upload decision logs, events have been buffered an will be retried. Error: %v",
                       st.error());
      }
    }
    cancelUpload_ = true;
  }
  {
    ostrel::MutexLock upload(uploadLock_);
    // Lets Upload work again for whatever the reader left behind.
    cancelUpload_ = false;
  }
  ostrel::MutexLock lock(qmu_);
  readerExited_ = true;
  qcv_.notify_all();
}

void eventBuffer::Stop(const ostrel::Context& ctx) {
  // Only immediate mode starts a reader, so otherwise there is no thread to end.
  if (mode_ != kTriggerImmediate) return;
  {
    ostrel::UniqueLock lock(qmu_);
    if (readerStop_) return;
    readerStop_ = true;
    qcv_.notify_all();
    qcv_.wait_until(lock, GraceEnd(ctx), [&]() REQUIRES(qmu_) { return readerExited_; });
  }
  // An upload in progress is abandoned (its chunk is queued again), so a receiver that never answers
  // cannot hold up the stop.
  cancel_();
  if (reader_.joinable()) reader_.join();
}

std::vector<EventV1> eventBuffer::Flush() {
  std::vector<EventV1> out;
  auto addChunk = [&](const std::string& c) {
    auto events = chunkDecoder::decode(c);
    if (!events) {
      incr("decision_logs_encoding_failure");
      if (logger_) logger_->Error("Dropping multiple events due to encoding failure.");
      return;
    }
    for (auto& e : *events) out.push_back(std::move(e));
  };
  {
    ostrel::MutexLock lock(uploadLock_);
    // The encoder's events left the queue earlier, so they are returned ahead of what is still
    // queued.
    auto flushed = enc_->Flush();
    if (!flushed) {
      // The encoder's events are lost; the queue is kept.
      incr("decision_logs_encoding_failure");
      if (logger_) logger_->Error("Failed to upload decision logs, events have been buffered an will be retried.");
    } else {
      for (const auto& c : *flushed) addChunk(c);
    }
  }
  while (auto item = take()) {
    if (item->isChunk) {
      addChunk(item->bytes);
    } else {
      out.push_back(*item->event);
    }
  }
  return out;
}

}  // namespace pexo::plugins::logs
