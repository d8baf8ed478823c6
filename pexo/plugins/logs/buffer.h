#pragma once
// The upload buffers of the decision-log plug-in. The size buffer compresses events as they arrive
// and keeps finished chunks; the event buffer keeps events and compresses them when it uploads. Both
// are bounded (the size buffer in bytes, the event buffer in events and in bytes) and drop their oldest
// data when full, never blocking the task that pushes; both keep what failed to upload for the next
// attempt. In the trigger mode "immediate" each has one background uploader of its own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/metrics/metrics.h"
#include "pexo/plugins/logging/logging.h"
#include "pexo/plugins/logs/encoder.h"
#include "pexo/plugins/logs/event.h"
#include "pexo/plugins/plugins.h"
#include "pexo/plugins/rest/rest.h"

namespace pexo::plugins::logs {

// "buffer is empty": an upload found nothing to send. Recognise it with Is(err, ErrBufferEmpty()).
const ostrel::Error& ErrBufferEmpty();

// Whatever a buffer holds is bounded by this many bytes when no smaller bound is configured, so that a
// receiver that is down for long cannot make the process run out of memory.
inline constexpr int64_t kDefaultBufferBytesCeiling = int64_t{64} << 20;

// How long a stop lets an upload in progress finish before abandoning it (when the stop's own
// deadline is not sooner).
inline constexpr std::chrono::seconds kStopGrace{1};

// A token bucket refilled continuously: `rate` tokens per second, holding at most max(1, rate).
class RateLimiter {
 public:
  explicit RateLimiter(double rate);
  // Takes one token when one is available.
  bool Allow();

 private:
  ostrel::Mutex mu_;
  double rate_ GUARDED_BY(mu_);
  double burst_ GUARDED_BY(mu_);
  double tokens_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_);
};

// One chunk as one POST of a gzip JSON array; counts the outcome when a registry is given.
[[nodiscard]] ostrel::Status uploadChunk(const ostrel::Context& ctx, const rest::Client& client,
                                         const std::string& uploadPath, const std::string& chunk,
                                         const std::shared_ptr<metrics::Metrics>& m);

// The size buffer's chunk list, oldest first, bounded in bytes (0 or less: unbounded).
class logBuffer {
 public:
  explicit logBuffer(int64_t limit) : limit_(limit) {}
  // Stores the chunk and returns how many chunks were dropped for it (1 when it alone is too large).
  int Push(std::string bs);
  std::optional<std::string> Pop();
  size_t Len() const { return l_.size(); }
  int64_t usage() const { return usage_; }
  int64_t limit() const { return limit_; }

 private:
  int64_t usage_ = 0;
  int64_t limit_;
  std::list<std::string> l_;
};

class buffer {
 public:
  virtual ~buffer() = default;
  // Every event held, oldest first; the buffer is left empty.
  virtual std::vector<EventV1> Flush() = 0;
  virtual std::string Name() const = 0;
  virtual void Push(const EventV1& e) = 0;
  virtual int64_t Size() = 0;
  virtual void Stop(const ostrel::Context& ctx) = 0;
  [[nodiscard]] virtual ostrel::Status Upload(const ostrel::Context& ctx) = 0;
  virtual void WithMetrics(std::shared_ptr<metrics::Metrics> m) = 0;
};

struct bufferOptions {
  int64_t uploadLimit = 32768;
  std::string uploadPath = "/logs";
  TriggerMode mode = std::string(kTriggerPeriodic);
  rest::Client client;
  std::optional<double> rate;
  logging::LoggerPtr logger;
  std::shared_ptr<metrics::Metrics> metrics;
  int64_t bytesCeiling = kDefaultBufferBytesCeiling;
};

class sizeBuffer final : public buffer {
 public:
  // limit: the configured byte bound (0: only the ceiling applies).
  sizeBuffer(int64_t limit, bufferOptions opts);
  ~sizeBuffer() override;

