/*
 * Merges two data documents in two passes: a read-only walk looks for conflicts, and a copy of the
 * first document is changed only when it finds none. The writing pass relies on that check and has
 * no failure path. A separate search tells where a conflict lies, taking keys in sorted order so
 * that the answer does not depend on member order.
 */
#include "pexo/storage/merge.h"

#include <algorithm>

#include "pexo/util/doc.h"

namespace pexo::storage::merge {
namespace {

// An object with storage: a plain map that is not null, or a compact object.
bool ObjectValue(const util::Native& v) { return util::IsObject(v) && !(v.is_map() && v.map() == nullptr); }

bool HasConflicts(const util::Native& a, const util::Native& b, int depth) {
  bool conflict = false;
  util::ForEachMember(b, [&](std::string_view key, const util::Native& bv) {
    if (conflict) return;
    std::optional<util::Native> av = util::Member(a, key);
    if (!av) return;
    // Left to right: the recursion is reached only with two objects that have storage. Nesting
    // past 10000 levels counts as a conflict, which bounds the stack.
    if (!ObjectValue(*av) || !ObjectValue(bv) || depth > 10000 || HasConflicts(*av, bv, depth + 1)) conflict = true;
  });
  return conflict;
}

// Requires: *a is a plain map with storage or an overlay (a compact object is made changeable first).
void Merge(util::Native* a, const util::Native& b) {
  util::ForEachMember(b, [&](std::string_view key, const util::Native& bv) {
    util::Native* av = util::MutableMember(a, key);
    if (av != nullptr && util::IsObject(*av) && util::IsObject(bv)) {
      util::MakeChangeable(av);
      Merge(av, bv);
    } else {
      // After the conflict check only keys missing from `a` get here, so no existing value is
      // overwritten.
      util::SetMember(a, std::string(key), bv);
    }
  });
}

std::vector<std::string> SortedKeys(const util::Native& object) {
  std::vector<std::string> keys;
  keys.reserve(util::MemberCount(object));
  util::ForEachMember(object, [&](std::string_view k, const util::Native&) { keys.emplace_back(k); });
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

std::optional<util::Native> InterfaceMaps(const util::Native& first, const util::Native& second) {
  // Tested before the object check, so an absent first gives `second` even when that is a scalar.
  if (first.is_null() || (first.is_map() && first.map() == nullptr)) return second;
  if (!util::IsObject(first) || !util::IsObject(second)) return std::nullopt;
  if (second.is_map() && second.map() == nullptr) return first;
  if (HasConflicts(first, second, 0)) return std::nullopt;
  util::Native out = first;
  util::MakeChangeable(&out);
  Merge(&out, second);
  return out;
}

std::optional<std::vector<std::string>> Conflict(const util::Native& first, const util::Native& second) {
  for (const std::string& key : SortedKeys(second)) {
    std::optional<util::Native> av = util::Member(first, key);
    if (!av) continue;
    std::optional<util::Native> bv = util::Member(second, key);
    if (!ObjectValue(*av) || !ObjectValue(*bv)) return std::vector<std::string>{key};
    if (auto sub = Conflict(*av, *bv)) {
      // The path is built on the way out: for {"a":{"b":1}} and {"a":{"b":2}} the inner call gives
      // {"b"}, then "a" goes in front.
      sub->insert(sub->begin(), key);
      return sub;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> Conflict(const util::NativeMap& first, const util::NativeMap& second) {
  // The shared pointers own nothing, so neither map is deleted here; the maps are only read,
  // despite the cast.
  return Conflict(util::Native::MapOf(
                      std::shared_ptr<util::NativeMap>(std::shared_ptr<void>(), const_cast<util::NativeMap*>(&first))),
                  util::Native::MapOf(std::shared_ptr<util::NativeMap>(std::shared_ptr<void>(),
                                                                       const_cast<util::NativeMap*>(&second))));
}

}  // namespace pexo::storage::merge
