// Traversals: walk (every node of a value with its path, pre-order), graph.reachable (breadth-first
// set of reachable vertices) and graph.reachable_paths (the simple paths from the start vertices).
#include <deque>
#include <set>

#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/errors.h"

namespace pexo::topdown::builtins {
namespace {

// Walks `node` in pre-order, yielding [path, node]; the working path is copied only when yielding.
Status WalkNode(const TermPtr& node, std::vector<TermPtr>& path, BuiltinIter iter) {
  // Taken as a snapshot because the shared path is pushed and popped as the walk goes on. The node
  // is yielded before its children, so an error from iter stops the walk before it descends.
  TermPtr p = ast::ArrayTerm(ast::TermList(ast::TermSpan(path.data(), path.size())));
  OSTREL_RETURN_IF_ERROR(iter(ast::ArrayTerm({p, node})));
  const ast::Value& v = *node->get();
  // The pop happens before the status is returned, so path is back to this node's own path after
  // each child, whether or not the child failed.
  auto child = [&](const TermPtr& seg, const TermPtr& c) -> Status {
    path.push_back(seg);
    Status st = WalkNode(c, path, iter);
    path.pop_back();
    return st;
  };
  if (const auto* a = v.As<ast::Array>()) {
    for (size_t i = 0; i < a->Len(); ++i) OSTREL_RETURN_IF_ERROR(child(ast::InternedTerm(int64_t(i)), a->Elem(i)));
  } else if (const auto* o = v.As<ast::Object>()) {
    OSTREL_RETURN_IF_ERROR(o->Iter([&](const TermPtr& k, const TermPtr& x) { return child(k, x); }));
  } else if (const auto* s = v.As<ast::Set>()) {
    // A set member has no separate key, so it serves as both the path segment and the child.
    for (const ast::SetMember& m : s->Slice()) OSTREL_RETURN_IF_ERROR(child(m.term, m.term));
  }
  return ostrel::OkStatus();
}

// The root is yielded with an empty path. For {"a": [7]} the yields are [[], {"a": [7]}], [["a"],
// [7]] and [["a", 0], 7].
Status Walk(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  std::vector<TermPtr> path;
  return WalkNode(ops[0], path, iter);
}

// The neighbours of an edges value: array elements in order, set members in order, else none.
template <typename F>
void ForeachVertex(const TermPtr& edges, F f) {
  if (!edges) return;
  if (const auto* a = edges->get()->As<ast::Array>()) {
    for (const TermPtr& e : a->Elems()) f(e);
  } else if (const auto* s = edges->get()->As<ast::Set>()) {
    for (const ast::SetMember& m : s->Slice()) f(m.term);
  }
}

// Null, scalar and empty edges all count as zero, so a vertex with such a value is treated as a
// leaf.
size_t CountVertices(const TermPtr& edges) {
  size_t n = 0;
  ForeachVertex(edges, [&](const TermPtr&) { ++n; });
  return n;
}

// Checks both operands and returns the start vertices, with array duplicates kept. The pointer
// stored in graph borrows from ops[0] and is usable only while that operand lives.
ostrel::Result<std::vector<TermPtr>> GraphOperands(Operands ops, const ast::Object** graph) {
  OSTREL_ASSIGN_OR_RETURN(*graph, ObjectOperand(*ops[0]->get(), 1));
  const ast::Value& start = *ops[1]->get();
  std::vector<TermPtr> out;
  if (const auto* a = start.As<ast::Array>()) {
    out.assign(a->Elems().begin(), a->Elems().end());
  } else if (const auto* s = start.As<ast::Set>()) {
    for (const ast::SetMember& m : s->Slice()) out.push_back(m.term);
  } else {
    return ostrel::Unexpected(NewOperandErr(2, "must be {array, set} but got " + std::string(ValueName(start))));
  }
  return out;
}

Status Reachable(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  const ast::Object* graph = nullptr;
  OSTREL_ASSIGN_OR_RETURN(std::vector<TermPtr> start, GraphOperands(ops, &graph));
  std::deque<TermPtr> queue(start.begin(), start.end());
  ast::Rc<ast::Set> reached = ast::Set::New();
  while (!queue.empty()) {
    TermPtr v = queue.front();
    queue.pop_front();
    TermPtr edges = graph->Get(*v);
    // A vertex that is not a key of the graph is left out of the result, even when it is a start
    // vertex or an edge names it.
    if (!edges) continue;
    ForeachVertex(edges, [&](const TermPtr& w) {
      // The test is against reached, not the queue, so a vertex can be queued more than once. With
      // {"a": ["a"]}, "a" is queued again because it is added only after its edges are scanned;
      // the second pass finds it in reached and the loop ends.
      if (!reached->Contains(*w)) queue.push_back(w);
    });
    reached->Add(v);
  }
  return iter(ast::NewTerm(reached));
}

// The depth-first enumeration of simple paths, bounded: a graph with more simple paths than
// kMaxReachablePaths (their count grows exponentially with the graph) fails instead of exhausting memory.
constexpr size_t kMaxReachablePaths = 100000;

struct PathBuilder {
  struct Less {
    bool operator()(const TermPtr& a, const TermPtr& b) const { return ast::Compare(a.get(), b.get()) < 0; }
  };