  std::vector<EventV1> Flush() override;
  std::string Name() const override { return "size"; }
  void Push(const EventV1& e) override;
  int64_t Size() override;
  void Stop(const ostrel::Context& ctx) override;
  [[nodiscard]] ostrel::Status Upload(const ostrel::Context& ctx) override;
  void WithMetrics(std::shared_ptr<metrics::Metrics> m) override;

 private:
  void bufferChunk(logBuffer& b, std::string chunk);
  void incr(std::string_view name);
  void immediateLoop();

  ostrel::Mutex uploadMtx_;  // serialises uploads
  ostrel::Mutex mtx_ ACQUIRED_AFTER(uploadMtx_);
  std::unique_ptr<logBuffer> buffer_ GUARDED_BY(mtx_);
  std::unique_ptr<chunkEncoder> enc_ GUARDED_BY(mtx_);
  int64_t bound_;
  std::unique_ptr<RateLimiter> limiter_;
  std::shared_ptr<metrics::Metrics> metrics_;
  logging::LoggerPtr logger_;
  rest::Client client_;
  std::string uploadPath_;
  TriggerMode mode_;
  int64_t uploadLimit_;

  // The uploader of the mode "immediate": woken when chunks are finished, ended by Stop.
  ostrel::Context ctx_;
  std::function<void()> cancel_;
  ostrel::Mutex wakeMu_;
  ostrel::CondVar wakeCv_;
  bool wake_ GUARDED_BY(wakeMu_) = false;
  bool stopping_ GUARDED_BY(wakeMu_) = false;
  bool uploaderExited_ GUARDED_BY(wakeMu_) = false;
  std::thread uploader_;
};

class eventBuffer final : public buffer {
 public:
  eventBuffer(int64_t capacity, bufferOptions opts);
  ~eventBuffer() override;

  std::vector<EventV1> Flush() override;
  std::string Name() const override { return "event"; }
  void Push(const EventV1& e) override;
  int64_t Size() override;
  void Stop(const ostrel::Context& ctx) override;
  [[nodiscard]] ostrel::Status Upload(const ostrel::Context& ctx) override;
  void WithMetrics(std::shared_ptr<metrics::Metrics> m) override;

  // Bytes held in the queue (serialised events and chunks).
  int64_t Bytes();

 private:
  struct bufferItem {
    std::shared_ptr<const EventV1> event;  // an event, with its JSON form in `bytes`
    std::string bytes;                     // the event's JSON form, or a chunk that failed to upload
    bool isChunk = false;
  };
  // Queues the item, dropping the oldest ones while the queue is full; `limited` applies the rate limit.
  void push(bufferItem item, bool limited);
  std::optional<bufferItem> take();
  std::vector<std::string> processBufferItem(const bufferItem& item) REQUIRES(uploadLock_);
  [[nodiscard]] ostrel::Status uploadChunks(const ostrel::Context& ctx, std::vector<std::string> chunks);
  void incr(std::string_view name);
  void reader();

  ostrel::Mutex qmu_ ACQUIRED_AFTER(uploadLock_);
  ostrel::CondVar qcv_;
  std::deque<bufferItem> queue_ GUARDED_BY(qmu_);
  int64_t queueBytes_ GUARDED_BY(qmu_) = 0;
  size_t capacity_;
  int64_t bytesCeiling_;
  bool readerStop_ GUARDED_BY(qmu_) = false;
  bool readerExited_ GUARDED_BY(qmu_) = false;

  ostrel::Mutex uploadLock_;
  std::unique_ptr<chunkEncoder> enc_ GUARDED_BY(uploadLock_);
  bool cancelUpload_ GUARDED_BY(uploadLock_) = false;
  std::unique_ptr<RateLimiter> limiter_;
  std::shared_ptr<metrics::Metrics> metrics_;
  logging::LoggerPtr logger_;
  rest::Client client_;
  std::string uploadPath_;
  TriggerMode mode_;

  ostrel::Context ctx_;
  std::function<void()> cancel_;
  std::thread reader_;
};

}  // namespace pexo::plugins::logs
