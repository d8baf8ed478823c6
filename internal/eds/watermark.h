#pragma once
// The sync watermark file beside the directory's database file ("<db>.sync"): one JSON line that
// remembers the timestamp of the last synchronisation run that copied records and how many objects
// and relations the local directory held afterwards.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/result.h"

namespace vornkv {
class DB;
class Tx;
struct BucketStats;
}  // namespace vornkv

namespace ostrel::eds::datasync {

// A point in time as seconds and nanoseconds since the epoch (the protobuf Timestamp's members).
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The later of two timestamps; on a tie the candidate wins.
Timestamp MaxTS(const Timestamp& current, const Timestamp& candidate);

// RFC 3339 in UTC with the fraction's trailing zeros dropped (no point when it is zero) and "Z".
std::string FormatRFC3339(const Timestamp& ts);

struct Watermark {
  std::string last_updated;
  Timestamp ts;
  uint64_t count = 0;
  uint64_t obj_count = 0;
  uint64_t rel_count = 0;

  // The capacity of the received-keys filter of a DIFF run, from the remembered count.
  uint64_t GetFilterSize() const;
  // The file's line, without the line break: compact JSON, members in the file's order, zero counts
  // left out.
  std::string ToJSON() const;
  // Reads the members of one JSON object over a default watermark; false when the text is no such
  // object (the caller then keeps the default).
  static bool FromJSON(std::string_view text, Watermark* out);
};

// "<folder>/<base>.sync" for a database file "<folder>/<base>", cleaned as a file path.
std::string SyncFilename(const std::string& db_path);

// The stored watermark, or the default one when the file is missing, unreadable or malformed.
Watermark GetWatermark(const std::string& file);

// Writes the watermark after a successful copy: the later of `run_ts` and the stored timestamp, and
// the key counts of "objects" and "relations_obj" read from `db`.
[[nodiscard]] Status SetWatermark(const std::string& file, const Timestamp& run_ts, vornkv::DB& db);

// The number of keys of a top-level bucket (0 when it does not exist), in its own read transaction.
[[nodiscard]] Result<uint64_t> BucketKeyCount(vornkv::DB& db, std::string_view bucket);

}  // namespace ostrel::eds::datasync
