#pragma once
// Tracing: each significant step of evaluation (entering a rule, evaluating an expression,
// backtracking, failing, consulting the rule index, a note from the policy) becomes one Event handed
// to every tracer of the query. With no tracer the evaluator pays one flag test per step.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"

namespace pexo::topdown {

inline constexpr std::string_view EnterOp = "Enter";
inline constexpr std::string_view ExitOp = "Exit";
inline constexpr std::string_view EvalOp = "Eval";
inline constexpr std::string_view RedoOp = "Redo";
inline constexpr std::string_view FailOp = "Fail";
inline constexpr std::string_view SaveOp = "Save";
inline constexpr std::string_view IndexOp = "Index";
inline constexpr std::string_view NoteOp = "Note";
inline constexpr std::string_view UnifyOp = "Unify";
inline constexpr std::string_view DuplicateOp = "Duplicate";
inline constexpr std::string_view WasmOp = "Wasm";

struct Event {
  std::string Op;
  // The node: a rule, a body or an expression of the compiled policy or query, valid while they live.
  std::variant<std::monostate, const ast::Rule*, const ast::Body*, const ast::Expr*> Node;
  // The node's text form, taken when the event was made, so the event outlives the policy.
  std::string NodeString;
  ast::LocationPtr Location;
  uint64_t QueryID = 0;
  uint64_t ParentID = 0;
  std::string Message;
  ast::TermPtr Ref;

  bool HasRule() const { return std::holds_alternative<const ast::Rule*>(Node); }
  bool HasBody() const { return std::holds_alternative<const ast::Body*>(Node); }
  bool HasExpr() const { return std::holds_alternative<const ast::Expr*>(Node); }
  // The node's text form (NodeString when set).
  std::string NodeText() const;
  // "<op> <node> <locals> (qid=<id>, pqid=<parent>)"
  std::string String() const;
};

struct TraceConfig {
  bool PlugLocalVars = false;
};

class QueryTracer {
 public:
  virtual ~QueryTracer() = default;
  virtual TraceConfig Config() const = 0;
  virtual bool Enabled() const = 0;
  virtual void TraceEvent(Event e) = 0;
};

// Collects every event in arrival order.
class BufferTracer final : public QueryTracer {
 public:
  TraceConfig Config() const override { return TraceConfig{true}; }
  bool Enabled() const override { return true; }
  void TraceEvent(Event e) override { events_.push_back(std::move(e)); }
  const std::vector<Event>& Events() const { return events_; }

 private:
  std::vector<Event> events_;
};

// The events as indented text, one line per event: "| " once per nesting level of its query, the
// operation and the node.
std::string PrettyTrace(const std::vector<Event>& events);

}  // namespace pexo::topdown
