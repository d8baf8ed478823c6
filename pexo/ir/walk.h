#pragma once
// The plan walker and the dump built on it. Walk visits a node and its descendants depth first: each
// node gets Before, then Visit, then (unless Visit declined) its children, then After on the visitor
// that got Before. Pretty writes one indented line per node ("| " per depth level, then "*ir.<Type>"
// and the node's text or a listing of its fields). Both only read the plan; the walker's state belongs
// to one call.
#include <iosfwd>
#include <string>
#include <variant>

#include "internal/core/result.h"
#include "pexo/ir/ir.h"

namespace pexo::ir {

// A node of the plan that the walker visits: one of the container kinds or a statement. A null pointer
// is an absent node.
using Node = std::variant<const Policy*, const Static*, const StringConst*, const BuiltinFunc*, const Plans*,
                          const Plan*, const Funcs*, const Func*, const Block*, const Stmt*>;

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void After(Node n) = 0;
  virtual void Before(Node n) = 0;
  // The visitor for the node's children (nullptr: do not visit them), or an error that ends the walk.
  [[nodiscard]] virtual ostrel::Result<Visitor*> Visit(Node n) = 0;
};

// Walks the node (see the file comment) and returns the first error Visit gave. An absent node, and
// every node after the first error, calls nothing.
[[nodiscard]] ostrel::Status Walk(Visitor& v, Node n);

// Writes the dump of the node and its descendants to `out`; never fails (failures of the stream are
// not reported).
ostrel::Status Pretty(std::ostream& out, Node n);
// The dump as text.
std::string PrettyString(Node n);

// The node's type name as the dump writes it: "*ir.Policy", "*ir.CallStmt", ...
std::string TypeName(Node n);
// The node's line in the dump, without indentation and line feed.
std::string DumpLine(Node n);

}  // namespace pexo::ir
