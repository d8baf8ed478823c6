#pragma once
// Tracing: each significant step of evaluation (entering a rule, evaluating an expression,
// backtracking, failing, consulting the rule index, a note from the policy) becomes one Event handed
// to every tracer of the query. With no tracer the evaluator pays one flag test per step.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"
#include "pexo/ast/value_map.h"
#include "pexo/topdown/builtin.h"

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

// The name as written in the policy, and the location, of a local variable.
struct VarMetadata {
  ast::TermPtr Name;  // a variable term
  ast::LocationPtr Location;
};

struct Event {
  std::string Op;
  // The node: a rule, a body or an expression of the compiled policy or query, valid while they live.
  std::variant<std::monostate, const ast::Rule*, const ast::Body*, const ast::Expr*> Node;
  // The node's text form, taken when the event was made, so the event outlives the policy.
  std::string NodeString;
  // The node as the printed trace shows it, when that differs from NodeString (a rule by its
  // reference, variables by their source names); taken with NodeString.
  std::string DisplayText;
  ast::LocationPtr Location;
  uint64_t QueryID = 0;
  uint64_t ParentID = 0;
  // Every variable bound in the emitting context and its value; only when local variables are captured.
  ast::ValueMap Locals;
  // Source names and locations of local variables, by variable name; only when captured.
  std::map<std::string, VarMetadata> LocalMetadata;
  // The cached value of each rule that a reference of the node reads, by the reference's ground
  // prefix; only when captured.
  ast::ValueMap VirtualCacheSnapshot;
  std::string Message;
  ast::TermPtr Ref;
  // Keeps a node made for the event alive (a saved expression, an equality of two unified terms).
  std::shared_ptr<const void> Owned;

  bool HasRule() const { return std::holds_alternative<const ast::Rule*>(Node); }
  bool HasBody() const { return std::holds_alternative<const ast::Body*>(Node); }
  bool HasExpr() const { return std::holds_alternative<const ast::Expr*>(Node); }
  // The node's text form (NodeString when set).
  std::string NodeText() const;
  // "<op> <node> <locals> (qid=<id>, pqid=<parent>)"
  std::string String() const;
};

// Takes NodeString and DisplayText from the event's node and local-variable metadata, so that the
// event can be shown and printed after its node is gone.
void TakeNodeTexts(Event& e);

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

// The columns of the printed trace besides the event itself.
struct PrettyTraceLayout {
  bool ShowLocation = false;   // file (or "query") and row, before the event
  bool ShowExprVars = false;   // the values of the variables of the event's node, after it
  bool ShowLocalVars = false;  // the values of all local variables, last
};

// Appends one line per event to out: the columns of the layout, aligned, and the event indented by
// "| " once per nesting level of its query, with its operation and node. File names are shortened
// with "..." when the location column would be wider than 64 characters. Events made without
// TakeNodeTexts are shown from their nodes, which must then still be alive.
void PrettyTraceWithOpts(std::string& out, const std::vector<Event>& events, const PrettyTraceLayout& layout);
// The same with the location column only.
void PrettyTraceWithLocation(std::string& out, const std::vector<Event>& events);
// The same without any column.
std::string PrettyTrace(const std::vector<Event>& events);

// The trace built-in, trace(note): a note event for the query's tracers when tracing is on; always
// true. The evaluator registers it before any other implementation.
[[nodiscard]] ostrel::Status TraceNote(const BuiltinContext& bctx, Operands ops, BuiltinIter iter);

// Shortened forms of the paths, replacing a text that their directories share by "...", and the
// location width that results; nothing is shortened when the shared text is under 4 bytes.
std::pair<std::map<std::string, std::string>, int> TruncateFilePaths(int maxIdealWidth, int maxWidth,
                                                                     const std::vector<std::string>& paths);
// The longest byte string that occurs in every input, the smallest in byte order among several of
// that length; empty for no input or when an input is empty.
std::string LongestCommonSubstring(const std::vector<std::string>& inputs);

}  // namespace pexo::topdown
