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

// Uninstalls the gRPC log adapter; gRPC's records then go to the standard error stream again.
void ClearGRPCLoggerForTesting();

}  // namespace ostrel::logger::detail
