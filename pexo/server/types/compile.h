#pragma once
// The records of the engine's compile call: the filter request and the response. Both keep the
// top-level members they do not declare (Metadata) and write them back out.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// The media types a compile call may be asked to produce, in order of preference, the plain JSON
// form last.
inline constexpr std::array<std::string_view, 10> kCompileTargets = {
    "application/vnd.pexo.multitarget+json",   "application/vnd.pexo.ucast.all+json",
    "application/vnd.pexo.ucast.minimal+json", "application/vnd.pexo.ucast.prisma+json",
    "application/vnd.pexo.ucast.linq+json",    "application/vnd.pexo.sql.postgresql+json",
    "application/vnd.pexo.sql.mysql+json",     "application/vnd.pexo.sql.sqlserver+json",
    "application/vnd.pexo.sql.sqlite+json",    "application/json",
};

// The environment variable that, when not empty, asks decisions to keep their intermediate results.
inline constexpr std::string_view kDecisionsIntermediateResultsEnv = "PEXO_DECISIONS_INTERMEDIATE_RESULTS";
// Whether that variable was set (not empty) when first asked; read once per process.
bool DecisionsIntermediateResults();

// The pattern of a bearer credential in an Authorization header; its group is the token.
inline constexpr std::string_view kBearerTokenPattern = R"(^Bearer\s+(\S+)$)";

}  // namespace pexo::server
