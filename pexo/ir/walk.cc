/*
 * Walks a plan depth first and builds the text dump from that walk. Walk starts a Walker, which
 * calls the visitor around each present node and gets the children from ForEachChild. PrettyString
 * runs the walk with a Printer, which tracks the depth through Before and After and takes the text
 * of each line from DumpLine. For most statements that text is a listing of their fields made by
 * Listing. Nodes are plain pointers into the plan, so the plan must outlive the walk and stay
 * unchanged during it.
 */
#include "pexo/ir/walk.h"

#include <optional>
#include <ostream>
#include <tuple>
#include <type_traits>

#include "internal/core/format.h"
#include "pexo/types/types.h"

namespace pexo::ir {

namespace {

// A Node always carries a pointer type, so a null pointer still tells which kind of node is
// absent.
bool Absent(const Node& n) {
  return std::visit([](const auto* p) { return p == nullptr; }, n);
}

// Calls f on each child of the node, in walk order.
template <class F>
void ForEachChild(const Node& n, F&& f) {
  std::visit(
      [&](const auto* p) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        if constexpr (std::is_same_v<T, Policy>) {
          // Absent containers are passed on as null nodes; WalkNode drops them, so no check is
          // needed here.
          f(Node(p->Static.get()));
          f(Node(p->Plans.get()));
          f(Node(p->Funcs.get()));
        } else if constexpr (std::is_same_v<T, Static>) {
          for (const auto& s : p->Strings) f(Node(&s));
          for (const auto& b : p->BuiltinFuncs) f(Node(&b));
          // File names are StringConst nodes like the strings, so a visitor tells them apart only
          // by their place after the strings and builtins.
          for (const auto& s : p->Files) f(Node(&s));
        } else if constexpr (std::is_same_v<T, Plans>) {
          for (const auto& x : *p) f(Node(static_cast<const Plan*>(x.get())));
        } else if constexpr (std::is_same_v<T, Funcs>) {
          for (const auto& x : *p) f(Node(static_cast<const Func*>(x.get())));
        } else if constexpr (std::is_same_v<T, Plan> || std::is_same_v<T, Func>) {
          for (const auto& b : p->Blocks) f(Node(static_cast<const Block*>(b.get())));
        } else if constexpr (std::is_same_v<T, Block>) {
          for (const auto& s : p->Stmts) f(Node(static_cast<const Stmt*>(s.get())));
        } else if constexpr (std::is_same_v<T, Stmt>) {
          // These four kinds hold blocks; other statements are leaves. A new kind that holds a
          // block needs a branch here, or its statements are missing from walks and dumps.
          if (const auto* bs = p->template As<BlockStmt>()) {
            for (const auto& b : bs->Blocks) f(Node(static_cast<const Block*>(b.get())));
          } else if (const auto* sc = p->template As<ScanStmt>()) {
            f(Node(static_cast<const Block*>(sc->Block.get())));
          } else if (const auto* ns = p->template As<NotStmt>()) {
            f(Node(static_cast<const Block*>(ns->Block.get())));
          } else if (const auto* ws = p->template As<WithStmt>()) {
            f(Node(static_cast<const Block*>(ws->Block.get())));
          }
        }
      },
      n);
}

// The state of one walk: the visitor for the next node and the first error, which turns all
// further WalkNode calls into no-ops.
struct Walker {
  Visitor* current;
  std::optional<ostrel::Error> err;

  void WalkNode(const Node& n) {
    if (err || Absent(n)) return;
    // Kept because After must go to the visitor that got Before, even when Visit hands the
    // children to another one.
    Visitor* v = current;
    v->Before(n);
    ostrel::Result<Visitor*> next = v->Visit(n);
    if (!next) {
      // The error is only stored. The callers' loops then run on without effect, and each open
      // ancestor still gets its After, so Before and After stay paired.
      err = next.error();
      v->After(n);
      return;
    }
    if (*next == nullptr) {
      v->After(n);
      return;
    }
    current = *next;
    ForEachChild(n, [&](const Node& c) { WalkNode(c); });
    // Must be restored before returning: the next sibling would otherwise be visited by the
    // visitor meant for this node's children.
    current = v;
    v->After(n);
  }
};

// The field listing of the dump: "&{Name:value Name:value}".
struct Listing {
  std::string& out;
  // True until the first name is written, so that separators stand only between entries.
  bool first = true;

  void Name(std::string_view n) {
    if (!first) out += ' ';
    first = false;
    out += n;
    out += ':';
  }
  static void Value(std::string& out, const Local& l) { out += l.String(); }
  static void Value(std::string& out, const Operand& o) {
    out += "{Value:";
    out += ir::String(o.Value);
    out += '}';
  }
  // Writes the block's one-line summary, not its contents; the walk gives its statements lines of
  // their own.
  static void Value(std::string& out, const BlockPtr& b) { out += b ? b->String() : "<nil>"; }
  static void Value(std::string& out, const std::string& s) { out += s; }
  template <class I>
  requires std::is_integral_v<I>
  static void Value(std::string& out, const I& i) { out += std::to_string(i); }
  // Writes the elements through the overloads above, separated by spaces, as in "[{Value:Local<2>}
  // {Value:String<1>}]" for two operands.
  template <class T>
  static void Value(std::string& out, const std::vector<T>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ' ';
      Value(out, list[i]);
    }
    out += ']';
  }

