#pragma once
// The configuration policy: a policy in the engine's own language, built into the program, that
// completes an engine configuration with its defaults and enforced labels, refuses default decision
// paths that are not text, and warns about keys that are unknown at their place. It is compiled once
// per process on first use; evaluations share the compiler and may run concurrently.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/ast/compile.h"
#include "pexo/util/native.h"

namespace pexo::configpolicy {

class Policy {
 public:
  // The policy module `source` named `file`, queried with `query`, compiled with the shared util module.
  Policy(std::string file, std::string source, std::string query);

  // The compiler, compiled on first use; a failure is permanent ("<file>: <cause>").
  [[nodiscard]] ostrel::Result<std::shared_ptr<const ast::Compiler>> Compiler() const;

  struct Outcome {
    util::Native processed;
    std::vector<std::string> warnings;  // sorted
  };
  // Evaluates the policy over `input` with an empty store.
  [[nodiscard]] ostrel::Result<Outcome> Eval(const ostrel::Context& ctx, const util::Native& input) const;

  const std::string& file() const { return file_; }

 private:
  const std::string file_;
  const std::string source_;
  const std::string query_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const ast::Compiler> compiler_;
  mutable std::optional<ostrel::Error> err_;
};

// The configuration policy "pexo/config/validate.lirra" with the query "data.pexo.config = x".
const Policy& ConfigPolicy();

// The sources of the two built-in modules (for tests and benchmarks).
std::string_view ValidateSource();
std::string_view UtilSource();

}  // namespace pexo::configpolicy
