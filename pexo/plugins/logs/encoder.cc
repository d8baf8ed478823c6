/*
 * Packs decision events into gzip-compressed JSON arrays whose compressed size is held to a limit.
 * Compressed size is known only once a stream is closed, so Encode fills the open stream up to an
 * estimate of uncompressed bytes, then closes and measures it. A chunk that came out small raises
 * the estimate through scaleUp, while one that came out too large is decoded and encoded again
 * through scaleDown, which calls back into Encode. Finished chunks are returned as they arise, and
 * Flush must be called to get the events still in the open stream.
 */
#include "pexo/plugins/logs/encoder.h"

#include <cmath>

#include "pexo/util/json.h"

namespace pexo::plugins::logs {
namespace {

ostrel::Error ZlibError(std::string_view what, int code) {
  return ostrel::Errorf("gzip: %s failed (zlib error %d)", what, code);
}

// Chunks are written by this process; anything decompressing beyond this is refused.
constexpr size_t kMaxDecodedChunk = size_t{1} << 32;

}  // namespace

gzipWriter::gzipWriter() {
  // A window of 15 bits plus 16 asks zlib for a gzip header and trailer. A constructor cannot
  // return a status, so a failure is kept in ok_ and reported by the first Run.
  ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

gzipWriter::~gzipWriter() {
  if (ok_) deflateEnd(&zs_);
}

ostrel::Status gzipWriter::Run(std::string_view data, int flush) {
  if (!ok_) return ostrel::Unexpected(ZlibError("init", Z_STREAM_ERROR));
  if (closed_) return ostrel::Unexpected(ostrel::Errorf("gzip: write to a closed stream"));
  // zlib declares its input pointer non-const but does not write through it.
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  while (true) {
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = sizeof buf;
    int rc = deflate(&zs_, flush);
    // Z_BUF_ERROR is deliberately let through. It means no progress was possible, which happens
    // when the previous call used up the input and exactly filled the buffer, and the checks below
    // then end the loop.
    if (rc == Z_STREAM_ERROR) return ostrel::Unexpected(ZlibError("deflate", rc));
    out_.append(buf, sizeof buf - zs_.avail_out);
    // Finishing has to repeat until Z_STREAM_END, as the remaining output may need several
    // buffers. Otherwise the loop ends once the input is consumed and the output has room left,
    // meaning nothing more is pending.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) break;
    } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
      break;
    }
  }
  return ostrel::OkStatus();
}

ostrel::Status gzipWriter::Write(std::string_view data) {
  // zlib takes at most 4 GiB per call.
  while (data.size() > (1u << 30)) {
    OSTREL_RETURN_IF_ERROR(Run(data.substr(0, 1u << 30), Z_NO_FLUSH));
    data.remove_prefix(1u << 30);
  }
  return Run(data, Z_NO_FLUSH);
}

// Writes the end of the stream, without which the output is not valid gzip. Any later Write or
// Close returns an error.
ostrel::Status gzipWriter::Close() {
  OSTREL_RETURN_IF_ERROR(Run({}, Z_FINISH));
  closed_ = true;
  return ostrel::OkStatus();
}

ostrel::Result<std::string> Gzip(std::string_view in) {
  gzipWriter w;
  OSTREL_RETURN_IF_ERROR(w.Write(in));
  OSTREL_RETURN_IF_ERROR(w.Close());
  return w.Take();
}

ostrel::Result<std::string> Gunzip(std::string_view in, size_t max_bytes) {
  z_stream zs{};
  if (int rc = inflateInit2(&zs, 15 + 16); rc != Z_OK) return ostrel::Unexpected(ZlibError("init", rc));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      // No progress with no input left means that the data stopped before the gzip trailer; empty
      // input ends here too.
      if (rc == Z_BUF_ERROR) return ostrel::Unexpected(ostrel::Errorf("unexpected EOF"));
      return ostrel::Unexpected(ostrel::Errorf("gzip: invalid data (zlib error %d)", rc));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each buffer, so the output overshoots the limit by at most 16384 bytes before
    // it is refused.
    if (out.size() > max_bytes) {
      inflateEnd(&zs);
      return ostrel::Unexpected(ostrel::Errorf("gzip: decompressed data exceeds %d bytes", max_bytes));
    }
    if (rc != Z_STREAM_END && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return ostrel::Unexpected(ostrel::Errorf("unexpected EOF"));
    }
  }
  inflateEnd(&zs);
  return out;
}

