#pragma once
// Deep merge of data documents: two documents merge only where both are objects (plain maps or compact
// objects, see util/doc.h); any other pair of values under one key is a conflict.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pexo/util/native.h"

namespace pexo::storage::merge {

// Merges `second` into `first` (changed in place) and returns it; an absent (null) first gives
// `second`. A compact first cannot change: the result is then an overlay over it with the merged
// members. On a conflict nothing changes and the result is nullopt.
std::optional<util::Native> InterfaceMaps(const util::Native& first, const util::Native& second);
// The key path of the first conflict (keys in ascending order at each level), or nullopt.
std::optional<std::vector<std::string>> Conflict(const util::Native& first, const util::Native& second);
std::optional<std::vector<std::string>> Conflict(const util::NativeMap& first, const util::NativeMap& second);

}  // namespace pexo::storage::merge
