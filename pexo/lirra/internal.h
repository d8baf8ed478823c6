#pragma once
// Steps shared by preparation, evaluation and partial evaluation of the query object.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pexo/lirra/lirra.h"

namespace pexo::lirra::detail {

// Hands the lines of an evaluation's print calls to the query object's print hook, which it borrows.
class PrintHookAdapter final : public topdown::PrintHook {
 public:
  explicit PrintHookAdapter(lirra::Hook* h) : h_(h) {}
  [[nodiscard]] ostrel::Status Print(const topdown::PrintContext& ctx, std::string_view line) override {
    return h_->Print(ctx.Location, line);
  }

 private:
  lirra::Hook* h_;
};

// The transaction of one preparation or one-shot operation, and how it ends.
class TxnScope {
 public:
  TxnScope() = default;
  TxnScope(TxnScope&&) = default;
  TxnScope& operator=(TxnScope&&) = default;
  // Takes the query object's transaction (the closer then does nothing) or opens one: a write
  // transaction when there is something to load into the store, else a read transaction.
  [[nodiscard]] static ostrel::Result<TxnScope> Open(Lirra& r, const ostrel::Context& ctx);
  // Aborts a read transaction or one whose work failed, else commits; clears the query object's
  // transaction. A closer that owns nothing does nothing. Safe to call more than once.
  [[nodiscard]] ostrel::Status Close(const ostrel::Context& ctx, const ostrel::Status& work);
  storage::Transaction* get() const { return txn_; }

 private:
  Lirra* r_ = nullptr;
  storage::Transaction* txn_ = nullptr;
  std::unique_ptr<storage::Transaction> owned_;
  bool write_ = false;
};

// The result of a closing step: the work's error first, else the closer's.
template <class T>
ostrel::Result<T> Finish(TxnScope& scope, const ostrel::Context& ctx, ostrel::Result<T> work) {
  ostrel::Status ws = work ? ostrel::OkStatus() : ostrel::Status(ostrel::Unexpected(work.error()));
  ostrel::Status cs = scope.Close(ctx, ws);
  if (!work) return work;
  if (!cs) return ostrel::Unexpected(cs.error());
  return work;
}

// The cancel handle of one evaluation that has none of its own: it turns cancelled when the caller's
// context ends. Handles are reused (per thread first), so an evaluation allocates nothing for one; the
// context's callback carries the number of the evaluation it was registered for, so a callback that
// runs after its evaluation ended leaves the handle's next evaluation alone.
class ContextCancel {
 public:
  explicit ContextCancel(const ostrel::Context& ctx);
  ~ContextCancel();
  ContextCancel(const ContextCancel&) = delete;
  ContextCancel& operator=(const ContextCancel&) = delete;
  // The handle for the query; it owns nothing and is valid while this object lives.
  const std::shared_ptr<topdown::Cancel>& handle() const { return handle_; }

  class Cell;

 private:
  Cell* cell_;
  std::shared_ptr<topdown::Cancel> handle_;
  ostrel::DoneRegistration watch_;
};

// The term that carries an evaluation's input document. Terms are reused per thread: a term that
// nothing else holds when the evaluation ends takes the next evaluation's input, so evaluations on one
// thread allocate no term for their input.
class InputTerm {
 public:
  explicit InputTerm(const ast::ValuePtr& input);
  ~InputTerm();
  InputTerm(const InputTerm&) = delete;
  InputTerm& operator=(const InputTerm&) = delete;
  // None without an input.
  const ast::TermPtr& term() const { return term_; }

 private:
  ast::TermPtr term_;
};

// A query-compiler stage added after a named stage.
struct ExtraStage {
  std::string after;
  ast::QueryCompilerStageDefinition def;
};

// The preparation steps for one kind: input, imports, query parse, query compilation (cached per kind).
[[nodiscard]] ostrel::Status Prepare(Lirra& r, const ostrel::Context& ctx, QueryType kind,
                                     std::vector<ExtraStage> extra);

// The input document of the query object (raw input to a policy value); none gives nullptr.
[[nodiscard]] ostrel::Result<ast::ValuePtr> ConvertInput(const std::optional<util::Native>& raw, metrics::Metrics* m);

// A fresh evaluation context of a prepared query with the options applied, its transaction opened when
// none was given, and its input converted. `owned` receives the transaction the context opened.
[[nodiscard]] ostrel::Status BuildEvalContext(const Lirra& r, const ostrel::Context& ctx,
                                              const std::vector<EvalOption>& opts, EvalContext* ectx,
                                              std::unique_ptr<storage::Transaction>* owned);

// Partial evaluation of the context's compiled query.
[[nodiscard]] ostrel::Result<PartialQueries> partial(const Lirra& r, const ostrel::Context& ctx,
                                                     const EvalContext& ectx);

// A capture variable: "$termN" (or "^termN" for the "wasm" target), N counting per query object.
ast::TermPtr generateTermVar(Lirra& r);

// Equality rewrite of a query compiled for partial evaluation.
ostrel::Result<ast::Body> rewriteEqualsForPartialQueryCompile(ast::QueryCompiler& qc, ast::Body body);
// The query of a partial result must be one ground reference.
ostrel::Result<ast::Body> rewriteQueryForPartialEval(ast::QueryCompiler& qc, ast::Body body);
bool checkPartialResultForRecursiveRefs(const ast::Body& body, const ast::Ref& path);

}  // namespace pexo::lirra::detail
