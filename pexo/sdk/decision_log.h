#pragma once
// What the facade hands the decision-log plug-in for every decision it answers: the decision record,
// and the receiver contract a plug-in registered as "decision_logs" implements.

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "pexo/ast/value.h"
#include "pexo/metrics/metrics.h"
#include "pexo/storage/storage.h"
#include "pexo/util/native.h"

namespace pexo::sdk {

struct DecisionInfo {
  // The decision's read transaction, open while the record is logged.
  storage::Transaction* Txn = nullptr;
  std::string DecisionID;
  std::string Path;
  // Partial evaluations only: the query text.
  std::string Query;
  std::chrono::system_clock::time_point Timestamp{};
  // The input in plain JSON form (converted from InputAST before logging).
  std::optional<util::Native> Input;
  ast::ValuePtr InputAST;
  // Bundle name to revision.
  std::map<std::string, std::string> Bundles;
  // The decision's value, or the JSON form of the partial queries.
  std::optional<util::Native> Results;
  // Partial evaluations only: the mapper's JSON form of its result.
  std::any MappedResults;
  // The non-deterministic built-in cache in its JSON form.
  std::optional<util::Native> NDBuiltinCache;
  std::optional<ostrel::Error> Error;
  std::shared_ptr<metrics::Metrics> Metrics;
  // Decisions only: the merged labels of the evaluated rules, one per distinct set.
  std::vector<util::Native> EvaluatedRuleLabels;
};

class DecisionLogger {
 public:
  virtual ~DecisionLogger() = default;
  [[nodiscard]] virtual ostrel::Status Log(const ostrel::Context& ctx, const DecisionInfo& info) = 0;
};

}  // namespace pexo::sdk
