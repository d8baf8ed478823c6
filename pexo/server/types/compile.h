#pragma once
// The records of the engine's compile call: the filter request and the response. Both keep the
// top-level members they do not declare (Metadata) and write them back out.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/location/location.h"
#include "pexo/server/types/records.h"
#include "pexo/server/types/trace.h"
#include "pexo/util/native.h"

namespace pexo::server {

struct CompileFiltersOptions {
  std::vector<std::string> DisableInlining;
  util::NativeMap Mappings;
  std::vector<std::string> TargetDialects;
  std::string MaskRule;
};

struct CompileFiltersRequestV1 {
  std::optional<util::Native> Input;
  std::string Query;
  std::optional<std::vector<std::string>> Unknowns;  // null when absent
  CompileFiltersOptions Options;
  std::optional<util::NativeMap> Metadata;

  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes);
};

// A hint of the compile call: a message and where it applies.
struct Hint {
  std::string Message;
  ast::LocationPtr Location;
};

struct CompileResponseV1 {
  std::optional<util::Native> Result;
  types::TraceV1 Explanation;
  types::MetricsV1 Metrics;
  std::vector<Hint> Hints;
  std::optional<util::NativeMap> Metadata;

  [[nodiscard]] ostrel::Result<std::string> MarshalJSON() const;
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes);
};

// Registers the member names of the two compile records; idempotent.
void RegisterCompileRecords();

}  // namespace pexo::server