// The threshold is nine tenths of the limit, so 1000 gives 900. The estimate of uncompressed bytes
// starts at the compressed limit and adapts from there.
chunkEncoder::chunkEncoder(int64_t limit) : limit_(limit), threshold_(limit * 9 / 10), uncompressedLimit_(limit) {
  initialize();
}

chunkEncoder& chunkEncoder::WithUncompressedLimit(int64_t uncompressedLimit, double scaleDownExponent,
                                                  double scaleUpExponent) {
  uncompressedLimit_ = uncompressedLimit;
  uncompressedLimitScaleDownExponent_ = scaleDownExponent;
  uncompressedLimitScaleUpExponent_ = scaleUpExponent;
  return *this;
}

chunkEncoder& chunkEncoder::WithMetrics(std::shared_ptr<metrics::Metrics> m) {
  metrics_ = std::move(m);
  return *this;
}

chunkEncoder& chunkEncoder::WithLogger(logging::LoggerPtr l) {
  logger_ = std::move(l);
  return *this;
}

void chunkEncoder::incr(std::string_view name) {
  if (metrics_) metrics_->Counter(name)->Incr();
}

// Starts an empty chunk. The estimate and its exponents are left alone, since they carry what was
// learned from earlier chunks.
void chunkEncoder::initialize() {
  w_ = std::make_unique<gzipWriter>();
  bytesWritten_ = 0;
  eventsWritten_ = 0;
}

// Each event is preceded by "[" or ",", and that byte is counted with it: events of 10 and 20
// bytes bring bytesWritten_ to 32. Zero bytes written is how the other methods recognise an empty
// chunk.
ostrel::Status chunkEncoder::appendEvent(std::string_view bytes) {
  if (bytes.empty()) return ostrel::OkStatus();
  OSTREL_RETURN_IF_ERROR(w_->Write(bytesWritten_ == 0 ? "[" : ","));
  OSTREL_RETURN_IF_ERROR(w_->Write(bytes));
  bytesWritten_ += static_cast<int64_t>(bytes.size()) + 1;
  eventsWritten_ += 1;
  return ostrel::OkStatus();
}

ostrel::Result<std::string> chunkEncoder::reset() {
  if (bytesWritten_ == 0) return std::string();
  // The old stream is swapped out before it is closed, so the encoder has a fresh one even if
  // closing fails.
  auto w = std::move(w_);
  initialize();
  OSTREL_RETURN_IF_ERROR(w->Write("]"));
  OSTREL_RETURN_IF_ERROR(w->Close());
  return w->Take();
}

void chunkEncoder::scaleUp() {
  incr("enc_uncompressed_limit_scale_up");
  incr("enc_soft_limit_scale_up");
  // The cast truncates: an exponent of 0 doubles the estimate, 0.2 still doubles it, and 0.6
  // triples it. Repeated raises therefore grow faster.
  auto factor = static_cast<int64_t>(std::pow(2.0, 1 + uncompressedLimitScaleUpExponent_));
  uncompressedLimit_ *= factor;
  uncompressedLimitScaleUpExponent_ += 0.2;
}

