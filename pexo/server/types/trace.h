#pragma once
// The explanation of an evaluation as the v1 REST interface hands it out: ready-made JSON text holding
// either the trace events as objects (the raw form) or the pretty-printed trace as text lines.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/json_writer.h"
#include "pexo/ast/policy_module.h"
#include "pexo/ast/term.h"
#include "pexo/ast/value_map.h"
#include "pexo/topdown/trace.h"

namespace pexo::server::types {

using ExplainModeV1 = std::string;
inline constexpr std::string_view ExplainOffV1 = "off";
inline constexpr std::string_view ExplainFullV1 = "full";
inline constexpr std::string_view ExplainNotesV1 = "notes";
inline constexpr std::string_view ExplainFailsV1 = "fails";
inline constexpr std::string_view ExplainDebugV1 = "debug";

// An explanation as raw JSON text, written out as the value it holds (null when it holds nothing) and
// read back byte for byte.
struct TraceV1 {
  std::string JSON;

  bool empty() const { return JSON.empty(); }
  std::string MarshalJSON() const { return JSON.empty() ? "null" : JSON; }
  void UnmarshalJSON(std::string_view bytes) { JSON = std::string(bytes); }
  friend bool operator==(const TraceV1&, const TraceV1&) = default;
};

struct BindingV1 {
  ast::TermPtr Key;
  ast::TermPtr Value;
};
using BindingsV1 = std::vector<BindingV1>;

// One binding per entry of the table, key and value as terms without location, in the table's order;
// no table gives none.
BindingsV1 NewBindingsV1(const ast::ValueMap& locals);

// One event of a raw trace.
struct TraceEventV1 {
  // The node: borrowed from the evaluated policy when made from trace events, owned when decoded.
  using NodePtr = std::variant<std::monostate, std::shared_ptr<const ast::Rule>, std::shared_ptr<const ast::Body>,
                               std::shared_ptr<const ast::Expr>>;

  std::string Op;  // lower case
  uint64_t QueryID = 0;
  uint64_t ParentID = 0;
  std::string Type;  // "body", "expr", "rule", or empty without a node
  NodePtr Node;
  BindingsV1 Locals;
  std::string Message;

  // {"op", "query_id", "parent_id", "type", "node", "locals", "message" (left out when empty)}.
  [[nodiscard]] ostrel::Status MarshalJSONTo(ast::JsonWriter& w) const;
  // Reads "type", "op", "query_id", "parent_id", then "node" as the type says (a body, an expression or
  // a rule; any other type leaves no node), "locals" and "message". Every member but "message" must be
  // present.
  [[nodiscard]] ostrel::Status UnmarshalJSON(std::string_view bytes);
};

using TraceV1Raw = std::vector<TraceEventV1>;
// A JSON array of event objects.
[[nodiscard]] ostrel::Status UnmarshalTraceV1Raw(std::string_view bytes, TraceV1Raw* out);

// The explanation of the events, in the order they were recorded: the pretty form (text lines) or the
// raw form (event objects). The nodes the events point at must still live.
[[nodiscard]] ostrel::Result<TraceV1> NewTraceV1(const std::vector<topdown::Event>& events, bool pretty);

// The pretty-printed trace: one line per event, prefixed by the file name and row of its location,
// indented by the depth of its query.
std::string PrettyTraceWithLocations(const std::vector<topdown::Event>& events);

}  // namespace pexo::server::types
