#pragma once
// Variable sets: variables, each with an optional source location. A VarSet is a handle: copies share
// the set, so Add, AddLocation and Update change it for every holder. Not synchronised; one thread at a
// time.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pexo/ast/scalars.h"
#include "pexo/ast/value.h"

namespace pexo::ast {

class VarSet {
 public:
  // An empty set.
  VarSet();
  // A set of the variables, without locations.
  static VarSet Of(std::initializer_list<Rc<Var>> vars);
  static VarSet WithCapacity(size_t n);

  void Add(const Rc<Var>& v);
  // Sets the location of a member; does nothing for a variable that is not one.
  void AddLocation(const Rc<Var>& v, LocationPtr loc);
  bool Contains(const Var& v) const;
  bool Contains(std::string_view name) const;
  // The location of a member, or nullptr.
  LocationPtr LocationOf(std::string_view name) const;
  size_t size() const;
  bool empty() const { return size() == 0; }

  // A new set with the same variables and no locations.
  VarSet Copy() const;
  // A new set of the members the other lacks, with their locations.
  VarSet Diff(const VarSet& other) const;
  size_t DiffCount(const VarSet& other) const;
  // Same variables; locations ignored.
  bool Equal(const VarSet& other) const;
  // A new set of the members the other has too, without locations.
  VarSet Intersect(const VarSet& other) const;
  // The variables in ascending byte order of their names.
  std::vector<Rc<Var>> Sorted() const;
  // "[x y]": the sorted variables in their text form; "[]" when empty.
  std::string String() const;
  // Adds every variable of the other that this set lacks, without location.
  void Update(const VarSet& other);
  // Empties the set in place (every holder sees it).
  void Clear();

 private:
  struct Entry {
    Rc<Var> var;
    LocationPtr loc;
  };
  struct Impl {
    std::unordered_map<std::string_view, Entry> map;  // keys view the names of the held variables
  };
  explicit VarSet(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

inline VarSet NewVarSet(std::initializer_list<Rc<Var>> vars) { return VarSet::Of(vars); }
inline VarSet NewVarSetOfSize(size_t n) { return VarSet::WithCapacity(n); }

}  // namespace pexo::ast
