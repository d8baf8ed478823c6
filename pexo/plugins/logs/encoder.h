#pragma once
// Packs serialised decision events into upload chunks: gzip-compressed JSON arrays whose compressed
// size stays below the upload limit. Events are compressed as they arrive; a chunk closes when its
// uncompressed size reaches a soft limit, which adapts to the compression ratio seen so far. Events
// too large for any chunk lose their non-deterministic built-in cache or are dropped.

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/result.h"
#include "pexo/metrics/metrics.h"
#include "pexo/plugins/logging/logging.h"
#include "pexo/plugins/logs/event.h"

namespace pexo::plugins::logs {

// An incremental gzip stream into memory; the compressed bytes so far are readable at any time.
class gzipWriter {
 public:
  gzipWriter();
  ~gzipWriter();
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;
  [[nodiscard]] ostrel::Status Write(std::string_view data);
  // Ends the stream (trailer included).
  [[nodiscard]] ostrel::Status Close();
  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  [[nodiscard]] ostrel::Status Run(std::string_view data, int flush);
  z_stream zs_{};
  bool ok_ = false;
  bool closed_ = false;
  std::string out_;
};

// Decompresses a whole gzip stream; fails when the output would exceed max_bytes.
[[nodiscard]] ostrel::Result<std::string> Gunzip(std::string_view in, size_t max_bytes);
// Compresses a whole buffer into one gzip stream.
[[nodiscard]] ostrel::Result<std::string> Gzip(std::string_view in);

class chunkEncoder {
 public:
  explicit chunkEncoder(int64_t limit);
  chunkEncoder& WithUncompressedLimit(int64_t uncompressedLimit, double scaleDownExponent, double scaleUpExponent);
  chunkEncoder& WithMetrics(std::shared_ptr<metrics::Metrics> m);
  chunkEncoder& WithLogger(logging::LoggerPtr l);

  // The chunks finished by adding this event (often none).
  [[nodiscard]] ostrel::Result<std::vector<std::string>> Encode(std::string_view eventBytes, const EventV1& event);
  // Chunks holding everything written so far.
  [[nodiscard]] ostrel::Result<std::vector<std::string>> Flush();

  int64_t limit() const { return limit_; }
  int64_t uncompressedLimit() const { return uncompressedLimit_; }
  double scaleUpExponent() const { return uncompressedLimitScaleUpExponent_; }
  double scaleDownExponent() const { return uncompressedLimitScaleDownExponent_; }
  int64_t eventsWritten() const { return eventsWritten_; }
  int64_t bytesWritten() const { return bytesWritten_; }
  const std::shared_ptr<metrics::Metrics>& metrics() const { return metrics_; }
  const logging::LoggerPtr& logger() const { return logger_; }

 private:
  void initialize();
  [[nodiscard]] ostrel::Status appendEvent(std::string_view bytes);
  // The closed chunk, or an empty text when nothing was written.
  [[nodiscard]] ostrel::Result<std::string> reset();
  void scaleUp();
  [[nodiscard]] ostrel::Result<std::vector<std::string>> scaleDown(std::vector<EventV1> events);
  void incr(std::string_view name);

  int64_t limit_;
  int64_t threshold_;
  int64_t bytesWritten_ = 0;
  int64_t eventsWritten_ = 0;
  std::unique_ptr<gzipWriter> w_;
  std::shared_ptr<metrics::Metrics> metrics_;
  logging::LoggerPtr logger_;
  int64_t lastDroppedNDSize_ = 0;
  int64_t uncompressedLimit_;
  double uncompressedLimitScaleUpExponent_ = 0;
  double uncompressedLimitScaleDownExponent_ = 0;
  bool scalingDown_ = false;
};

class chunkDecoder {
 public:
  // The events of one chunk, in order.
  [[nodiscard]] static ostrel::Result<std::vector<EventV1>> decode(std::string_view chunk);
};

}  // namespace pexo::plugins::logs
