#pragma once
// Mask rules of the decision-log mask decision: each removes a value from an event, or writes one in
// its place, at a slash path under "input", "result" or "nd_builtin_cache"; the paths a rule changed
// are listed in the event's "erased" and "masked" members. Also the cache of the prepared mask and
// drop queries.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/mutex.h"
#include "internal/core/result.h"
#include "pexo/lirra/lirra.h"
#include "pexo/plugins/logs/event.h"
#include "pexo/util/native.h"

namespace pexo::plugins::logs {

using maskOP = std::string;
inline constexpr std::string_view kMaskOPRemove = "remove";
inline constexpr std::string_view kMaskOPUpsert = "upsert";

struct maskRule {
  maskOP OP = std::string(kMaskOPRemove);
  std::string Path;
  std::optional<util::Native> Value;
  // The path's segments, percent-escaped as URL path segments: what the rule's text form shows.
  std::vector<std::string> escapedParts;
  // The same segments decoded: what is looked up in the event, so that any key can be addressed.
  std::vector<std::string> parts;
  bool modifyFullObj = false;
  bool failUndefinedPath = false;

  // "/" followed by the escaped segments joined by "/".
  std::string String() const;
  // Applies the rule to the event; a path that cannot be followed changes nothing and lists nothing.
  [[nodiscard]] ostrel::Status Mask(EventV1& e) const;
};

using maskRuleOption = std::function<ostrel::Status(maskRule&)>;
maskRuleOption withOP(std::string op);
maskRuleOption withValue(std::optional<util::Native> v);

[[nodiscard]] ostrel::Result<maskRule> newMaskRule(std::string_view path, const std::vector<maskRuleOption>& opts = {});

struct maskRuleSet {
  std::function<void(const maskRule&, const ostrel::Error&)> OnRuleError;
  std::vector<maskRule> Rules;
  bool resultCopied = false;

  // Applies every rule in order; a rule that fails is handed to OnRuleError and the next applies.
  void Mask(EventV1& e);
};

// Applies rules in order as a rule set does; `resultCopied` tracks the copy of the result in this pass.
void applyMaskRules(const std::vector<maskRule>& rules, EventV1& e, bool& resultCopied,
                    const std::function<void(const maskRule&, const ostrel::Error&)>& onRuleError);

[[nodiscard]] ostrel::Result<maskRuleSet> newMaskRuleSet(
    const util::Native& value, std::function<void(const maskRule&, const ostrel::Error&)> onRuleError);

// One prepared query, made on first use and kept until dropped; a failed preparation is kept too. The
// query is prepared without the lock held: preparing reads the policy store, whose commits call drop().
class preparedQueryCache {
 public:
  using PrepareFunc = std::function<ostrel::Result<lirra::PreparedEvalQuery>()>;
  [[nodiscard]] ostrel::Result<lirra::PreparedEvalQuery> prepare(const PrepareFunc& fn);
  void drop();

 private:
  ostrel::SharedMutex mtx_;
  bool prepared_ GUARDED_BY(mtx_) = false;
  std::optional<lirra::PreparedEvalQuery> preparedQuery_ GUARDED_BY(mtx_);
  std::optional<ostrel::Error> err_ GUARDED_BY(mtx_);
  // Counts the drops, so that a preparation that a drop overtook is not kept.
  uint64_t drops_ GUARDED_BY(mtx_) = 0;
};

}  // namespace pexo::plugins::logs