// An empty result is not an error: the event was either buffered or, after being logged, discarded
// as too large.
ostrel::Result<std::vector<std::string>> chunkEncoder::Encode(std::string_view eventBytes, const EventV1& event) {
  std::string reduced;  // the event's bytes without its ND cache, once removed
  std::optional<EventV1> copy;
  const EventV1* ev = &event;
  auto L = static_cast<int64_t>(eventBytes.size());

  // Works on a copy, leaving the caller's event untouched. It moves ev and eventBytes together,
  // because later steps need the bytes and the event to describe the same thing.
  auto dropCache = [&]() -> ostrel::Status {
    copy = *ev;
    copy->NDBuiltinCache.reset();
    ev = &*copy;
    OSTREL_ASSIGN_OR_RETURN(reduced, copy->MarshalJSON());
    eventBytes = reduced;
    return ostrel::OkStatus();
  };
  auto noCacheLine = [&](int64_t size) {
    incr("decision_logs_encoding_failure");
    if (logger_) {
      logger_->Error(
          "Log encoding failed: received a decision event size (%d) that exceeded the upload_size_limit_bytes (%d). "
          "No ND cache to drop.",
          size, limit_);
    }
  };
  auto cacheDroppedLine = [&] {
    if (logger_) {
      logger_->Error(
          "ND builtins cache dropped from this event to fit under maximum upload size limits. Increase upload size "
          "limit or change usage of non-deterministic builtins.");
    }
    incr("decision_logs_nd_builtin_cache_dropped");
  };

  // Known too large: skip the trial compression.
  if (lastDroppedNDSize_ != 0 && L >= lastDroppedNDSize_) {
    if (!ev->NDBuiltinCache) {
      noCacheLine(L);
      return std::vector<std::string>{};
    }
    OSTREL_RETURN_IF_ERROR(dropCache());
    cacheDroppedLine();
    L = static_cast<int64_t>(eventBytes.size());
  }

  // The extra 1 is the separator. With an estimate of 100, an empty chunk buffers an event of 98
  // bytes but not one of 99.
  if (bytesWritten_ + L + 1 < uncompressedLimit_) {
    OSTREL_RETURN_IF_ERROR(appendEvent(eventBytes));
    return std::vector<std::string>{};
  }

  if (bytesWritten_ != 0) {
    if (metrics_) metrics_->Histogram("enc_events_written_in_chunk")->Update(eventsWritten_);
    OSTREL_ASSIGN_OR_RETURN(std::string chunk, reset());
    auto size = static_cast<int64_t>(chunk.size());
    if (size < limit_) {
      // With a limit of 1000, a chunk of 700 bytes shows that the estimate was too cautious, while
      // 950 leaves it unchanged.
      if (size < threshold_) {
        scaleUp();
      } else {
        incr("enc_uncompressed_limit_stable");
        incr("enc_soft_limit_stable");
        uncompressedLimitScaleDownExponent_ = uncompressedLimitScaleUpExponent_;
      }
      std::vector<std::string> out{std::move(chunk)};
      // The chunk is now empty, so this call either buffers the event or handles it alone, and
      // cannot come back to this branch.
      auto more = Encode(eventBytes, *ev);
      if (!more) return ostrel::Unexpected(more.error());
      for (auto& c : *more) out.push_back(std::move(c));
      return out;
    }
    // The closed chunk cannot be shortened, so its events are recovered and encoded again, with
    // the pending one last to keep the order.
    OSTREL_ASSIGN_OR_RETURN(std::vector<EventV1> events, chunkDecoder::decode(chunk));
    events.push_back(*ev);
    return scaleDown(std::move(events));
  }

  // An empty chunk and an event at least as large as the soft limit: a chunk of its own.
  OSTREL_RETURN_IF_ERROR(appendEvent(eventBytes));
  OSTREL_ASSIGN_OR_RETURN(std::string chunk, reset());
  if (static_cast<int64_t>(chunk.size()) <= limit_) {
    // This size is known to fit, so it becomes the base that scaleUp multiplies: 1000 bytes at an
    // exponent of 0 gives 2000.
    uncompressedLimit_ = L;
    scaleUp();
    return std::vector<std::string>{std::move(chunk)};
  }
  // Keeps the smallest size that failed to fit on its own, with 0 meaning none so far. After 5000
  // and then 3000 it holds 3000.
  if (lastDroppedNDSize_ == 0 || lastDroppedNDSize_ > L) lastDroppedNDSize_ = L;
  incr("enc_log_exceeded_upload_size_limit_bytes");
  if (!ev->NDBuiltinCache) {
    noCacheLine(L);
    return std::vector<std::string>{};
  }
  OSTREL_RETURN_IF_ERROR(dropCache());
  auto L2 = static_cast<int64_t>(eventBytes.size());
  OSTREL_RETURN_IF_ERROR(appendEvent(eventBytes));
  OSTREL_ASSIGN_OR_RETURN(std::string chunk2, reset());
  if (static_cast<int64_t>(chunk2.size()) > limit_) {
    incr("decision_logs_encoding_failure");
    if (logger_) {
      logger_->Error(
          "Log encoding failed: received a decision event size (%d) that exceeded the upload_size_limit_bytes (%d) "
          "even after dropping the ND cache.",
          L2, limit_);
    }
    initialize();
    return std::vector<std::string>{};
  }
  // The reduced event fits: it opens the next chunk.
  OSTREL_RETURN_IF_ERROR(appendEvent(eventBytes));
  cacheDroppedLine();
  if (uncompressedLimit_ < L2) uncompressedLimit_ = L2;
  scaleUp();
  return std::vector<std::string>{};
}

