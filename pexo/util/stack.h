#pragma once
// Stacks for the evaluator: SliceStack is a list whose last element is the top; GroupStack is a stack
// of groups of elements. Neither locks: each belongs to one evaluation.

#include <cstddef>
#include <utility>
#include <vector>

#include "pexo/util/panic.h"

namespace pexo::util {

template <class T>
class SliceStack {
 public:
  void Push(T x) { s_.push_back(std::move(x)); }
  // Requires: the stack is not empty.
  T Pop() {
    if (s_.empty()) Panic("pop of an empty stack");
    T x = std::move(s_.back());
    s_.pop_back();
    return x;
  }
  // Requires: the stack is not empty.
  const T& Peek() const {
    if (s_.empty()) Panic("peek of an empty stack");
    return s_.back();
  }
  // The place of the top element, through which the caller may change it. Requires: not empty.
  T* PeekPtr() {
    if (s_.empty()) Panic("peek of an empty stack");
    return &s_.back();
  }
  size_t Len() const { return s_.size(); }
  // The whole list, bottom first.
  const std::vector<T>& Slice() const { return s_; }

 private:
  std::vector<T> s_;
};

template <class T>
class GroupStack {
 public:
  void PushGroup(std::vector<T> group) { groups_.Push(std::move(group)); }
  // Requires: at least one group.
  std::vector<T> PopGroup() { return groups_.Pop(); }
  const std::vector<T>& PeekGroup() const { return groups_.Peek(); }
  // Appends to the top group. Requires: at least one group.
  void Push(T x) { groups_.PeekPtr()->push_back(std::move(x)); }
  // Removes the last element of the top group. Requires: the top group is not empty.
  void Pop() {
    std::vector<T>* g = groups_.PeekPtr();
    if (g->empty()) Panic("pop of an empty group");
    g->pop_back();
  }
  // The number of groups.
  size_t Len() const { return groups_.Len(); }

 private:
  SliceStack<std::vector<T>> groups_;
};

}  // namespace pexo::util
