// Variable sets.
#include "pexo/ast/varset.h"

#include <algorithm>

#include "pexo/ast/term.h"

namespace pexo::ast {

// Allocates the shared Impl at once, so the other methods can use impl_ without a null test.
VarSet::VarSet() : impl_(std::make_shared<Impl>()) {}

VarSet VarSet::Of(std::initializer_list<Rc<Var>> vars) {
  VarSet s = WithCapacity(vars.size());
  for (const auto& v : vars) s.Add(v);
  return s;
}

VarSet VarSet::WithCapacity(size_t n) {
  auto impl = std::make_shared<Impl>();
  impl->map.reserve(n);
  return VarSet(std::move(impl));
}

// try_emplace leaves an existing entry alone, so adding a name twice keeps the first variable and
// its location. The key is a view into v's name and the entry holds v, so the view stays valid as
// long as the entry.
void VarSet::Add(const Rc<Var>& v) { impl_->map.try_emplace(v->name(), Entry{v, nullptr}); }

void VarSet::AddLocation(const Rc<Var>& v, LocationPtr loc) {
  auto it = impl_->map.find(v->name());
  // Replaces the location alone; the stored variable has to stay, because the key views its name.
  if (it != impl_->map.end()) it->second.loc = std::move(loc);
}

bool VarSet::Contains(const Var& v) const { return Contains(v.name()); }
bool VarSet::Contains(std::string_view name) const { return impl_->map.count(name) != 0; }

LocationPtr VarSet::LocationOf(std::string_view name) const {
  auto it = impl_->map.find(name);
  return it == impl_->map.end() ? nullptr : it->second.loc;
}

size_t VarSet::size() const { return impl_->map.size(); }

VarSet VarSet::Copy() const {
  VarSet s = WithCapacity(size());
  for (const auto& [k, e] : impl_->map) s.Add(e.var);
  return s;
}

size_t VarSet::DiffCount(const VarSet& other) const {
  size_t n = 0;
  for (const auto& [k, e] : impl_->map) n += other.Contains(k) ? 0 : 1;
  return n;
}

VarSet VarSet::Diff(const VarSet& other) const {
  // Counting first costs a second pass but sizes the result: {x, y} minus {y} reserves room for 1.
  VarSet s = WithCapacity(DiffCount(other));
  for (const auto& [k, e] : impl_->map) {
    if (!other.Contains(k)) s.impl_->map.emplace(k, e);
  }
  return s;
}

bool VarSet::Equal(const VarSet& other) const {
  // Names are unique, so with equal sizes one direction is enough. {x, y} and {x, z} pass this
  // test and fail at y.
  if (size() != other.size()) return false;
  for (const auto& [k, e] : impl_->map) {
    if (!other.Contains(k)) return false;
  }
  return true;
}

VarSet VarSet::Intersect(const VarSet& other) const {
  size_t n = 0;
  for (const auto& [k, e] : impl_->map) n += other.Contains(k) ? 1 : 0;
  VarSet s = WithCapacity(n);
  for (const auto& [k, e] : impl_->map) {
    if (other.Contains(k)) s.Add(e.var);
  }
  return s;
}

std::vector<Rc<Var>> VarSet::Sorted() const {
  std::vector<Rc<Var>> v;
  v.reserve(size());
  // The map has no defined order; String relies on the sort below for repeatable output.
  for (const auto& [k, e] : impl_->map) v.push_back(e.var);
  std::sort(v.begin(), v.end(),
            [](const Rc<Var>& a, const Rc<Var>& b) { return VarCompare(a->name(), b->name()) < 0; });
  return v;
}

std::string VarSet::String() const {
  std::string out = "[";
  bool first = true;
  for (const Rc<Var>& v : Sorted()) {
    if (!first) out += ' ';
    first = false;
    std::ignore = v->AppendText(out);
  }
  out += ']';
  return out;
}

void VarSet::Update(const VarSet& other) {
  // If both handles share one set, each Add finds its name present and inserts nothing, so the map
  // being iterated does not change.
  for (const auto& [k, e] : other.impl_->map) Add(e.var);
}

void VarSet::Clear() { impl_->map.clear(); }

}  // namespace pexo::ast
