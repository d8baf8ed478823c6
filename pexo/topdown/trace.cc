#include "pexo/topdown/trace.h"

#include <unordered_map>

namespace pexo::topdown {

std::string Event::NodeText() const {
  if (!NodeString.empty()) return NodeString;
  if (const auto* r = std::get_if<const ast::Rule*>(&Node)) return ast::String(**r);
  if (const auto* b = std::get_if<const ast::Body*>(&Node)) return (*b)->String();
  if (const auto* e = std::get_if<const ast::Expr*>(&Node)) return (*e)->String();
  return "<nil>";
}

std::string Event::String() const {
  return Op + " " + NodeText() + " map[] (qid=" + std::to_string(QueryID) + ", pqid=" + std::to_string(ParentID) + ")";
}

std::string PrettyTrace(const std::vector<Event>& events) {
  std::unordered_map<uint64_t, int> depth;
  std::string out;
  for (const Event& e : events) {
    int d;
    if (auto it = depth.find(e.QueryID); it != depth.end()) {
      d = it->second;
    } else {
      auto p = depth.find(e.ParentID);
      d = p == depth.end() ? 0 : p->second + 1;
      if (e.QueryID == e.ParentID) d = 0;
      depth[e.QueryID] = d;
    }
    // Enter, and Redo of a rule or body, stand one level up: they name the context from outside.
    int shown = d;
    if (shown > 0 && (e.Op == EnterOp || (e.Op == RedoOp && !e.HasExpr()))) --shown;
    for (int i = 0; i <= shown; ++i) out += "| ";
    out += e.Op;
    out += ' ';
    out += e.Op == NoteOp ? std::string("\"") + e.Message + "\"" : e.NodeText();
    out += '\n';
  }
  return out;
}

}  // namespace pexo::topdown
