#pragma once
// External data resolvers: a resolver mounted at a data reference (Query::WithResolver) answers the
// evaluator's reads at or below that reference. The resolvers that bundles carry are made by
// pexo/bundle (resolver.h there).
#include <memory>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "pexo/ast/term.h"

namespace pexo::metrics {
class Metrics;
}

namespace pexo::resolver {

struct Input {
  ast::TermPtr Ref;    // the data reference being resolved
  ast::TermPtr Input;  // may be null
  std::shared_ptr<metrics::Metrics> Metrics;
};

struct Result {
  ast::ValuePtr Value;  // null: undefined
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  [[nodiscard]] virtual ostrel::Result<resolver::Result> Eval(const ostrel::Context& ctx, const Input& in) = 0;
};

}  // namespace pexo::resolver