ostrel::Result<std::vector<std::string>> chunkEncoder::scaleDown(std::vector<EventV1> events) {
  const int64_t entryLimit = uncompressedLimit_;
  if (limit_ < uncompressedLimit_) {
    incr("enc_uncompressed_limit_scale_down");
    incr("enc_soft_limit_scale_down");
    if (uncompressedLimitScaleDownExponent_ < uncompressedLimitScaleUpExponent_) {
      uncompressedLimitScaleDownExponent_ = uncompressedLimitScaleUpExponent_;
    }
    // With exponents of 1 down and 0 up the divisor is 4, so 4000 becomes 1000. Equal exponents
    // give 2.
    auto div = static_cast<int64_t>(
        std::pow(2.0, uncompressedLimitScaleDownExponent_ - uncompressedLimitScaleUpExponent_ + 1));
    if (div < 2) div = 2;
    uncompressedLimit_ /= div;
    if (uncompressedLimitScaleUpExponent_ > 0) uncompressedLimitScaleUpExponent_ -= 0.2;
  }
  initialize();
  // Uses the estimate from before the lowering. If a repeated split starts with it already at or
  // below the limit, lowering it further is no help, so each event is closed separately and the
  // recursion ends.
  const bool nested = scalingDown_ && limit_ >= entryLimit;
  const bool previous = scalingDown_;
  scalingDown_ = true;
  // A destructor restores the flag because the macros in the loop below can return early.
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{scalingDown_, previous};

  std::vector<std::string> out;
  for (const auto& e : events) {
    OSTREL_ASSIGN_OR_RETURN(std::string bytes, e.MarshalJSON());
    OSTREL_ASSIGN_OR_RETURN(auto chunks, Encode(bytes, e));
    for (auto& c : chunks) out.push_back(std::move(c));
    if (nested) {
      OSTREL_ASSIGN_OR_RETURN(std::string c, reset());
      if (!c.empty()) out.push_back(std::move(c));
    }
  }
  return out;
}

// An oversized chunk is split by scaleDown, which may leave its last events in the open stream.
// The next pass collects those, until a chunk fits or nothing is left. On an error the open stream
// is discarded, so the encoder starts empty.
ostrel::Result<std::vector<std::string>> chunkEncoder::Flush() {
  if (bytesWritten_ == 0) return std::vector<std::string>{};
  std::vector<std::string> out;
  while (true) {
    auto chunk = reset();
    if (!chunk) {
      initialize();
      return ostrel::Unexpected(chunk.error());
    }
    if (chunk->empty()) return out;
    if (static_cast<int64_t>(chunk->size()) < limit_) {
      out.push_back(std::move(*chunk));
      return out;
    }
    auto events = chunkDecoder::decode(*chunk);
    if (!events) {
      initialize();
      return ostrel::Unexpected(events.error());
    }
    // When the soft limit can go no lower, the lowering gives each event a chunk of its own, so that
    // incompressible events cannot keep this loop going.
    const bool floor = limit_ >= uncompressedLimit_;
    const bool previous = scalingDown_;
    if (floor) scalingDown_ = true;
    auto chunks = scaleDown(std::move(*events));
    scalingDown_ = previous;
    if (!chunks) {
      initialize();
      return ostrel::Unexpected(chunks.error());
    }
    for (auto& c : *chunks) out.push_back(std::move(c));
  }
}

// Reverses what appendEvent and reset produce, giving the events in their written order. One item
// that cannot be converted fails the whole chunk.
ostrel::Result<std::vector<EventV1>> chunkDecoder::decode(std::string_view chunk) {
  OSTREL_ASSIGN_OR_RETURN(std::string text, Gunzip(chunk, kMaxDecodedChunk));
  util::Native v;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(text, &v));
  if (!v.is_list())
    return ostrel::Unexpected(
        ostrel::Errorf("json: cannot unmarshal %s into a list of decision events", util::FormatTypeName(v)));
  std::vector<EventV1> out;
  if (v.list() == nullptr) return out;
  out.reserve(v.list()->size());
  for (const auto& item : *v.list()) {
    OSTREL_ASSIGN_OR_RETURN(EventV1 e, EventV1::FromNative(item));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace pexo::plugins::logs
