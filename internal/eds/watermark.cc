/*
 * Keeps a one-line JSON record beside a database file, so that a later run can tell how far the
 * data had come and how large it was. SetWatermark drives the write: it reads the old record with
 * GetWatermark, merges the times with MaxTS, counts keys in the database and replaces the file
 * with the line ToJSON builds. Reading goes the other way through FromJSON, and a remembered count
 * feeds GetFilterSize. The file is the only state kept between calls.
 */
#include "internal/eds/watermark.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <simdjson.h>
#include <sstream>

#include "fmt/format.h"
#include "internal/core/timetext.h"
#include "internal/core/text.h"
#include "vornkv/vornkv.h"

namespace ostrel::eds::datasync {

Timestamp MaxTS(const Timestamp& current, const Timestamp& candidate) {
  // Nanos decide only between equal seconds: {5, 10} against {4, 99} keeps {5, 10}.
  if (candidate.seconds > current.seconds) return candidate;
  if (candidate.seconds == current.seconds && candidate.nanos >= current.nanos) return candidate;
  return current;
}

std::string FormatRFC3339(const Timestamp& ts) { return timetext::FormatRFC3339(ts.seconds, ts.nanos); }

uint64_t Watermark::GetFilterSize() const {
  constexpr uint64_t kMin = 100000;
  if (count == 0) return kMin;
  // Twice the count, cut to a thousand and raised by one thousand: 123456 gives 246912, then
  // 246000 + 1000 = 247000. An exact multiple is raised too, so 50000 gives 101000.
  const uint64_t size = 2 * count;
  if (size < kMin) return kMin;
  return size - (size % 1000) + 1000;
}

namespace {

// The watermark's strings: HTML-safe, with their bytes kept as they are.
constexpr ostrel::JSONStringOptions kWatermarkString{.html_safe = true, .keep_invalid_utf8 = true};

}  // namespace

// Zero numbers are left out and FromJSON puts them back as defaults, while "ts" is written even
// when it is empty.
std::string Watermark::ToJSON() const {
  std::string out = "{\"last_updated\":";
  ostrel::AppendJSONString(out, last_updated, kWatermarkString);
  out += ",\"ts\":{";
  // Tracks whether a comma is due: zero seconds with 5 nanos must give {"nanos":5}, without a
  // leading comma.
  bool first = true;
  if (ts.seconds != 0) {
    out += fmt::format("\"seconds\":{}", ts.seconds);
    first = false;
  }
  if (ts.nanos != 0) out += fmt::format("{}\"nanos\":{}", first ? "" : ",", ts.nanos);
  out += "}";
  if (count != 0) out += fmt::format(",\"count\":{}", count);
  if (obj_count != 0) out += fmt::format(",\"obj_count\":{}", obj_count);
  if (rel_count != 0) out += fmt::format(",\"rel_count\":{}", rel_count);
  out += "}";
  return out;
}

bool Watermark::FromJSON(std::string_view text, Watermark* out) {
  simdjson::dom::parser parser;
  // simdjson reads a little past the end of its input, so the text is copied into a buffer with
  // padding.
  simdjson::padded_string padded(text);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) return false;
  simdjson::dom::object obj;
  if (doc.get(obj) != simdjson::SUCCESS) return false;
  // Filled locally and moved to `out` at the very end, so a failure halfway leaves the caller's
  // value untouched.
  Watermark w;
  for (auto field : obj) {
    const std::string_view key = field.key;
    auto v = field.value;
    if (key == "last_updated") {
      // A null counts as an absent member; without this test the typed read below would refuse it
      // and fail the whole text.
      if (v.is_null()) continue;
      std::string_view s;
      if (v.get(s) != simdjson::SUCCESS) return false;
      w.last_updated = std::string(s);
    } else if (key == "ts") {
      if (v.is_null()) continue;
      simdjson::dom::object t;
      if (v.get(t) != simdjson::SUCCESS) return false;
      for (auto tf : t) {
        if (tf.value.is_null()) continue;
        if (tf.key == "seconds") {
          int64_t s = 0;
          if (tf.value.get(s) != simdjson::SUCCESS) return false;
          w.ts.seconds = s;
        } else if (tf.key == "nanos") {
          int64_t n = 0;
          // The range test keeps the cast to 32 bits from changing the value.
          if (tf.value.get(n) != simdjson::SUCCESS || n < INT32_MIN || n > INT32_MAX) return false;
          w.ts.nanos = static_cast<int32_t>(n);
        }
      }
    } else if (key == "count" || key == "obj_count" || key == "rel_count") {
      if (v.is_null()) continue;
      uint64_t n = 0;
      if (v.get(n) != simdjson::SUCCESS) return false;
      (key == "count" ? w.count : key == "obj_count" ? w.obj_count : w.rel_count) = n;
    }
  }
  *out = std::move(w);
  return true;
}

std::string SyncFilename(const std::string& db_path) {
  const std::filesystem::path p(db_path);
  // The suffix is appended to the full name and does not replace the extension: directory.db
  // becomes directory.db.sync.
  std::filesystem::path file = p.parent_path() / (p.filename().string() + ".sync");
  std::string out = file.lexically_normal().string();
  return out.empty() ? "." : out;
}

Watermark GetWatermark(const std::string& file) {
  Watermark w;
  std::ifstream in(file, std::ios::binary);
  if (!in) return w;
  std::ostringstream buf;
  buf << in.rdbuf();
  Watermark read;
  if (Watermark::FromJSON(buf.str(), &read)) w = std::move(read);
  return w;
}

Result<uint64_t> BucketKeyCount(vornkv::DB& db, std::string_view bucket) {
  uint64_t n = 0;
  OSTREL_RETURN_IF_ERROR(db.View([&](vornkv::Tx& tx) -> Status {
    if (auto* b = tx.Bucket(bucket)) n = static_cast<uint64_t>(b->Stats().KeyN);
    return OkStatus();
  }));
  return n;
}

Status SetWatermark(const std::string& file, const Timestamp& run_ts, vornkv::DB& db) {
  // Must come before the open below, which empties the file and with it the stored time.
  const Watermark stored = GetWatermark(file);
  Watermark w;
  w.ts = MaxTS(stored.ts, run_ts);
  w.last_updated = FormatRFC3339(w.ts);
  OSTREL_ASSIGN_OR_RETURN(w.obj_count, BucketKeyCount(db, "objects"));
  // A relation is stored under two keys, one per relation bucket; counting a single bucket counts
  // it once.
  OSTREL_ASSIGN_OR_RETURN(w.rel_count, BucketKeyCount(db, "relations_obj"));
  w.count = w.obj_count + w.rel_count;

  const std::string line = w.ToJSON() + "\n";
  // Opened only after both counts succeeded, so a database error leaves the old line in place.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Unexpected(Error(fmt::format("open {}: {}", file, std::strerror(errno))));
  size_t done = 0;
  while (done < line.size()) {
    // A write may take only part of the line; `done` marks where the next one continues.
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Unexpected(Error(fmt::format("write {}: {}", file, std::strerror(e))));
    }
    done += static_cast<size_t>(n);
  }
  (void)::fsync(fd);  // a failed flush is not the run's failure
  ::close(fd);
  return OkStatus();
}

}  // namespace ostrel::eds::datasync
