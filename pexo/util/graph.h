#pragma once
// Path search in a directed graph, used by the policy compiler to report recursive rules.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace pexo::util {

// How DFSPath walks a graph. One traversal serves one search and owns its visited set.
template <class T>
class Traversal {
 public:
  virtual ~Traversal() = default;
  // The direct successors of a node, in any order.
  virtual std::vector<T> Edges(const T& node) = 0;
  // True when the node was reported before in this traversal; every call also marks it as reported.
  virtual bool Visited(const T& node) = 0;
};

// A path from a to z (both included) found depth first, or an empty list. The start node is never
// compared with z, so a found path holds at least two nodes, and when z is a the path is a cycle
// through a. Iterative, so that long paths cannot exhaust the stack.
template <class T, class Eq>
std::vector<T> DFSPath(Traversal<T>& t, Eq&& eq, const T& a, const T& z) {
  struct Frame {
    T node;
    std::vector<T> edges;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  if (t.Visited(a)) return {};
  stack.push_back(Frame{a, t.Edges(a), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.edges.size()) {
      stack.pop_back();
      continue;
    }
    T u = top.edges[top.next++];
    if (eq(u, z)) {
      std::vector<T> path;
      path.reserve(stack.size() + 1);
      for (Frame& f : stack) path.push_back(f.node);
      path.push_back(z);
      return path;
    }
    if (t.Visited(u)) continue;
    std::vector<T> edges = t.Edges(u);
    stack.push_back(Frame{std::move(u), std::move(edges), 0});
  }
  return {};
}

}  // namespace pexo::util
