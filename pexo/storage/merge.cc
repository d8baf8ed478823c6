#include "pexo/storage/merge.h"

namespace pexo::storage::merge {
namespace {

bool HasConflicts(const util::NativeMap& a, const util::NativeMap& b, int depth) {
  for (const auto& e : b) {
    const util::Native* av = a.Find(e.key);
    if (av == nullptr) continue;
    if (!av->is_map() || !e.value.is_map() || av->map() == nullptr || e.value.map() == nullptr) return true;
    if (depth > 10000 || HasConflicts(*av->map(), *e.value.map(), depth + 1)) return true;
  }
  return false;
}

void Merge(util::NativeMap& a, const util::NativeMap& b) {
  for (const auto& e : b) {
    util::Native* av = a.Find(e.key);
    if (av != nullptr && av->is_map() && e.value.is_map()) {
      Merge(*av->mutable_map(), *e.value.map());
    } else {
      a.Set(e.key, e.value);
    }
  }
}

}  // namespace

std::optional<util::Native> InterfaceMaps(const util::Native& first, const util::Native& second) {
  if (first.is_null() || (first.is_map() && first.map() == nullptr)) return second;
  if (!first.is_map() || !second.is_map()) return std::nullopt;
  if (second.map() == nullptr) return first;
  if (HasConflicts(*first.map(), *second.map(), 0)) return std::nullopt;
  util::Native out = first;
  Merge(*out.mutable_map(), *second.map());
  return out;
}

std::optional<std::vector<std::string>> Conflict(const util::NativeMap& first, const util::NativeMap& second) {
  for (std::string_view key : second.SortedKeys()) {
    const util::Native* av = first.Find(key);
    if (av == nullptr) continue;
    const util::Native* bv = second.Find(key);
    if (!av->is_map() || !bv->is_map() || av->map() == nullptr || bv->map() == nullptr) {
      return std::vector<std::string>{std::string(key)};
    }
    if (auto sub = Conflict(*av->map(), *bv->map())) {
      sub->insert(sub->begin(), std::string(key));
      return sub;
    }
  }
  return std::nullopt;
}

}  // namespace pexo::storage::merge
