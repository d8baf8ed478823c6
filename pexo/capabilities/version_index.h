#pragma once
// The capabilities version index the engine carries: for each default built-in, language feature and
// future keyword, the first engine version that has it. The rows come from version_index.json (an
// object with the members "builtins", "features" and "keywords", each mapping a name to
// {"Major": …, "Minor": …, "Patch": …} and "PreRelease" where the version has one).
#include <span>
#include <string_view>

namespace pexo::capabilities {

struct VersionIndexRow {
  std::string_view section;  // "builtins", "features" or "keywords"
  std::string_view name;
  int major;
  int minor;
  int patch;
  std::string_view pre_release;  // empty when the version has none
};

// Every row, section by section; valid for the life of the process.
std::span<const VersionIndexRow> VersionIndexRows();

}  // namespace pexo::capabilities
