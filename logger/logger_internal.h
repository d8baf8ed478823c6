#pragma once
// Pieces of the logger that only its own files use.

#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace ostrel::logger::detail {

// Where a logger's records go: renders one record and writes it in one call. Thread-safe.
class Sink {
 public:
  virtual ~Sink();
  // `fixed` (may be null) are the logger's fixed fields, `fields` the record's own.
  virtual void Write(Level level, const std::vector<Field>* fixed, const std::vector<Field>& fields,
                     std::string_view message) const = 0;
};

// Calls fn on each field of a record, with unique keys: the logger's fixed fields, then the record's
// own merged in as AddField merges them (so a record's "component" nests under the logger's). Copies
// only when a key repeats.
std::vector<Field> MergedFields(const std::vector<Field>& fixed, const std::vector<Field>& fields);
template <class Fn>
void VisitFields(const std::vector<Field>* fixed, const std::vector<Field>& fields, Fn&& fn) {
  bool repeated = false;
  if (fixed != nullptr) {
    for (const Field& f : fields) {
      for (const Field& g : *fixed) repeated = repeated || f.key == g.key;
    }
  }
  if (repeated) {
    for (const Field& f : MergedFields(*fixed, fields)) fn(f);
    return;
  }
  if (fixed != nullptr) {
    for (const Field& f : *fixed) fn(f);
  }
  for (const Field& f : fields) fn(f);
}

// Uninstalls the gRPC log adapter; gRPC's records then go to the standard error stream again.
void ClearGRPCLoggerForTesting();

}  // namespace ostrel::logger::detail