  template <class T>
  void operator()(std::string_view n, const T& v) {
    Name(n);
    Value(out, v);
  }
  // Unlike the JSON form, the dump includes the location's text and file name.
  void Location(const ir::Location& l) {
    Name("Location");
    out += ostrel::Format("{File:%d Col:%d Row:%d EndCol:%d EndRow:%d Text:%s file:%s}", l.File, l.Col, l.Row, l.EndCol,
                          l.EndRow, l.Text, l.file);
  }
};

// VisitStmt supplies the concrete type, whose Fields calls the listing with each name and value.
// The location is added last, so a statement without fields gives "&{Location:{...}}".
std::string StmtListing(const Stmt& s) {
  std::string out = "&{";
  Listing l{out};
  VisitStmt(s, [&](const auto& st) { std::remove_cvref_t<decltype(st)>::Fields(st, l); });
  l.Location(s.GetLocation());
  out += '}';
  return out;
}

// Writes one dump line per node it visits, indented by its depth.
class Printer final : public Visitor {
 public:
  explicit Printer(std::string& out) : out_(out) {}
  void Before(Node) override { ++depth_; }
  void After(Node) override { --depth_; }
  ostrel::Result<Visitor*> Visit(Node n) override {
    for (int i = 0; i < depth_; ++i) out_ += "| ";
    out_ += DumpLine(n);
    out_ += '\n';
    return static_cast<Visitor*>(this);
  }

 private:
  std::string& out_;
  // Starts at -1 because Before runs ahead of Visit: the root is raised to 0 and gets no
  // indentation, its children get 1.
  int depth_ = -1;
};

}  // namespace

ostrel::Status Walk(Visitor& v, Node n) {
  Walker w{&v, std::nullopt};
  w.WalkNode(n);
  if (w.err) return ostrel::Unexpected(*w.err);
  return ostrel::OkStatus();
}

// Works on null pointers too, since the pointer's type decides the name. Only a statement is
// dereferenced, to get its kind, and a null one gives "*ir.Stmt".
std::string TypeName(Node n) {
  return std::visit(
      [](const auto* p) -> std::string {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        if constexpr (std::is_same_v<T, Policy>) return "*ir.Policy";
        if constexpr (std::is_same_v<T, Static>) return "*ir.Static";
        if constexpr (std::is_same_v<T, StringConst>) return "*ir.StringConst";
        if constexpr (std::is_same_v<T, BuiltinFunc>) return "*ir.BuiltinFunc";
        if constexpr (std::is_same_v<T, Plans>) return "*ir.Plans";
        if constexpr (std::is_same_v<T, Plan>) return "*ir.Plan";
        if constexpr (std::is_same_v<T, Funcs>) return "*ir.Funcs";
        if constexpr (std::is_same_v<T, Func>) return "*ir.Func";
        if constexpr (std::is_same_v<T, Block>) return "*ir.Block";
        if constexpr (std::is_same_v<T, Stmt>) {
          return p == nullptr ? "*ir.Stmt" : "*ir." + std::string(StmtKindName(p->kind()));
        }
        // Each present alternative of Node returns above; this name would serve a kind newly added
        // to the variant.
        return "*ir.Node";
      },
      n);
}

std::string DumpLine(Node n) {
  std::string detail = std::visit(
      [](const auto* p) -> std::string {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        // Must come first, as the branches below dereference the pointer.
        if (p == nullptr) return "<nil>";
        if constexpr (std::is_same_v<T, StringConst>) {
          return "&{Value:" + p->Value + "}";
        } else if constexpr (std::is_same_v<T, BuiltinFunc>) {
          return "&{Name:" + p->Name + " Decl:" + (p->Decl ? p->Decl->String() : std::string("<nil>")) + "}";
        } else if constexpr (std::is_same_v<T, Plans>) {
          std::string out = "&{Plans:[";
          for (size_t i = 0; i < p->size(); ++i) {
            if (i > 0) out += ' ';
            out += (*p)[i]->String();
          }
          return out + "]}";
        } else if constexpr (std::is_same_v<T, Stmt>) {
          // BlockStmt is written with its own summary instead of the field listing.
          if (const auto* bs = p->template As<BlockStmt>()) return bs->String();
          return StmtListing(*p);
        } else {
          return p->String();
        }
      },
      n);
  return TypeName(n) + " " + detail;
}

ostrel::Status Pretty(std::ostream& out, Node n) {
  // The whole dump is built in memory before anything is written to the stream.
  out << PrettyString(n);
  return ostrel::OkStatus();
}

std::string PrettyString(Node n) {
  std::string out;
  Printer p(out);
  // Walk's status must not be dropped silently, hence the assignment to std::ignore. For an absent
  // node the walk calls nothing and the result is an empty string.
  std::ignore = Walk(p, n);  // the printer's Visit never fails
  return out;
}

}  // namespace pexo::ir