  const ast::Object* graph;
  Cancel* cancel;
  std::set<TermPtr, Less> result;

  // The set drops equal paths, so the limit counts distinct ones: 100000 are accepted and the next
  // one fails. Each branch of the search ends here, which makes it the place to poll for
  // cancellation.
  Status Add(const std::vector<TermPtr>& p) {
    result.insert(ast::ArrayTerm(ast::TermList(ast::TermSpan(p.data(), p.size()))));
    if (result.size() > kMaxReachablePaths) {
      return ostrel::Unexpected(
          NewBoundErr("more than " + std::to_string(kMaxReachablePaths) + " paths; the graph is too large"));
    }
    if (cancel != nullptr && cancel->Cancelled()) {
      return ostrel::Unexpected(NewHalt(NewError(CancelErr, nullptr, "graph.reachable_paths: timed out")));
    }
    return ostrel::OkStatus();
  }

  // Extends p by n and records a path wherever the search cannot go on. With {"a": ["b"], "b":
  // ["a", "c"], "c": []} and start "a", the edge from "b" back to "a" records ["a", "b"], and the
  // leaf "c" records ["a", "b", "c"].
  Status Extend(const TermPtr& n, std::vector<TermPtr>& p, std::set<TermPtr, Less>& onPath) {
    TermPtr edges = graph->Get(*n);
    // n is not a key of the graph, so the path ends at its predecessor and n is not part of it.
    if (!edges) return Add(p);
    p.push_back(n);
    Status st = ostrel::OkStatus();
    if (CountVertices(edges) == 0) {
      st = Add(p);
    } else {
      bool inserted = onPath.insert(n).second;
      ForeachVertex(edges, [&](const TermPtr& m) {
        // ForeachVertex cannot be stopped early, so the first failure is kept in st and the
        // remaining neighbours are skipped.
        if (!st) return;
        st = onPath.count(m) != 0 ? Add(p) : Extend(m, p, onPath);
      });
      // Removing n lets sibling branches pass through it again. A start vertex that lists itself
      // is already in onPath, and its entry must stay for the rest of the search.
      if (inserted) onPath.erase(n);
    }
    p.pop_back();
    return st;
  }
};

Status ReachablePaths(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  const ast::Object* graph = nullptr;
  OSTREL_ASSIGN_OR_RETURN(std::vector<TermPtr> start, GraphOperands(ops, &graph));
  // One builder serves all start vertices, so the path limit and the removal of duplicates apply
  // to the whole call.
  PathBuilder b{graph, bctx.Cancel};
  for (const TermPtr& v : start) {
    TermPtr edges = graph->Get(*v);
    if (!edges) continue;
    std::vector<TermPtr> p{v};
    if (CountVertices(edges) == 0) {
      OSTREL_RETURN_IF_ERROR(b.Add(p));
      continue;
    }
    // Each start vertex gets a fresh onPath, seeded with itself so that a cycle leading back to it
    // ends the path.
    std::set<TermPtr, PathBuilder::Less> onPath{v};
    Status st = ostrel::OkStatus();
    ForeachVertex(edges, [&](const TermPtr& w) {
      if (st) st = b.Extend(w, p, onPath);
    });
    OSTREL_RETURN_IF_ERROR(st);
  }
  std::vector<TermPtr> paths(b.result.begin(), b.result.end());
  // Paths are handed over once, as a single set, after every search has succeeded; an error
  // returns earlier and yields nothing.
  return iter(ast::NewTerm(ast::Set::New(ast::TermSpan(paths.data(), paths.size()))));
}

}  // namespace

void RegisterGraphBuiltins() {
  RegisterBuiltinFunc("graph.reachable", Reachable);
  RegisterBuiltinFunc("graph.reachable_paths", ReachablePaths);
}

void RegisterWalkBuiltins() { RegisterBuiltinFunc("walk", Walk); }

}  // namespace pexo::topdown::builtins
